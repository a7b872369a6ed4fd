#include "xps/filter/text/Utf8Buffer.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/TextHeap.h"

#include <limits>

namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The number of bytes of the encoding of n code units: one per unit, one
// more from U+0080, two more from U+0800 and for an unpaired surrogate
// (U+FFFD); a pair (two units) takes four.
std::uint64_t Utf8Length(const char16_t* s, std::size_t n)
{
    std::uint64_t k = n;
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c < 0x80)
            continue;
        if (c < 0x800)
            k += 1;
        else if (IsHigh(c) && i + 1 < n && IsLow(s[i + 1])) {
            k += 2;
            ++i;
        } else
            k += 2;
    }
    return k;
}

// Encodes n code units to out, which holds Utf8Length bytes. Unpaired
// surrogates become U+FFFD. Markup is mostly ASCII, so runs of it are copied
// without the code point decoding.
void EncodeUtf8(const char16_t* s, std::size_t n, BYTE* out)
{
    std::size_t i = 0;
    while (i < n) {
        while (i < n && s[i] < 0x80)
            *out++ = static_cast<BYTE>(s[i++]);
        if (i == n)
            break;
        char32_t cp = s[i];
        if (IsHigh(s[i]) && i + 1 < n && IsLow(s[i + 1])) {
            cp = 0x10000 + ((char32_t{s[i]} - 0xD800) << 10) + (char32_t{s[i + 1]} - 0xDC00);
            i += 2;
        } else {
            if (IsHigh(s[i]) || IsLow(s[i]))
                cp = 0xFFFD;
            ++i;
        }
        if (cp < 0x800) {
            *out++ = static_cast<BYTE>(0xC0 | (cp >> 6));
            *out++ = static_cast<BYTE>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out++ = static_cast<BYTE>(0xE0 | (cp >> 12));
            *out++ = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<BYTE>(0x80 | (cp & 0x3F));
        } else {
            *out++ = static_cast<BYTE>(0xF0 | (cp >> 18));
            *out++ = static_cast<BYTE>(0x80 | ((cp >> 12) & 0x3F));
            *out++ = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<BYTE>(0x80 | (cp & 0x3F));
        }
    }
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
    const std::uint64_t size = chars ? Utf8Length(chars, length) : 0;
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
