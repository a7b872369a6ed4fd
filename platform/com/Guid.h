// GUIDs: class and interface ids, and fresh random ids for part names.
#pragma once

#include "platform/com/Hex.h"
#include "platform/com/Hresult.h"

#include <cstdint>

#include <cstring>
#include <string>
#include <string_view>

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The 16 bytes of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces
// optional, any case) in the order the text writes them. Constant, so that a
// bad class id in a build setting stops the build.
constexpr bool GuidTextBytes(std::string_view text, std::uint8_t (&bytes)[16])
{
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}')
            return false;
        text = text.substr(1, 36);
    }
    if (text.size() != 36)
        return false;
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The GUID whose text writes these 16 bytes in this order.
constexpr GUID GuidFromTextBytes(const std::uint8_t (&bytes)[16])
{
    GUID out{};
    out.Data1 =
        (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    out.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        out.Data4[i] = bytes[8 + i];
    return out;
}

// Parses the same text as a GUID.
constexpr bool ParseGuid(std::string_view text, GUID& out)
{
    std::uint8_t bytes[16] = {};
    if (!GuidTextBytes(text, bytes))
        return false;
    out = GuidFromTextBytes(bytes);
    return true;
}

// The 38-character braced upper-case form.
std::string GuidToString(const GUID& g);
std::u16string GuidToU16String(const GUID& g);

// A random (version 4) GUID from the operating system's random source.
HRESULT CoCreateGuid(GUID* out);

// The braced form in a block of the task allocator; the caller frees it with
// CoTaskMemFree.
HRESULT StringFromCLSID(const CLSID& clsid, LPOLESTR* out);
