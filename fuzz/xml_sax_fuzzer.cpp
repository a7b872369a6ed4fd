// The SAX reader over arbitrary bytes.
//
// Contract: events are balanced (every endElement closes the element
// started last, with the same names), every attribute the reader reports
// gives its name and value, endDocument comes exactly when parse succeeds,
// and the reader accepts exactly the inputs the DOM accepts. Nothing
// crashes or trips a sanitizer.
#include "FuzzSupport.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/xml/Sax.h"
#include "platform/xml/XmlDom.h"

#include <string>
#include <vector>

namespace {

class CheckingHandler final : public ISAXContentHandler {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IUnknown::iid || riid == ISAXContentHandler::iid) {
            *ppv = static_cast<ISAXContentHandler*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override
    {
        FUZZ_CHECK(!started);
        started = true;
        return S_OK;
    }
    HRESULT endDocument() override
    {
        FUZZ_CHECK(started && open.empty() && !ended);
        ended = true;
        return S_OK;
    }
    HRESULT startPrefixMapping(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT endPrefixMapping(const char16_t*, INT) override { return S_OK; }
    HRESULT startElement(const char16_t* uri, INT un, const char16_t* local, INT ln, const char16_t* q, INT qn,
                         ISAXAttributes* attributes) override
    {
        FUZZ_CHECK(started && un >= 0 && ln > 0 && qn > 0 && uri && local && q);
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
            FUZZ_CHECK(attributes->getIndexFromQName(aq, aqn, &back) == S_OK && back == i);
        }
        const char16_t* v;
        INT vn;
        FUZZ_CHECK(attributes->getValue(count, &v, &vn) == E_INVALIDARG);
        return S_OK;
    }
    HRESULT endElement(const char16_t* uri, INT un, const char16_t*, INT, const char16_t* q, INT qn) override
    {
        FUZZ_CHECK(!open.empty());
        FUZZ_CHECK(open.back() == std::u16string(q, static_cast<size_t>(qn)) + u"|" +
                                      std::u16string(uri, static_cast<size_t>(un)));
        open.pop_back();
        return S_OK;
    }
    HRESULT characters(const char16_t* chars, INT n) override
    {
        FUZZ_CHECK(chars && n >= 0);
        return S_OK;
    }
    HRESULT ignorableWhitespace(const char16_t*, INT) override { return S_OK; }
    HRESULT processingInstruction(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT skippedEntity(const char16_t*, INT) override { return S_OK; }

    bool started = false;
    bool ended = false;
    std::vector<std::u16string> open;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ULONG piece = size > 0 ? 1u + data[0] % 97u : 65536u;
    ComPtr<ISAXXMLReader> reader;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_SAXXMLReader60, reader.Put())));
    CheckingHandler handler;
    reader->putContentHandler(&handler);
    auto stream = fuzz::StreamOver(data, size, piece);
    Variant input(static_cast<IUnknown*>(stream.Get()));
    HRESULT hr = reader->parse(input.Get());
    FUZZ_CHECK(SUCCEEDED(hr) == handler.ended);
    Bstr reason;
    reader->getErrorReason(reason.Put());
    FUZZ_CHECK(SUCCEEDED(hr) || !reason.Empty());
    reader->putContentHandler(nullptr);

    ComPtr<IXMLDOMDocument2> doc;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_DOMDocument60, doc.Put())));
    auto again = fuzz::StreamOver(data, size);
    Variant source(static_cast<IUnknown*>(again.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    doc->load(source.Get(), &ok);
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
