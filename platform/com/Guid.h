// GUIDs: class and interface ids, and fresh random ids for part names.
#pragma once

#include "platform/com/Hresult.h"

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

inline bool operator==(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, any case).
bool ParseGuid(std::string_view text, GUID& out);

// The 38-character braced upper-case form.
std::string GuidToString(const GUID& g);
std::u16string GuidToU16String(const GUID& g);

// A random (version 4) GUID from the operating system's random source.
HRESULT CoCreateGuid(GUID* out);

// The braced form in a block of the task allocator; the caller frees it with
// CoTaskMemFree.
HRESULT StringFromCLSID(const CLSID& clsid, LPOLESTR* out);
