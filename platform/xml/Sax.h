// The SAX reader that streams fixed pages: CoCreateInstance of
// CLSID_SAXXMLReader60 for ISAXXMLReader, a content handler, then parse.
//
// Events arrive synchronously from parse, in document order. Strings handed
// to a handler are UTF-16, not zero-terminated, with a length in code units;
// they are borrowed and valid only during the call (the reader reuses its
// buffers). Qualified names are reported as written. Namespace declarations
// (xmlns, xmlns:p) arrive twice: as startPrefixMapping/endPrefixMapping
// around the element, and as ordinary attributes of the element, in
// document order among its other attributes. Attribute values come with
// character and entity references resolved and white space normalised as
// XML prescribes.
//
// Input is untrusted and handled as by the DOM (XmlDom.h): no DTD, no file
// or network access, nesting up to 256 elements, malformed or mis-encoded
// input fails; the reader accepts exactly the documents the DOM loads,
// except that character data is streamed, so the DOM's bound on the size of
// one text node does not apply here.
// Comments and the XML declaration are not reported.
#pragma once

#include "platform/com/Hresult.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlErrors.h"

#include <cstddef>
#include <string_view>

struct XPS_INTERFACE ISAXLocator : IUnknown {
    static constexpr IID iid{0xa5fbe993, 0x2bb6, 0x432b, {0x8e, 0x60, 0xf1, 0xd2, 0x0a, 0x44, 0x81, 0x63}};
    // 1-based position in the input of the event being reported.
    virtual HRESULT getColumnNumber(INT* column) = 0;
    virtual HRESULT getLineNumber(INT* line) = 0;
    // Always an empty string: input comes from streams only.
    virtual HRESULT getPublicId(const char16_t** id) = 0;
    virtual HRESULT getSystemId(const char16_t** id) = 0;

protected:
    ~ISAXLocator() = default;
};

// The attributes of one startElement event (borrowed, valid during that
// call only). Out lengths are in code units. An index outside 0 ..
// getLength - 1 gives E_INVALIDARG; a name that is not there E_INVALIDARG.
// Declarations have the URI "http://www.w3.org/2000/xmlns/", local name
// "p" ("xmlns" for the default one); an unprefixed attribute has no URI.
struct XPS_INTERFACE ISAXAttributes : IUnknown {
    static constexpr IID iid{0x4f3ccdc1, 0x965c, 0x4cfc, {0x89, 0xf2, 0xe8, 0x4e, 0x37, 0x0c, 0xe5, 0x89}};
    virtual HRESULT getLength(INT* length) = 0;
    virtual HRESULT getURI(INT index, const char16_t** uri, INT* uriLength) = 0;
    virtual HRESULT getLocalName(INT index, const char16_t** localName, INT* localNameLength) = 0;
    virtual HRESULT getQName(INT index, const char16_t** qName, INT* qNameLength) = 0;
    virtual HRESULT getName(INT index, const char16_t** uri, INT* uriLength, const char16_t** localName,
                            INT* localNameLength, const char16_t** qName, INT* qNameLength) = 0;
    virtual HRESULT getIndexFromName(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                                     INT* index) = 0;
    virtual HRESULT getIndexFromQName(const char16_t* qName, INT qNameLength, INT* index) = 0;
    virtual HRESULT getValue(INT index, const char16_t** value, INT* valueLength) = 0;
    virtual HRESULT getValueFromName(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                                     const char16_t** value, INT* valueLength) = 0;
    virtual HRESULT getValueFromQName(const char16_t* qName, INT qNameLength, const char16_t** value,
                                      INT* valueLength) = 0;

protected:
    ~ISAXAttributes() = default;
};

// A failing result of any event stops the parse; parse then returns it.
struct XPS_INTERFACE ISAXContentHandler : IUnknown {
    static constexpr IID iid{0x85f5eb7a, 0x46b0, 0x48c3, {0xa4, 0x99, 0xb2, 0x55, 0xfc, 0x74, 0xb9, 0x84}};
    // Before startDocument; the locator is borrowed for the parse.
    virtual HRESULT putDocumentLocator(ISAXLocator* locator) = 0;
    virtual HRESULT startDocument() = 0;
    // Only after a complete, well-formed document.
    virtual HRESULT endDocument() = 0;
    virtual HRESULT startPrefixMapping(const char16_t* prefix, INT prefixLength, const char16_t* uri,
                                       INT uriLength) = 0;
    virtual HRESULT endPrefixMapping(const char16_t* prefix, INT prefixLength) = 0;
    virtual HRESULT startElement(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                                 const char16_t* qName, INT qNameLength, ISAXAttributes* attributes) = 0;
    virtual HRESULT endElement(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                               const char16_t* qName, INT qNameLength) = 0;
    // Character data, CDATA content and white space, possibly in pieces.
    virtual HRESULT characters(const char16_t* chars, INT length) = 0;
    // Not reported by this reader (there is no DTD to tell it apart).
    virtual HRESULT ignorableWhitespace(const char16_t* chars, INT length) = 0;
    virtual HRESULT processingInstruction(const char16_t* target, INT targetLength, const char16_t* data,
                                          INT dataLength) = 0;
    // Not reported by this reader (undeclared entities are errors).
    virtual HRESULT skippedEntity(const char16_t* name, INT nameLength) = 0;

protected:
    ~ISAXContentHandler() = default;
};

// One attribute of a startElementUtf8 event, as the reader resolved it.
// uri is empty for an unprefixed attribute; declarations have the xmlns URI
// and the local name "p" ("xmlns" for the default one), as in ISAXAttributes.
struct SaxAttributeUtf8 {
    std::string_view qName, value, uri, localName;
};

// A content handler may also answer this interface. The reader then reports
// start tags, end tags and character data here, in the parser's own UTF-8,
// instead of through the same methods of ISAXContentHandler: a handler that
// writes UTF-8 again is spared two conversions per name and value. Every
// other event, prefix mappings included, still arrives as UTF-16 through
// ISAXContentHandler, in the same order as without this interface. Strings
// are borrowed, valid during the call only, and not zero-terminated.
struct XPS_INTERFACE ISAXContentHandlerUtf8 : IUnknown {
    static constexpr IID iid{0x3e0c5b8a, 0x61d2, 0x4f7e, {0x9b, 0x44, 0x2a, 0x7d, 0x10, 0xc3, 0x58, 0xe6}};
    virtual HRESULT startElementUtf8(std::string_view uri, std::string_view localName, std::string_view qName,
                                     const SaxAttributeUtf8* attributes, std::size_t count) = 0;
    virtual HRESULT endElementUtf8(std::string_view uri, std::string_view localName, std::string_view qName) = 0;
    virtual HRESULT charactersUtf8(std::string_view chars) = 0;

protected:
    ~ISAXContentHandlerUtf8() = default;
};

// Told of a parse error before parse returns it; message is zero-terminated
// and borrowed. The results are ignored: a fatal error always stops.
struct XPS_INTERFACE ISAXErrorHandler : IUnknown {
    static constexpr IID iid{0xcdad450a, 0x6b93, 0x4cbb, {0x98, 0x1b, 0x20, 0x64, 0xa6, 0xaa, 0xc8, 0x62}};
    virtual HRESULT error(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;
    virtual HRESULT fatalError(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;
    virtual HRESULT ignorableWarning(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;

protected:
    ~ISAXErrorHandler() = default;
};

struct XPS_INTERFACE ISAXXMLReader : IUnknown {
    static constexpr IID iid{0xc48816bd, 0x814b, 0x46f5, {0x8f, 0x7d, 0x12, 0x9f, 0xef, 0x43, 0x28, 0x9c}};
    // The reader holds a reference to the handler until it is replaced
    // (null clears it) or the reader goes away.
    virtual HRESULT putContentHandler(ISAXContentHandler* handler) = 0;
    virtual HRESULT getContentHandler(ISAXContentHandler** handler) = 0;
    virtual HRESULT putErrorHandler(ISAXErrorHandler* handler) = 0;
    virtual HRESULT getErrorHandler(ISAXErrorHandler** handler) = 0;
    // input: VT_UNKNOWN holding an ISequentialStream (read to its end in
    // 64 KiB pieces), or VT_BSTR holding the XML text itself. S_OK after a
    // complete document; otherwise a handler's failure, the stream's failing
    // HRESULT, or a parse error code (XML_E_ codes of XmlErrors.h). E_INVALIDARG
    // for other VARIANT types, E_FAIL without a content handler, E_UNEXPECTED
    // when called from within a handler of the same reader.
    virtual HRESULT parse(VARIANT input) = 0;
    // The reason of the last failing parse ("" after success): the parse
    // error's message and position, or what the handler or stream returned.
    virtual HRESULT getErrorReason(BSTR* reason) = 0;

protected:
    ~ISAXXMLReader() = default;
};

extern const CLSID CLSID_SAXXMLReader60;
