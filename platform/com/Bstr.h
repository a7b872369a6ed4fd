// BSTR: a length-prefixed, zero-terminated UTF-16 string. The 32-bit byte
// length sits just before the first character. A null BSTR counts as empty.
#pragma once

#include "platform/com/Types.h"
#include "platform/com/Utf.h"

#include <string>
#include <string_view>
#include <utility>

using BSTR = char16_t*;

BSTR SysAllocString(const char16_t* text);
// Copies len code units (embedded zeros included); a null text gives an
// uninitialised string of that length.
BSTR SysAllocStringLen(const char16_t* text, UINT len);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);
UINT SysStringByteLen(BSTR s);

// Owned BSTR: freed when replaced or destroyed.
class Bstr {
public:
    Bstr() noexcept = default;
    explicit Bstr(const char16_t* text);
    explicit Bstr(std::u16string_view text);
    Bstr(const Bstr& o);
    Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ~Bstr() { SysFreeString(s_); }
    Bstr& operator=(const Bstr& o);
    Bstr& operator=(Bstr&& o) noexcept
    {
        if (this != &o)
            Attach(std::exchange(o.s_, nullptr));
        return *this;
    }

    static Bstr FromUtf8(std::string_view utf8);

    void Attach(BSTR s) noexcept
    {
        BSTR old = std::exchange(s_, s);
        SysFreeString(old);
    }
    [[nodiscard]] BSTR Detach() noexcept { return std::exchange(s_, nullptr); }
    void Reset() noexcept { Attach(nullptr); }
    // For out-parameters: frees what is held and exposes the slot.
    BSTR* Put() noexcept
    {
        Reset();
        return &s_;
    }
    // A fresh copy for an out-parameter (E_OUTOFMEMORY on failure).
    int CopyTo(BSTR* out) const;

    BSTR Get() const noexcept { return s_; }
    operator BSTR() const noexcept { return s_; }
    UINT Length() const noexcept { return SysStringLen(s_); }
    bool Empty() const noexcept { return Length() == 0; }
    std::u16string_view View() const noexcept { return {s_ ? s_ : u"", Length()}; }
    std::string Utf8() const { return Utf16ToUtf8(View()); }

private:
    BSTR s_ = nullptr;
};
