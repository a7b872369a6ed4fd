/*
 * Copies a fixed page from SAX events to its write stream and inserts the watermark's markup on
 * the way: before the page's end tag for a foreground, or ahead of the page's content but after
 * its resources for a background. Events arrive as UTF-16 or UTF-8; both paths keep the same
 * startTagOpen_ and backgroundPending_ state, build one event's markup and pass it to the buffered
 * writer. RewritePage does the whole job in one call, while OpenPageRewrite followed by
 * RunPageRewrite separates getting the streams from parsing. In both forms the write stream is
 * closed only if parsing was attempted.
 */
#include "xps/filter/filters/watermark/PageRewriter.h"

#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlEscape.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include <array>
#include <string_view>
#include <type_traits>

namespace {

constexpr std::u16string_view kFixedPage = u"FixedPage";

// Throws even for a null text of length 0, so callers test for an empty value first, and it is
// used only inside ComBoundary.
std::u16string_view View(const char16_t* text, INT length)
{
    if (!text || length < 0)
        throw CXDException(E_INVALIDARG);
    return {text, static_cast<std::size_t>(length)};
}

constexpr std::string_view kFixedPage8 = "FixedPage";
constexpr std::u16string_view kPageResources = u"FixedPage.Resources";
constexpr std::string_view kPageResources8 = "FixedPage.Resources";

bool Background(const MarkupComposer* composer) { return composer->Parameters().settings.layer == LayerBackground; }

// Streams input through a fresh SAX reader into rewriter. *parsingAttempted
// turns true just before the parse; the reader lets go of the rewriter
// before the rewriter goes.
HRESULT ParsePage(PageRewriter* rewriter, ISequentialStream* input, bool* parsingAttempted)
{
    ComPtr<ISAXXMLReader> reader;
    HRESULT hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, reader.PutVoid());
    if (FAILED(hr))
        return hr;
    if (!reader)
        return E_FAIL;
    // A failure up to here leaves *parsingAttempted false, which tells the caller not to close the
    // write stream.
    hr = reader->putContentHandler(rewriter);
    if (FAILED(hr))
        return hr;
    *parsingAttempted = true;
    Variant in(static_cast<IUnknown*>(input));
    hr = reader->parse(in.Get());
    // The variant lets go of the input here, and the handler is detached even after a failed
    // parse; hr stays the parser's result.
    in.Clear();
    reader->putContentHandler(nullptr);
    return hr;
}

} // namespace

HRESULT PageRewriter::QueryInterface(REFIID riid, void** ppv)
{
    // The UTF-8 handler is a separate interface of this object, so its pointer has to come from
    // the cast. A reader that gets it can send UTF-8 events, which spares the conversion to UTF-16
    // and back.
    if (ppv && riid == ISAXContentHandlerUtf8::iid) {
        *ppv = static_cast<ISAXContentHandlerUtf8*>(this);
        AddRef();
        return S_OK;
    }
    return BufferedSaxWriter::QueryInterface(riid, ppv);
}

// Throws on a null argument, so it has to be constructed inside ComBoundary. The layer is read
// once here and holds for the whole page.
PageRewriter::PageRewriter(IPrintWriteStream* stream, MarkupComposer* composer) : composer_(composer)
{
    if (!stream || !composer)
        throw CXDException(E_POINTER);
    background_ = Background(composer);
    writeStream_.Assign(stream);
    event_.reserve(1024);
}

// Takes finished watermark markup in place of a composer, so the rewrite needs nothing from the
// composer while it runs.
PageRewriter::PageRewriter(IPrintWriteStream* stream, Bstr pageElementXml, bool background)
    : background_(background), pageElementXml_(std::move(pageElementXml))
{
    if (!stream)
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

// Called only at the point of insertion. A failure is returned before the event is written, so
// neither the watermark nor the tag next to it reaches the buffer.
HRESULT PageRewriter::PageElementXml(Bstr& xml)
{
    if (composer_)
        return composer_->PageElementXml(xml);
    xml = pageElementXml_;
    return S_OK;
}

HRESULT PageRewriter::startDocument()
{
    return ComBoundary([&] {
        event_.assign(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>");
        return WriteEvent();
    });
}

HRESULT PageRewriter::startElement(const char16_t*, INT, const char16_t*, INT, const char16_t* qName, INT qNameLength,
                                   ISAXAttributes* attributes)
{
    return ComBoundary([&] {
        const std::u16string_view name = View(qName, qNameLength);
        event_.clear();
        // The previous start tag was left without its '>' in case it turned out to be empty. A
        // child has now begun, so it is closed first.
        if (startTagOpen_)
            event_ += u'>';
        // backgroundPending_ is 1 from the FixedPage start tag until its first child, 2 while
        // inside FixedPage.Resources, and 0 when nothing is owed. Resources must stay the page's
        // first child, so the watermark waits for their end tag. Any other first child gets it
        // directly in front: a Path yields the watermark, then "<Path".
        if (backgroundPending_ == 1) {
            if (name == kPageResources) {
                backgroundPending_ = 2;
            } else {
                Bstr xml;
                HRESULT hr = PageElementXml(xml);
                if (FAILED(hr))
                    return hr;
                event_ += xml.View();
                backgroundPending_ = 0;
            }
        }
        currentName_.assign(name);
        event_ += u'<';
        event_ += name;
        startTagOpen_ = 1;

        INT count = 0;
        // An attribute whose name or value cannot be read is left out and the element is still
        // written.
        if (attributes && SUCCEEDED(attributes->getLength(&count))) {
            for (INT i = 0; i < count; ++i) {
                const char16_t *uri = nullptr, *local = nullptr, *attributeName = nullptr, *value = nullptr;
                INT uriLength = 0, localLength = 0, nameLength = 0, valueLength = 0;
                if (FAILED(
                        attributes->getName(i, &uri, &uriLength, &local, &localLength, &attributeName, &nameLength)) ||
                    !attributeName || nameLength <= 0)
                    continue;
                if (FAILED(attributes->getValue(i, &value, &valueLength)) || valueLength < 0 ||
                    (!value && valueLength > 0))
                    continue;
                event_ += u' ';
                event_ += View(attributeName, nameLength);
                event_ += u"=\"";
                // A null value of length 0 is accepted above and written as "", but View would
                // throw on it. The parser delivers values with their entities resolved, so they
                // must be escaped again.
                if (valueLength > 0)
                    AppendXmlEscaped(event_, View(value, valueLength), XmlEscape::Markup);
                event_ += u'"';
            }
        }

        // The page tag is closed at once, so watermark markup can follow it directly and the page
        // never ends as "/>". The state is set after the check above, so the next start tag is the
        // first to see it.
        if (name == kFixedPage) {
            event_ += u'>';
            startTagOpen_ = 0;
            backgroundPending_ = background_ ? 1 : 0;
        }
        return WriteEvent();
    });
}

HRESULT PageRewriter::endElement(const char16_t*, INT, const char16_t*, INT, const char16_t* qName, INT qNameLength)
{
    return ComBoundary([&] {
        const std::u16string_view name = View(qName, qNameLength);
        event_.clear();
        // A background watermark still owed: the page had nothing but its
        // resources, or nothing at all.
        if (name == kFixedPage && (backgroundPending_ == 1 || !background_)) {
            // Reached for a foreground watermark, which is drawn last and so lies on top, or for a
            // background one when no child element has begun. An empty page thus becomes the start
            // tag, the watermark and the end tag.
            backgroundPending_ = 0;
            Bstr xml;
            HRESULT hr = PageElementXml(xml);
            if (FAILED(hr))
                return hr;
            event_ += xml.View();
        }
        // The tag is still open only if no child came between. "<Path" followed by its end gives
        // "<Path/>"; a Canvas with a child had its '>' written when the child began, so it gets
        // "</Canvas>".
        if (startTagOpen_ && name == currentName_) {
            event_ += u"/>";
        } else {
            event_ += u"</";
            event_ += name;
            event_ += u'>';
        }
        // Comes after the end tag is appended, so the watermark lands behind the resources, also
        // when they were empty and ended as "/>".
        if (backgroundPending_ == 2 && name == kPageResources) {
            Bstr xml;
            HRESULT hr = PageElementXml(xml);
            if (FAILED(hr))
                return hr;
            event_ += xml.View();
            backgroundPending_ = 0;
        }
        const HRESULT hr = WriteEvent();
        startTagOpen_ = 0;
        return hr;
    });
}

// Keeps step with startElement: a change to the insertion rules belongs in both. The flags are
// shared but the open tag's name is held in currentName8_, so an element must start and end
// through the same interface for the "/>" test to match.
HRESULT PageRewriter::startElementUtf8(std::string_view, std::string_view, std::string_view qName,
                                       const SaxAttributeUtf8* attributes, std::size_t count)
{
    return ComBoundary([&] {
        event8_.clear();
        if (startTagOpen_)
            event8_ += '>';
        if (backgroundPending_ == 1) {
            if (qName == kPageResources8) {
                backgroundPending_ = 2;
            } else {
                Bstr xml;
                HRESULT hr = PageElementXml(xml);
                if (FAILED(hr))
                    return hr;
                // The watermark's markup is UTF-16 in either path and is converted here, behind
                // the '>' that may already be in event8_.
                AppendUtf8(event8_, xml.View());
                backgroundPending_ = 0;
            }
        }
        currentName8_.assign(qName);
        event8_ += '<';
        event8_ += qName;
        startTagOpen_ = 1;
        for (std::size_t i = 0; attributes && i < count; ++i) {
            if (attributes[i].qName.empty())
                continue;
            event8_ += ' ';
            event8_ += attributes[i].qName;
            event8_ += "=\"";
            AppendXmlEscaped(event8_, attributes[i].value, XmlEscape::Markup);
            event8_ += '"';
        }
        if (qName == kFixedPage8) {
            event8_ += '>';
            startTagOpen_ = 0;
            backgroundPending_ = background_ ? 1 : 0;
        }
        return WriteUtf8(event8_, writeStream_.Get());
    });
}

HRESULT PageRewriter::endElementUtf8(std::string_view, std::string_view, std::string_view qName)
{
    return ComBoundary([&] {
        event8_.clear();
        // The same two cases as in endElement: a foreground watermark, or a background one on a
        // page without children.
        if (qName == kFixedPage8 && (backgroundPending_ == 1 || !background_)) {
            backgroundPending_ = 0;
            Bstr xml;
            HRESULT hr = PageElementXml(xml);
            if (FAILED(hr))
                return hr;
            AppendUtf8(event8_, xml.View());
        }
        if (startTagOpen_ && qName == currentName8_) {
            event8_ += "/>";
        } else {
            event8_ += "</";
            event8_ += qName;
            event8_ += '>';
        }
        if (backgroundPending_ == 2 && qName == kPageResources8) {
            Bstr xml;
            HRESULT hr = PageElementXml(xml);
            if (FAILED(hr))
                return hr;
            AppendUtf8(event8_, xml.View());
            backgroundPending_ = 0;
        }
        // As WriteEvent: up to the first NUL.
        const std::string_view text(event8_.c_str());
        const HRESULT hr = WriteUtf8(text, writeStream_.Get());
        // Whatever was just ended, the parent's start tag already has its '>', so no tag is open
        // now.
        startTagOpen_ = 0;
        return hr;
    });
}

// Text between tags is dropped, so an element holding only text is written as an empty one.
HRESULT PageRewriter::charactersUtf8(std::string_view) { return S_OK; }

HRESULT RewritePage(IFixedPage* page, MarkupComposer* composer, bool* parsingAttempted,
                    ISequentialStream* markup) noexcept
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
        ComPtr<ISequentialStream> adapter;
        // Markup given by the caller, such as what PageHead replays, is used instead of the page's
        // read stream, which is then not requested again.
        if (markup) {
            adapter.Assign(markup);
        } else {
            ComPtr<IPrintReadStream> readStream;
            HRESULT step = page->GetStream(readStream.Put());
            if (FAILED(step))
                return step;
            if (!readStream)
                return E_POINTER;
            adapter = AdoptRef<ISequentialStream>(new SequentialReadAdapter(readStream.Get()));
        }
        // The rewriter and the adapter are released when this lambda returns, before the write
        // stream is closed.
        return ParsePage(rewriter.Get(), adapter.Get(), parsingAttempted);
    });

    // A page that was never parsed keeps its content: the stream is let go
    // without Close, which discards it, rather than closed empty.
    if (!*parsingAttempted)
        return hr;
    // Closed after a failed parse as well. The parse error takes precedence; a Close failure is
    // reported only if the parse succeeded.
    const HRESULT closed = writeStream->Close();
    if (SUCCEEDED(hr) && FAILED(closed))
        hr = closed;
    return hr;
}

// Gets both streams while the page is at hand, so that RunPageRewrite needs neither the page nor a
// composer.
HRESULT OpenPageRewrite(IFixedPage* page, ISequentialStream* markup, PageRewriteStreams* streams) noexcept
{
    if (!page || !streams)
        return E_POINTER;
    HRESULT hr = page->GetWriteStream(streams->out.Put());
    if (FAILED(hr))
        return hr;
    if (!streams->out)
        return E_POINTER;
    if (markup) {
        streams->in.Assign(markup);
    } else {
        hr = ComBoundary([&]() -> HRESULT {
            ComPtr<IPrintReadStream> read;
            HRESULT step = page->GetStream(read.Put());
            if (SUCCEEDED(step) && !read)
                step = E_POINTER;
            if (SUCCEEDED(step))
                streams->in = AdoptRef<ISequentialStream>(new SequentialReadAdapter(read.Get()));
            return step;
        });
    }
    // The caller gets both streams or neither: if the read side fails, the write stream already
    // obtained is released unclosed.
    if (FAILED(hr)) {
        streams->in.Reset();
        streams->out.Reset();
    }
    return hr;
}

HRESULT RunPageRewrite(PageRewriteStreams& streams, const Bstr& pageElementXml, bool background,
                       bool* parsingAttempted) noexcept
{
    if (!parsingAttempted)
        return E_POINTER;
    *parsingAttempted = false;
    if (!streams.out || !streams.in)
        return E_POINTER;
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        ComPtr<PageRewriter> rewriter = AdoptRef(new PageRewriter(streams.out.Get(), pageElementXml, background));
        return ParsePage(rewriter.Get(), streams.in.Get(), parsingAttempted);
    });
    // Closed only once the markup was touched; released unclosed, the
    // stream drops what it holds and the page keeps its own markup.
    if (*parsingAttempted) {
        const HRESULT closed = streams.out->Close();
        if (SUCCEEDED(hr) && FAILED(closed))
            hr = closed;
    }
    // The streams serve one run. They are released whether it succeeded or failed, and a second
    // call with the same pair returns E_POINTER.
    streams.in.Reset();
    streams.out.Reset();
    return hr;
}
