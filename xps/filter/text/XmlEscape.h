// The Glyphs UnicodeString escape for XPS markup written in double quotes,
// applied in place to a caller-owned BSTR (the characters themselves are
// escaped by platform/xml/XmlEscape.h's Markup form).
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"

// Replaces *value by a copy in which & < > " ' become &amp; &lt; &gt; &quot;
// &apos;, tab, line feed and carriage return &#x9; &#xA; &#xD; (so that the
// text a reader sees keeps every code unit the cluster map counts), every
// code unit XML cannot carry (a control other than tab, line
// feed and carriage return, an unpaired surrogate, U+FFFE, U+FFFF) becomes
// U+FFFD, so the length in code units is kept, and a value starting with '{'
// gets "{}" in front of it, so that it is not read as a markup extension.
// The copy ends at the first zero character. A null or empty BSTR is left
// alone (S_OK). E_POINTER for a null pointer; on any failure (E_OUTOFMEMORY
// ...) *value is left as it was.
HRESULT EscapeUnicodeString(BSTR* value) noexcept;
