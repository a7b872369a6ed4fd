/*
 * BSTRs are allocated as one malloc block holding a 4-byte length, the characters and a
 * terminator, with the pointer aimed at the first character. Freeing and length queries step back
 * 4 bytes to reach the block, so they accept only pointers made here, or null. Bstr owns one such
 * pointer and turns failed allocations into std::bad_alloc, except in CopyTo, which returns a
 * code.
 */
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
    // Keeps the byte length within 31 bits, so it fits the prefix.
    if (len > 0x7FFFFFF0u / 2)
        return nullptr;
    std::size_t bytes = std::size_t{len} * 2;
    // For two characters this is 4 + 4 + 2 = 10 bytes.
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

Bstr::Bstr(const char16_t* text) : s_(SysAllocString(text))
{
    if (text && !s_)
        throw std::bad_alloc();
}

Bstr::Bstr(std::u16string_view text) : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))
{
    if (!s_)
        throw std::bad_alloc();
}

Bstr::Bstr(const Bstr& o) : s_(nullptr)
{
    if (o.s_) {
        // Copying by stored length preserves embedded zeros.
        s_ = SysAllocStringLen(o.s_, o.Length());
        if (!s_)
            throw std::bad_alloc();
    }
}

Bstr& Bstr::operator=(const Bstr& o)
{
    if (this != &o) {
        // Copying first leaves this string intact if allocation throws.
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
    // A null string copies as null and still succeeds.
    if (!s_)
        return S_OK;
    *out = SysAllocStringLen(s_, Length());
    return *out ? S_OK : E_OUTOFMEMORY;
}
