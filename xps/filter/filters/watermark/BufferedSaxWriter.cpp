/*
 * Gathers UTF-8 output in one fixed buffer and hands it to a borrowed write stream when room runs
 * out, the target stream changes or the document ends. SwitchStream settles whose bytes the buffer
 * holds, Flush empties it if the new bytes do not fit, and these are then appended or, if larger
 * than the buffer, written directly. The count_ pending bytes belong to flushStream_, so that
 * stream must stay alive until endDocument has run.
 */
#include "xps/filter/filters/watermark/BufferedSaxWriter.h"

#include "platform/com/Utf.h"

#include <cstring>
#include <limits>
#include <new>

BufferedSaxWriter::BufferedSaxWriter() : buffer_(new BYTE[kBufferSize]) {}

BufferedSaxWriter::~BufferedSaxWriter() = default;

HRESULT BufferedSaxWriter::putDocumentLocator(ISAXLocator*) { return S_OK; }

HRESULT BufferedSaxWriter::startDocument() { return S_OK; }

// The destructor does not flush, so a parse that stops before this event leaves the buffered tail
// unwritten.
HRESULT BufferedSaxWriter::endDocument() { return Flush(); }

HRESULT BufferedSaxWriter::startPrefixMapping(const char16_t*, INT, const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::endPrefixMapping(const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::startElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT,
                                        ISAXAttributes*)
{
    return S_OK;
}

HRESULT BufferedSaxWriter::endElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::characters(const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::ignorableWhitespace(const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::processingInstruction(const char16_t*, INT, const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::skippedEntity(const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::Flush() noexcept
{
    if (count_ == 0 || !flushStream_)
        return S_OK;
    ULONG written = 0;
    const HRESULT hr = flushStream_->WriteBytes(buffer_.get(), count_, &written);
    // Reset even when the write failed: the same bytes are not sent twice, and only hr tells of
    // the loss.
    count_ = 0;
    return hr;
}

HRESULT BufferedSaxWriter::SwitchStream(IPrintWriteStream* stream) noexcept
{
    HRESULT hr = S_OK;
    // Bytes buffered for another stream belong there, not here.
    if (flushStream_ != stream && count_ > 0)
        hr = Flush();
    if (SUCCEEDED(hr))
        flushStream_ = stream;
    return hr;
}

HRESULT BufferedSaxWriter::WriteText(HeapString* text, IPrintWriteStream* stream) noexcept
{
    if (!text || !stream)
        return E_POINTER;
    return WriteChars(text->Data(), text->Length(), stream);
}

HRESULT BufferedSaxWriter::WriteChars(const char16_t* chars, std::size_t length, IPrintWriteStream* stream) noexcept
{
    if (!stream)
        return E_POINTER;
    // Encoded straight into the buffer: no copy of the text and no UTF-8
    // block of its own unless it is larger than the buffer.
    if (!chars || length == 0)
        return E_FAIL;
    // A code unit takes at most 3 bytes: a text that surely fits behind
    // what stays buffered is encoded in one pass, without counting first.
    const std::uint32_t pending = flushStream_ == stream ? count_ : 0;
    // pending is 0 for a new stream because SwitchStream flushes the old bytes first. With 65000
    // bytes pending, 536 / 3 lets 178 units through, at most 534 bytes.
    const bool surelyFits = length <= (kBufferSize - pending) / 3;
    const std::uint64_t n = surelyFits ? 0 : Utf8LengthOf(chars, length);
    if (n > std::numeric_limits<ULONG>::max())
        return E_FAIL;

    HRESULT hr = SwitchStream(stream);
    if (FAILED(hr))
        return hr;
    if (surelyFits) {
        count_ += static_cast<std::uint32_t>(EncodeUtf8(chars, length, buffer_.get() + count_));
        return S_OK;
    }
    if (n > kBufferSize) {
        // Allocated before the flush, so running out of memory leaves this stream's pending bytes
        // buffered; nothrow because the method is noexcept.
        std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[static_cast<std::size_t>(n)]);
        if (!bytes)
            return E_OUTOFMEMORY;
        EncodeUtf8(chars, length, bytes.get());
        // Pending bytes come earlier in the document, so they must go out before the direct write.
        hr = Flush();
        if (FAILED(hr))
            return hr;
        ULONG written = 0;
        return stream->WriteBytes(bytes.get(), static_cast<ULONG>(n), &written);
    }
    if (count_ + n > kBufferSize)
        hr = Flush();
    if (FAILED(hr))
        return hr;
    // Room is certain here: with 60000 bytes pending and n = 6000, the sum of 66000 exceeds 65536,
    // so the flush has set count_ to 0.
    EncodeUtf8(chars, length, buffer_.get() + count_);
    count_ += static_cast<std::uint32_t>(n);
    return hr;
}

HRESULT BufferedSaxWriter::WriteUtf8(std::string_view bytes, IPrintWriteStream* stream) noexcept
{
    if (!stream)
        return E_POINTER;
    if (bytes.empty())
        return E_FAIL;
    if (bytes.size() > std::numeric_limits<ULONG>::max())
        return E_FAIL;
    HRESULT hr = SwitchStream(stream);
    if (FAILED(hr))
        return hr;
    // A text larger than the buffer passes this test too, so nothing is pending when it is written
    // directly below. A sum of exactly 65536 stays buffered.
    if (count_ + bytes.size() > kBufferSize) {
        hr = Flush();
        if (FAILED(hr))
            return hr;
    }
    if (bytes.size() > kBufferSize) {
        ULONG written = 0;
        return stream->WriteBytes(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<ULONG>(bytes.size()),
                                  &written);
    }
    std::memcpy(buffer_.get() + count_, bytes.data(), bytes.size());
    count_ += static_cast<std::uint32_t>(bytes.size());
    return S_OK;
}

void BufferedSaxWriter::AppendUtf8(std::string& out, std::u16string_view text)
{
    const std::size_t at = out.size();
    // Grown by the exact encoded length, so the text is encoded in place behind what out already
    // holds.
    out.resize(at + static_cast<std::size_t>(Utf8LengthOf(text.data(), text.size())));
    EncodeUtf8(text.data(), text.size(), reinterpret_cast<BYTE*>(out.data() + at));
}
