#include "xps/filter/filters/watermark/PageRewriter.h"

#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"
#include "xps/filter/text/XmlEscape.h"

#include <string_view>

namespace {

constexpr std::u16string_view kFixedPage = u"FixedPage";

bool IsFixedPage(const char16_t* qName, INT qNameLength)
{
    return qName && qNameLength >= 0 &&
           std::u16string_view(qName, static_cast<std::size_t>(qNameLength)) == kFixedPage;
}

Bstr CopyName(const char16_t* text, INT length)
{
    if (!text || length < 0)
        throw CXDException(E_INVALIDARG);
    BSTR s = SysAllocStringLen(text, static_cast<UINT>(length));
    if (!s)
        throw CXDException(E_OUTOFMEMORY);
    Bstr name;
    name.Attach(s);
    return name;
}

bool HasAny(std::u16string_view text, std::u16string_view chars)
{
    return text.find_first_of(chars) != std::u16string_view::npos;
}

// Appends an attribute value in double quotes' form. Tab, line feed and
// carriage return go out as character references: written raw, a parser
// would normalise them to spaces and the value would change.
void AppendAttributeValue(HeapString& out, const char16_t* value, INT length)
{
    Bstr text = CopyName(value, length);
    const std::u16string_view view = text.View();
    if (HasAny(view, u"&<>\"'")) {
        BSTR escaped = text.Detach();
        const HRESULT hr = EscapeXmlText(&escaped);
        text.Attach(escaped);
        ThrowIfFailed(hr);
    }
    if (!HasAny(text.View(), u"\t\n\r")) {
        out.Append(text.Get());
        return;
    }
    HeapString work;
    work.Assign(text.Get());
    work.ReplaceAll(u"\t", u"&#x9;");
    work.ReplaceAll(u"\n", u"&#xA;");
    work.ReplaceAll(u"\r", u"&#xD;");
    out.Append(work.Data());
}

} // namespace

PageRewriter::PageRewriter(IPrintWriteStream* stream, MarkupComposer* composer) : composer_(composer)
{
    if (!stream || !composer)
        throw CXDException(E_POINTER);
    writeStream_.Assign(stream);
}

PageRewriter::~PageRewriter() = default;

HRESULT PageRewriter::startDocument()
{
    return ComBoundary([&] {
        HeapString text;
        text.Assign(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>");
        return WriteText(&text, writeStream_.Get());
    });
}

HRESULT PageRewriter::startElement(const char16_t*, INT, const char16_t*, INT, const char16_t* qName,
                                   INT qNameLength, ISAXAttributes* attributes)
{
    return ComBoundary([&] {
        HeapString text;
        text.Reserve(256);
        if (startTagOpen_)
            text.Append(u">");
        currentName_ = CopyName(qName, qNameLength);
        text.Append(u"<").Append(currentName_.Get());
        startTagOpen_ = 1;

        INT count = 0;
        if (attributes && SUCCEEDED(attributes->getLength(&count))) {
            for (INT i = 0; i < count; ++i) {
                const char16_t *uri = nullptr, *local = nullptr, *name = nullptr, *value = nullptr;
                INT uriLength = 0, localLength = 0, nameLength = 0, valueLength = 0;
                if (FAILED(attributes->getName(i, &uri, &uriLength, &local, &localLength, &name, &nameLength)) ||
                    !name || nameLength <= 0)
                    continue;
                if (FAILED(attributes->getValue(i, &value, &valueLength)) || valueLength < 0 ||
                    (!value && valueLength > 0))
                    continue;
                const Bstr attributeName = CopyName(name, nameLength);
                text.Append(u" ").Append(attributeName.Get()).Append(u"=\"");
                if (valueLength > 0)
                    AppendAttributeValue(text, value, valueLength);
                text.Append(u"\"");
            }
        }

        if (IsFixedPage(qName, qNameLength)) {
            text.Append(u">");
            startTagOpen_ = 0;
        }
        return WriteText(&text, writeStream_.Get());
    });
}

HRESULT PageRewriter::endElement(const char16_t*, INT, const char16_t*, INT, const char16_t* qName,
                                 INT qNameLength)
{
    return ComBoundary([&] {
        HeapString text;
        if (IsFixedPage(qName, qNameLength)) {
            HRESULT hr = composer_->BuildPageElement();
            if (FAILED(hr))
                return hr;
            Bstr xml;
            hr = composer_->GetElementXml(xml.Put());
            if (FAILED(hr))
                return hr;
            text.Append(xml.Get());
        }
        const Bstr name = CopyName(qName, qNameLength);
        if (startTagOpen_ && name.View() == currentName_.View())
            text.Append(u"/>");
        else
            text.Append(u"</").Append(name.Get()).Append(u">");
        const HRESULT hr = WriteText(&text, writeStream_.Get());
        startTagOpen_ = 0;
        return hr;
    });
}

HRESULT RewritePage(IFixedPage* page, MarkupComposer* composer, bool* parsingAttempted) noexcept
{
    if (!parsingAttempted)
        return E_POINTER;
    *parsingAttempted = false;
    if (!page || !composer)
        return E_POINTER;

    ComPtr<IPrintWriteStream> writeStream;
    HRESULT hr = page->GetWriteStream(writeStream.Put());
    if (FAILED(hr))
        return hr;
    if (!writeStream)
        return E_POINTER;

    hr = ComBoundary([&]() -> HRESULT {
        ComPtr<PageRewriter> rewriter = AdoptRef(new PageRewriter(writeStream.Get(), composer));
        ComPtr<ISAXXMLReader> reader;
        HRESULT step = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid,
                                        reader.PutVoid());
        if (FAILED(step))
            return step;
        step = reader->putContentHandler(rewriter.Get());
        if (FAILED(step))
            return step;
        ComPtr<IPrintReadStream> readStream;
        step = page->GetStream(readStream.Put());
        if (FAILED(step))
            return step;
        if (!readStream)
            return E_POINTER;
        ComPtr<ISequentialStream> adapter = AdoptRef<ISequentialStream>(new SequentialReadAdapter(readStream.Get()));

        *parsingAttempted = true;
        Variant input(static_cast<IUnknown*>(adapter.Get()));
        step = reader->parse(input.Get());
        input.Clear();
        // The reader lets go of the rewriter before the rewriter goes.
        reader->putContentHandler(nullptr);
        return step;
    });

    const HRESULT closed = writeStream->Close();
    if (SUCCEEDED(hr) && FAILED(closed))
        hr = closed;
    return hr;
}
