// The SAX reader over arbitrary bytes.
//
// Contract: events are balanced (every endElement closes the element
// started last, with the same names), every attribute the reader reports
// gives its name and value, endDocument comes exactly when parse succeeds,
// the reader accepts exactly the inputs the DOM accepts, and a handler that
// takes UTF-8 events gets the same result as one that takes UTF-16, and the
// same elements, attributes and text when the parse succeeds. Nothing
// crashes or trips a sanitizer.
#include "FuzzSupport.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComObject.h"
#include "platform/com/Variant.h"
#include "platform/xml/Sax.h"
#include "platform/xml/XmlDom.h"

#include <string>
#include <vector>

namespace {

// SAX strings are counted, not zero-terminated, so each name or text travels with its length. A
// negative n must not get here: the cast would turn it into a huge length.
std::string U8(const char16_t* s, INT n) { return Utf16ToUtf8(std::u16string_view(s, static_cast<size_t>(n))); }

// The handlers live on the stack of one input.
class CheckingHandler final : public ScopedComObject<ISAXContentHandler> {
public:
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override
    {
        // The flags are not reset, so one handler serves one parse, and a second startDocument
        // fails here.
        FUZZ_CHECK(!started);
        started = true;
        return S_OK;
    }
    HRESULT endDocument() override
    {
        // The end of the document is valid only once, after its start and with every element
        // closed.
        FUZZ_CHECK(started && open.empty() && !ended);
        ended = true;
        return S_OK;
    }
    HRESULT startPrefixMapping(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT endPrefixMapping(const char16_t*, INT) override { return S_OK; }
    HRESULT startElement(const char16_t* uri, INT un, const char16_t* local, INT ln, const char16_t* q, INT qn,
                         ISAXAttributes* attributes) override
    {
        // An element outside any namespace has un == 0 but still a non-null uri pointer. The local
        // and qualified names need at least one character.
        FUZZ_CHECK(started && un >= 0 && ln > 0 && qn > 0 && uri && local && q);
        // Qualified name and namespace are joined by a bar, which no XML name can hold, so p:a in
        // urn:x becomes "p:a|urn:x". endElement builds the same key, and so also notices a prefix
        // that has changed its namespace.
        open.push_back(std::u16string(q, static_cast<size_t>(qn)) + u"|" +
                       std::u16string(uri, static_cast<size_t>(un)));
        INT count = -1;
        FUZZ_CHECK(attributes->getLength(&count) == S_OK && count >= 0);
        for (INT i = 0; i < count; ++i) {
            const char16_t *au, *al, *aq, *av;
            INT aun, aln, aqn, avn;
            FUZZ_CHECK(attributes->getName(i, &au, &aun, &al, &aln, &aq, &aqn) == S_OK);
            FUZZ_CHECK(attributes->getValue(i, &av, &avn) == S_OK);
            FUZZ_CHECK(aqn > 0 && aln > 0 && avn >= 0);
            INT back = -1;
            // Qualified names are unique within an element, so looking one up must lead back to
            // the index it came from.
            FUZZ_CHECK(attributes->getIndexFromQName(aq, aqn, &back) == S_OK && back == i);
            log += " " + U8(aq, aqn) + "{" + U8(au, aun) + "}" + U8(al, aln) + "=" + U8(av, avn);
        }
        // The attributes were gathered first and the element goes in front of them. An element a
        // with the attribute b="1" and no namespace gives "a{}a b{}b=1" after the opening bracket,
        // the same form that Utf8Handler writes.
        log = "<" + U8(q, qn) + "{" + U8(uri, un) + "}" + U8(local, ln) + log + "\n";
        events += log;
        log.clear();
        const char16_t* v;
        INT vn;
        // Valid indices end at count - 1, so count itself must be refused, also when the element
        // has no attributes and count is 0.
        FUZZ_CHECK(attributes->getValue(count, &v, &vn) == E_INVALIDARG);
        return S_OK;
    }
    HRESULT endElement(const char16_t* uri, INT un, const char16_t*, INT, const char16_t* q, INT qn) override
    {
        // Tested first because back() on an empty vector is undefined.
        FUZZ_CHECK(!open.empty());
        FUZZ_CHECK(open.back() ==
                   std::u16string(q, static_cast<size_t>(qn)) + u"|" + std::u16string(uri, static_cast<size_t>(un)));
        open.pop_back();
        events += "</" + U8(q, qn) + "\n";
        return S_OK;
    }
    HRESULT characters(const char16_t* chars, INT n) override
    {
        FUZZ_CHECK(chars && n >= 0);
        // Each call adds a line of its own. The logs of the two handlers therefore agree only if
        // both get the text split at the same places.
        events += "'" + U8(chars, n) + "\n";
        return S_OK;
    }
    HRESULT ignorableWhitespace(const char16_t*, INT) override { return S_OK; }
    HRESULT processingInstruction(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT skippedEntity(const char16_t*, INT) override { return S_OK; }

    bool started = false;
    bool ended = false;
    // Names of the elements still open, the innermost at the back.
    std::vector<std::u16string> open;
    // events is the whole record, compared with that of Utf8Handler after both parses; log holds
    // the attributes of the element being read and is empty between elements.
    std::string events, log;
};

// The same log from the UTF-8 events.
class Utf8Handler final : public ScopedComObject<ISAXContentHandler>, public ISAXContentHandlerUtf8 {
public:
    // The base is given only ISAXContentHandler, so a query for the UTF-8 interface is answered
    // here. The cast matters: with two base classes the interfaces lie at different addresses in
    // the object. A null ppv is left to the base.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv && riid == ISAXContentHandlerUtf8::iid) {
            *ppv = static_cast<ISAXContentHandlerUtf8*>(this);
            AddRef();
            return S_OK;
        }
        return ScopedComObject::QueryInterface(riid, ppv);
    }
    // These overrides send calls made through either interface to the one count kept by
    // ScopedComObject.
    ULONG AddRef() override { return ScopedComObject::AddRef(); }
    ULONG Release() override { return ScopedComObject::Release(); }
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT endPrefixMapping(const char16_t*, INT) override { return S_OK; }
    // Once the handler offers UTF-8 events, a UTF-16 element or text event breaks the contract.
    // There is no return statement, so this relies on Broken not returning.
    HRESULT startElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT, ISAXAttributes*) override
    {
        fuzz::Broken("UTF-16 startElement", __FILE__, __LINE__);
    }
    HRESULT endElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT) override
    {
        fuzz::Broken("UTF-16 endElement", __FILE__, __LINE__);
    }
    HRESULT characters(const char16_t*, INT) override { fuzz::Broken("UTF-16 characters", __FILE__, __LINE__); }
    HRESULT ignorableWhitespace(const char16_t*, INT) override { return S_OK; }
    HRESULT processingInstruction(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT skippedEntity(const char16_t*, INT) override { return S_OK; }

    // Only records, in the format of CheckingHandler::startElement; the checks on names, counts
    // and indices are left to that handler. A difference in attribute order shows up as a
    // difference in the logs.
    HRESULT startElementUtf8(std::string_view uri, std::string_view local, std::string_view q,
                             const SaxAttributeUtf8* atts, size_t count) override
    {
        events += "<" + std::string(q) + "{" + std::string(uri) + "}" + std::string(local);
        for (size_t i = 0; i < count; ++i)
            events += " " + std::string(atts[i].qName) + "{" + std::string(atts[i].uri) + "}" +
                      std::string(atts[i].localName) + "=" + std::string(atts[i].value);
        events += "\n";
        return S_OK;
    }
    HRESULT endElementUtf8(std::string_view, std::string_view, std::string_view q) override
    {
        events += "</" + std::string(q) + "\n";
        return S_OK;
    }
    HRESULT charactersUtf8(std::string_view chars) override
    {
        events += "'" + std::string(chars) + "\n";
        return S_OK;
    }

    std::string events;
};

} // namespace

// Parses the same bytes three times: by SAX with UTF-16 events, by the same reader with UTF-8
// events, then by the DOM, whose verdict must match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks a piece size from 1 to 97 but stays part of the document. For '<',
    // which is 60, the size is 61; for 'a', which is 97, the remainder is 0 and the size 1.
    ULONG piece = size > 0 ? 1u + data[0] % 97u : 65536u;
    ComPtr<ISAXXMLReader> reader;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_SAXXMLReader60, reader.Put())));
    CheckingHandler handler;
    reader->putContentHandler(&handler);
    auto stream = fuzz::StreamOver(data, size, piece);
    Variant input(static_cast<IUnknown*>(stream.Get()));
    HRESULT hr = reader->parse(input.Get());
    // Holds in both directions: success without endDocument fails, and so does endDocument
    // followed by an error.
    FUZZ_CHECK(SUCCEEDED(hr) == handler.ended);
    Bstr reason;
    reader->getErrorReason(reason.Put());
    FUZZ_CHECK(SUCCEEDED(hr) || !reason.Empty());
    Utf8Handler narrow;
    // The reader is reused on purpose of this check: anything left over from the first parse that
    // changes the second would show in the comparisons below.
    reader->putContentHandler(&narrow);
    // The first stream has already been read, so a new one is needed. It keeps the same piece size
    // because the result code is compared exactly, not just as success or failure.
    auto same = fuzz::StreamOver(data, size, piece);
    Variant sameInput(static_cast<IUnknown*>(same.Get()));
    FUZZ_CHECK(reader->parse(sameInput.Get()) == hr);
    Bstr narrowReason;
    reader->getErrorReason(narrowReason.Put());
    FUZZ_CHECK(narrowReason.View() == reason.View());
    // Bytes that are not UTF-8 fail the parse only once it ends, and by then
    // each side has had them in its own form; a document that parses gives
    // both the same.
    FUZZ_CHECK(FAILED(hr) || narrow.events == handler.events);
    // The handlers are declared after the reader and so destroyed before it; without this the
    // reader would still hold a handler that is gone.
    reader->putContentHandler(nullptr);

    ComPtr<IXMLDOMDocument2> doc;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_DOMDocument60, doc.Put())));
    // No piece size is passed here, as only acceptance is compared with SAX, not codes or reasons.
    auto again = fuzz::StreamOver(data, size);
    Variant source(static_cast<IUnknown*>(again.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    doc->load(source.Get(), &ok);
    // Prints both reasons before stopping, since the check alone would not tell which parser
    // refused the input. Inside this branch the repeated condition is false, so that check is what
    // ends the run.
    if ((ok == VARIANT_TRUE) != SUCCEEDED(hr)) {
        ComPtr<IXMLDOMParseError> error;
        doc->get_parseError(error.Put());
        Bstr domReason;
        error->get_reason(domReason.Put());
        std::fprintf(stderr, "SAX: %s\nDOM: %s\n", reason.Utf8().c_str(), domReason.Utf8().c_str());
        FUZZ_CHECK((ok == VARIANT_TRUE) == SUCCEEDED(hr));
    }
    return 0;
}
