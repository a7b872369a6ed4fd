#include "platform/com/Bstr.h"

#include "platform/com/Hresult.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::size_t U16Len(const char16_t* s)
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

} // namespace

BSTR SysAllocStringLen(const char16_t* text, UINT len)
{
    if (len > 0x7FFFFFF0u / 2)
        return nullptr;
    std::size_t bytes = std::size_t{len} * 2;
    auto* block = static_cast<unsigned char*>(std::malloc(4 + bytes + 2));
    if (!block)
        return nullptr;
    auto byteLen = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &byteLen, 4);
    auto* chars = reinterpret_cast<char16_t*>(block + 4);
    if (text)
        std::memcpy(chars, text, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[len] = 0;
    return chars;
}

BSTR SysAllocString(const char16_t* text)
{
    if (!text)
        return nullptr;
    std::size_t n = U16Len(text);
    if (n > 0x7FFFFFF0u / 2)
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(n));
}

void SysFreeString(BSTR s)
{
    if (s)
        std::free(reinterpret_cast<unsigned char*>(s) - 4);
}

UINT SysStringByteLen(BSTR s)
{
    if (!s)
        return 0;
    std::uint32_t byteLen;
    std::memcpy(&byteLen, reinterpret_cast<unsigned char*>(s) - 4, 4);
    return byteLen;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / 2; }

std::u16string Utf8ToUtf16(std::string_view in)
{
    std::u16string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        unsigned c = byte(i);
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c < 0xE0) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c < 0xF5) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned cc = byte(i + k);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t cp = in[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

Bstr::Bstr(const char16_t* text) : s_(SysAllocString(text))
{
    if (text && !s_)
        throw std::bad_alloc();
}

Bstr::Bstr(std::u16string_view text)
    : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))
{
    if (!s_)
        throw std::bad_alloc();
}

Bstr::Bstr(const Bstr& o) : s_(nullptr)
{
    if (o.s_) {
        s_ = SysAllocStringLen(o.s_, o.Length());
        if (!s_)
            throw std::bad_alloc();
    }
}

Bstr& Bstr::operator=(const Bstr& o)
{
    if (this != &o) {
        Bstr copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Bstr Bstr::FromUtf8(std::string_view utf8) { return Bstr(std::u16string_view(Utf8ToUtf16(utf8))); }

int Bstr::CopyTo(BSTR* out) const
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!s_)
        return S_OK;
    *out = SysAllocStringLen(s_, Length());
    return *out ? S_OK : E_OUTOFMEMORY;
}
