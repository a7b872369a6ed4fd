#include "xps/filter/text/Utf8Buffer.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/TextHeap.h"

#include <limits>

namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Encodes n code units to out (or only counts them when out is null);
// returns the number of bytes. Unpaired surrogates become U+FFFD.
std::uint64_t EncodeUtf8(const char16_t* s, std::size_t n, BYTE* out)
{
    std::uint64_t k = 0;
    auto put = [&](unsigned v) {
        if (out)
            out[k] = static_cast<BYTE>(v);
        ++k;
    };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = s[i];
        if (IsHigh(s[i]) && i + 1 < n && IsLow(s[i + 1])) {
            cp = 0x10000 + ((char32_t{s[i]} - 0xD800) << 10) + (char32_t{s[i + 1]} - 0xDC00);
            ++i;
        } else if (IsHigh(s[i]) || IsLow(s[i])) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
    }
    return k;
}

} // namespace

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
    bytes_ = nullptr;
    const std::size_t length = text_->Length();
    const char16_t* chars = text_->Data();
    const std::uint64_t size = chars ? EncodeUtf8(chars, length, nullptr) : 0;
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
