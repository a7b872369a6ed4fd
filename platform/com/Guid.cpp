/*
 * Turns GUIDs into their braced text and makes fresh random ones. The UTF-16 and task-allocator
 * forms both build on GuidToString, so one format string decides the layout. CoCreateGuid passes
 * its bytes through GuidFromTextBytes, so they stand in text order.
 */
#include "platform/com/Guid.h"

#include "platform/com/TaskMem.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

std::string GuidToString(const GUID& g)
{
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

std::u16string GuidToU16String(const GUID& g)
{
    std::string s = GuidToString(g);
    return std::u16string(s.begin(), s.end());
}

HRESULT CoCreateGuid(GUID* out)
{
    if (!out)
        return E_POINTER;
    std::uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may fill less than asked, so each round continues after the bytes already
        // there.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0)
            return E_FAIL;
        got += static_cast<size_t>(n);
    }
    // The version digit opens the third group and the variant bits the fourth: a bytes[6] of 0xA7
    // becomes 0x47, a bytes[8] of 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    *out = GuidFromTextBytes(bytes);
    return S_OK;
}

HRESULT StringFromCLSID(const CLSID& clsid, LPOLESTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    std::u16string s = GuidToU16String(clsid);
    auto* mem = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    if (!mem)
        return E_OUTOFMEMORY;
    std::memcpy(mem, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    *out = mem;
    return S_OK;
}
