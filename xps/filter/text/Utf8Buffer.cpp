/*
 * Encodes a HeapString as UTF-8 and passes the bytes to a stream in one write. Encode measures the
 * text, allocates exactly that many bytes and fills them; the block stays with the Utf8Buffer, so
 * WriteUtf8 keeps that object alive until the stream call returns.
 */
#include "xps/filter/text/Utf8Buffer.h"

#include "platform/com/Utf.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/TextHeap.h"

#include <limits>

Utf8Buffer::Utf8Buffer(HeapString* text) : text_(text)
{
    if (!text)
        throw CXDException(E_POINTER);
}

Utf8Buffer::~Utf8Buffer() { TextHeapResize(bytes_, 0); }

HRESULT Utf8Buffer::Encode(const BYTE** bytes, ULONG* count) noexcept
{
    if (!bytes || !count)
        return E_POINTER;
    *bytes = nullptr;
    *count = 0;
    TextHeapResize(bytes_, 0);
    // Cleared at once, since the returns below would otherwise leave the destructor a block
    // already freed.
    bytes_ = nullptr;
    const std::size_t length = text_->Length();
    const char16_t* chars = text_->Data();
    const std::uint64_t size = chars ? Utf8LengthOf(chars, length) : 0;
    // Tested here because the cast to ULONG at the end would cut a larger size.
    if (size == 0 || size > std::numeric_limits<ULONG>::max())
        return E_FAIL;
    bytes_ = static_cast<BYTE*>(TextHeapResize(nullptr, static_cast<std::size_t>(size)));
    if (!bytes_)
        return E_OUTOFMEMORY;
    EncodeUtf8(chars, length, bytes_);
    *bytes = bytes_;
    *count = static_cast<ULONG>(size);
    return S_OK;
}

HRESULT WriteUtf8(HeapString* text, IPrintWriteStream* stream) noexcept
{
    if (!text || !stream)
        return E_POINTER;
    // Needed because Encode answers E_FAIL for an empty text.
    if (text->Length() == 0)
        return S_OK;
    Utf8Buffer buffer(text);
    const BYTE* bytes;
    ULONG count;
    HRESULT hr = buffer.Encode(&bytes, &count);
    if (FAILED(hr))
        return hr;
    ULONG written = 0;
    return stream->WriteBytes(bytes, count, &written);
}

HRESULT WriteUtf8(HeapString* text, ISequentialStream* stream) noexcept
{
    if (!text || !stream)
        return E_POINTER;
    Utf8Buffer buffer(text);
    const BYTE* bytes;
    ULONG count;
    HRESULT hr = buffer.Encode(&bytes, &count);
    if (FAILED(hr))
        return hr;
    ULONG written = 0;
    return stream->Write(bytes, count, &written);
}
