#include "xps/filter/filters/watermark/PageRewriter.h"

#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include <string_view>

namespace {

constexpr std::u16string_view kFixedPage = u"FixedPage";

std::u16string_view View(const char16_t* text, INT length)
{
    if (!text || length < 0)
        throw CXDException(E_INVALIDARG);
    return {text, static_cast<std::size_t>(length)};
}

// Appends an attribute value for double quotes, in one pass with the
// output of EscapeXmlAttributeValue: the five entities, and tab, line feed
// and carriage return as character references (written raw, a parser would
// normalise them to spaces and the value would change).
void AppendAttributeValue(std::u16string& out, std::u16string_view value)
{
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char16_t* entity = nullptr;
        switch (value[i]) {
        case u'&': entity = u"&amp;"; break;
        case u'<': entity = u"&lt;"; break;
        case u'>': entity = u"&gt;"; break;
        case u'"': entity = u"&quot;"; break;
        case u'\'': entity = u"&apos;"; break;
        case u'\t': entity = u"&#x9;"; break;
        case u'\n': entity = u"&#xA;"; break;
        case u'\r': entity = u"&#xD;"; break;
        default: continue;
        }
        out.append(value.substr(plain, i - plain));
        out += entity;
        plain = i + 1;
    }
    out.append(value.substr(plain));
}

} // namespace

PageRewriter::PageRewriter(IPrintWriteStream* stream, MarkupComposer* composer) : composer_(composer)
{
    if (!stream || !composer)
        throw CXDException(E_POINTER);
    writeStream_.Assign(stream);
    event_.reserve(1024);
}

PageRewriter::~PageRewriter() = default;

HRESULT PageRewriter::WriteEvent()
{
    // As a HeapString would hold it: up to the first NUL.
    const std::u16string_view text(event_.c_str());
    return WriteChars(text.data(), text.size(), writeStream_.Get());
}

HRESULT PageRewriter::startDocument()
{
    return ComBoundary([&] {
        event_.assign(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>");
        return WriteEvent();
    });
}

HRESULT PageRewriter::startElement(const char16_t*, INT, const char16_t*, INT, const char16_t* qName,
                                   INT qNameLength, ISAXAttributes* attributes)
{
    return ComBoundary([&] {
        const std::u16string_view name = View(qName, qNameLength);
        event_.clear();
        if (startTagOpen_)
            event_ += u'>';
        currentName_.assign(name);
        event_ += u'<';
        event_ += name;
        startTagOpen_ = 1;

        INT count = 0;
        if (attributes && SUCCEEDED(attributes->getLength(&count))) {
            for (INT i = 0; i < count; ++i) {
                const char16_t *uri = nullptr, *local = nullptr, *attributeName = nullptr, *value = nullptr;
                INT uriLength = 0, localLength = 0, nameLength = 0, valueLength = 0;
                if (FAILED(attributes->getName(i, &uri, &uriLength, &local, &localLength, &attributeName,
                                               &nameLength)) ||
                    !attributeName || nameLength <= 0)
                    continue;
                if (FAILED(attributes->getValue(i, &value, &valueLength)) || valueLength < 0 ||
                    (!value && valueLength > 0))
                    continue;
                event_ += u' ';
                event_ += View(attributeName, nameLength);
                event_ += u"=\"";
                if (valueLength > 0)
                    AppendAttributeValue(event_, View(value, valueLength));
                event_ += u'"';
            }
        }

        if (name == kFixedPage) {
            event_ += u'>';
            startTagOpen_ = 0;
        }
        return WriteEvent();
    });
}

HRESULT PageRewriter::endElement(const char16_t*, INT, const char16_t*, INT, const char16_t* qName,
                                 INT qNameLength)
{
    return ComBoundary([&] {
        const std::u16string_view name = View(qName, qNameLength);
        event_.clear();
        if (name == kFixedPage) {
            HRESULT hr = composer_->BuildPageElement();
            if (FAILED(hr))
                return hr;
            Bstr xml;
            hr = composer_->GetElementXml(xml.Put());
            if (FAILED(hr))
                return hr;
            event_ += xml.View();
        }
        if (startTagOpen_ && name == currentName_) {
            event_ += u"/>";
        } else {
            event_ += u"</";
            event_ += name;
            event_ += u'>';
        }
        const HRESULT hr = WriteEvent();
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
        if (!reader)
            return E_FAIL;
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
