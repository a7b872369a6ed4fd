#include "xps/filter/filters/watermark/BufferedSaxWriter.h"

#include "xps/filter/text/Utf8Buffer.h"

#include <cstring>

BufferedSaxWriter::BufferedSaxWriter() : buffer_(new BYTE[kBufferSize]) {}

BufferedSaxWriter::~BufferedSaxWriter() = default;

HRESULT BufferedSaxWriter::putDocumentLocator(ISAXLocator*) { return S_OK; }

HRESULT BufferedSaxWriter::startDocument() { return S_OK; }

HRESULT BufferedSaxWriter::endDocument() { return Flush(); }

HRESULT BufferedSaxWriter::startPrefixMapping(const char16_t*, INT, const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::endPrefixMapping(const char16_t*, INT) { return S_OK; }

HRESULT BufferedSaxWriter::startElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT,
                                        ISAXAttributes*)
{
    return S_OK;
}

HRESULT BufferedSaxWriter::endElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT)
{
    return S_OK;
}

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
    count_ = 0;
    return hr;
}

HRESULT BufferedSaxWriter::WriteText(HeapString* text, IPrintWriteStream* stream) noexcept
{
    if (!text || !stream)
        return E_POINTER;
    // Non-null text: the constructor cannot throw.
    Utf8Buffer utf8(text);
    const BYTE* bytes = nullptr;
    ULONG n = 0;
    HRESULT hr = utf8.Encode(&bytes, &n);
    if (FAILED(hr))
        return hr;

    if (flushStream_ != stream && count_ > 0) {
        // Bytes buffered for another stream belong there, not here.
        hr = Flush();
        if (FAILED(hr))
            return hr;
    }
    flushStream_ = stream;
    if (n > kBufferSize) {
        hr = Flush();
        if (FAILED(hr))
            return hr;
        ULONG written = 0;
        return stream->WriteBytes(bytes, n, &written);
    }
    hr = S_OK;
    if (count_ + n > kBufferSize)
        hr = Flush();
    if (FAILED(hr))
        return hr;
    std::memcpy(buffer_.get() + count_, bytes, n);
    count_ += n;
    return hr;
}
