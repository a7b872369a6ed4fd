#include "xps/filter/filters/watermark/PageHead.h"

#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "platform/xml/Sax.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ComObjectBase.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace {

// What the look hands the parser per read: a page's first start tag is
// nearly always within it, and the parser asks again when it is not.
constexpr ULONG kLookChunk = 1024;

// The page's read stream, recording what it reads while the page is looked
// at, then replaying that before reading on, so that the rewrite sees the
// markup from its first byte and the stream is read once.
class ReplayingReadStream final : public ComObjectBase<ISequentialStream> {
public:
    explicit ReplayingReadStream(IPrintReadStream* stream) { stream_.Assign(stream); }

    void Replay() noexcept { recording_ = false; }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pcbRead)
            *pcbRead = 0;
        if (!pv && cb)
            return E_POINTER;
        if (!stream_)
            return E_POINTER;
        return ComBoundary([&]() -> HRESULT {
            auto* out = static_cast<char*>(pv);
            ULONG done = 0;
            if (recording_) {
                HRESULT hr = ReadOn(out, cb < kLookChunk ? cb : kLookChunk, &done);
                if (FAILED(hr))
                    return hr;
                recorded_.append(out, done);
            } else {
                if (replayed_ < recorded_.size()) {
                    const std::size_t n = std::min<std::size_t>(cb, recorded_.size() - replayed_);
                    std::memcpy(out, recorded_.data() + replayed_, n);
                    replayed_ += n;
                    done = static_cast<ULONG>(n);
                    if (replayed_ == recorded_.size()) {
                        std::string().swap(recorded_);
                        replayed_ = 0;
                    }
                }
                // The rest of this read comes from the stream, so the rewrite
                // still gets reads as large as it asks for. A failure waits
                // for the next read when replayed bytes are handed over.
                if (done < cb) {
                    ULONG got = 0;
                    HRESULT hr = ReadOn(out + done, cb - done, &got);
                    if (FAILED(hr) && done == 0)
                        return hr;
                    done += got;
                }
            }
            if (pcbRead)
                *pcbRead = done;
            return S_OK;
        });
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    ~ReplayingReadStream() override = default;

    // A failure of the stream is kept: the rewrite meets the failure the
    // look met, not what a stream reads after failing.
    HRESULT ReadOn(char* out, ULONG cb, ULONG* got)
    {
        *got = 0;
        if (FAILED(failure_))
            return failure_;
        BOOL eof = FALSE;
        ULONG n = 0;
        HRESULT hr = stream_->ReadBytes(out, cb, &n, &eof);
        if (SUCCEEDED(hr) && n > cb)
            hr = STG_E_READFAULT;
        if (FAILED(hr)) {
            failure_ = hr;
            return hr;
        }
        *got = n;
        return S_OK;
    }

    ComPtr<IPrintReadStream> stream_;
    std::string recorded_;
    std::size_t replayed_ = 0;
    bool recording_ = true;
    HRESULT failure_ = S_OK;
};

// A page's stream with up to kHeldAhead bytes read at once and held, then
// read on: the reads ahead of the page's turn happen on whichever thread
// calls Fill.
class HeldReadStream final : public ComObjectBase<IPrintReadStream> {
public:
    explicit HeldReadStream(IPrintReadStream* stream) { stream_.Assign(stream); }

    void Fill()
    {
        constexpr ULONG kPiece = 64 * 1024;
        while (!eof_ && SUCCEEDED(failure_) && held_.size() < PageHead::kHeldAhead) {
            const std::size_t at = held_.size();
            const ULONG want = static_cast<ULONG>(std::min<std::size_t>(kPiece, PageHead::kHeldAhead - at));
            held_.resize(at + want);
            ULONG n = 0;
            BOOL eof = FALSE;
            HRESULT hr = stream_->ReadBytes(held_.data() + at, want, &n, &eof);
            if (SUCCEEDED(hr) && n > want)
                hr = STG_E_READFAULT;
            held_.resize(at + (SUCCEEDED(hr) ? n : 0));
            if (FAILED(hr))
                failure_ = hr;
            else if (eof || n == 0)
                eof_ = true;
        }
    }

    HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        if (read)
            *read = 0;
        if (eof)
            *eof = FALSE;
        if (!buffer && cb)
            return E_POINTER;
        if (at_ < held_.size()) {
            const std::size_t n = std::min<std::size_t>(cb, held_.size() - at_);
            std::memcpy(buffer, held_.data() + at_, n);
            at_ += n;
            if (read)
                *read = static_cast<ULONG>(n);
            if (eof)
                *eof = at_ == held_.size() && eof_;
            return S_OK;
        }
        if (FAILED(failure_))
            return failure_;
        if (eof_) {
            if (eof)
                *eof = TRUE;
            return S_OK;
        }
        return stream_->ReadBytes(buffer, cb, read, eof);
    }

private:
    ~HeldReadStream() override = default;

    ComPtr<IPrintReadStream> stream_;
    std::string held_;
    std::size_t at_ = 0;
    bool eof_ = false;
    HRESULT failure_ = S_OK;
};

// The failure with which the look stops the parser once it has the first
// start tag.
constexpr HRESULT kLookDone = E_ABORT;

// Takes the size from the first start tag and stops the parse there.
class FirstElementHandler final : public ComObjectBase<ISAXContentHandler> {
public:
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT endPrefixMapping(const char16_t*, INT) override { return S_OK; }
    HRESULT startElement(const char16_t* uri, INT uriLength, const char16_t*, INT, const char16_t* qName,
                         INT qNameLength, ISAXAttributes* attributes) override
    {
        seen = true;
        if (uri && uriLength > 0)
            rootNamespace.assign(uri, static_cast<std::size_t>(uriLength));
        if (qName && qNameLength >= 0 && attributes &&
            std::u16string_view(qName, static_cast<std::size_t>(qNameLength)) == u"FixedPage") {
            width = Length(attributes, u"Width");
            height = Length(attributes, u"Height");
        }
        return kLookDone;
    }
    HRESULT endElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT characters(const char16_t*, INT) override { return S_OK; }
    HRESULT ignorableWhitespace(const char16_t*, INT) override { return S_OK; }
    HRESULT processingInstruction(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT skippedEntity(const char16_t*, INT) override { return S_OK; }

    bool seen = false;
    std::u16string rootNamespace;
    double width = 0;
    double height = 0;

private:
    ~FirstElementHandler() override = default;

    // An attribute without a prefix, as the page's own Width and Height are.
    static double Length(ISAXAttributes* attributes, std::u16string_view name)
    {
        const char16_t* value = nullptr;
        INT length = 0;
        if (FAILED(attributes->getValueFromName(u"", 0, name.data(), static_cast<INT>(name.size()), &value, &length)) ||
            !value || length < 0)
            return 0;
        return ParsePageLength(std::u16string_view(value, static_cast<std::size_t>(length)));
    }
};

} // namespace

double ParsePageLength(std::u16string_view text) noexcept
{
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == u'+')
        text.remove_prefix(1);
    // A number is a few dozen ASCII characters at most.
    char ascii[64];
    if (text.empty() || text.size() >= sizeof ascii)
        return 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (!((c >= u'0' && c <= u'9') || c == u'.' || c == u'e' || c == u'E' || c == u'-' || c == u'+'))
            return 0;
        ascii[i] = static_cast<char>(c);
    }
    double value = 0;
    const char* end = ascii + text.size();
    const auto [stop, error] = std::from_chars(ascii, end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || !std::isfinite(value) || !(value > 0))
        return 0;
    return value;
}

void PageHead::Clear() noexcept
{
    markup_.Reset();
    width_ = height_ = 0;
    rootNamespace_.clear();
}

HRESULT PageHead::Read(IFixedPage* page)
{
    Clear();
    if (!page)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IPrintReadStream> readStream;
        HRESULT hr = page->GetStream(readStream.Put());
        if (FAILED(hr))
            return hr;
        if (!readStream)
            return E_POINTER;
        return Look(readStream.Get());
    });
}

HRESULT PageHead::ReadAhead(IPrintReadStream* readStream)
{
    Clear();
    if (!readStream)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<HeldReadStream> held = AdoptRef(new HeldReadStream(readStream));
        held->Fill();
        return Look(held.Get());
    });
}

HRESULT PageHead::Look(IPrintReadStream* readStream)
{
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = S_OK;
        ComPtr<ReplayingReadStream> stream = AdoptRef(new ReplayingReadStream(readStream));
        ComPtr<FirstElementHandler> handler = AdoptRef(new FirstElementHandler());
        ComPtr<ISAXXMLReader> reader;
        hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, reader.PutVoid());
        if (hr == E_OUTOFMEMORY)
            return hr;
        if (SUCCEEDED(hr) && reader && SUCCEEDED(reader->putContentHandler(handler.Get()))) {
            Variant input(static_cast<IUnknown*>(static_cast<ISequentialStream*>(stream.Get())));
            hr = reader->parse(input.Get());
            input.Clear();
            reader->putContentHandler(nullptr);
            if (hr == E_OUTOFMEMORY)
                return hr;
            if (hr == kLookDone)
                rootNamespace_ = handler->rootNamespace;
            if (hr == kLookDone && handler->seen && handler->width > 0 && handler->height > 0) {
                width_ = handler->width;
                height_ = handler->height;
            }
        }
        stream->Replay();
        markup_.Assign(stream.Get());
        return S_OK;
    });
}
