// Error codes of the XML engine: parseError's errorCode of a DOM load and
// the failing results of a SAX parse.
#pragma once

#include "platform/com/Hresult.h"

// errorCode values of IXMLDOMParseError (also the failing HRESULTs of the
// SAX reader's parse). Errors found by the XML parser itself carry its
// error number in the low 12 bits of XML_E_PARSE_BASE; the others are ours.
// A stream that fails to read is reported with the stream's own HRESULT.
constexpr HRESULT XML_E_PARSE_BASE = MakeHresult(0xC00CE000);
constexpr HRESULT XML_E_DTD_PROHIBITED = MakeHresult(0xC00CEF01);
constexpr HRESULT XML_E_NESTING_TOO_DEEP = MakeHresult(0xC00CEF02);
constexpr HRESULT XML_E_UNDECLARED_PREFIX = MakeHresult(0xC00CEF03);
constexpr HRESULT XML_E_DUPLICATE_ATTRIBUTE = MakeHresult(0xC00CEF04);
// A text node or attribute value beyond libxml2's size limit.
constexpr HRESULT XML_E_TEXT_TOO_LONG = MakeHresult(0xC00CEF05);
constexpr HRESULT XML_E_BAD_NAMESPACE_DECL = MakeHresult(0xC00CEF06);
constexpr HRESULT XML_E_NO_ROOT = MakeHresult(0xC00CEF07);
// A name with an empty prefix or local part, or more than one colon.
constexpr HRESULT XML_E_BAD_QNAME = MakeHresult(0xC00CEF08);
// An XPath expression that does not parse, or does not give a node-set.
constexpr HRESULT XML_E_XPATH = MakeHresult(0xC00CEF10);
