// Attribute text for XPS markup written in double quotes: the five
// predefined XML entities, applied in place to a caller-owned BSTR.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"

// Replaces *value by a copy in which & < > " ' become &amp; &lt; &gt; &quot;
// &apos; (the ampersand first, so entities are not escaped twice), and
// every code unit XML cannot carry (a control other than tab, line feed and
// carriage return, an unpaired surrogate, U+FFFE, U+FFFF) becomes U+FFFD,
// so the length in code units is kept. The copy ends at the first zero
// character. A null or empty BSTR is left alone
// (S_OK). E_POINTER for a null pointer; on any failure (E_OUTOFMEMORY ...)
// *value is left as it was.
HRESULT EscapeXmlText(BSTR* value) noexcept;

// As EscapeXmlAttributeValue (tab, line feed and carriage return as
// references, so that the text a reader sees keeps every code unit the
// cluster map counts), and a value starting with '{' first gets "{}" in
// front of it, so that it is not read as a markup extension.
HRESULT EscapeUnicodeString(BSTR* value) noexcept;

// For attribute values copied from parsed markup: as EscapeXmlText, and tab,
// line feed and carriage return become &#x9; &#xA; &#xD;. A parser
// normalises those three to spaces in an attribute written literally, so
// only the references keep the value the reader saw. No "{}" is added.
HRESULT EscapeXmlAttributeValue(BSTR* value) noexcept;
