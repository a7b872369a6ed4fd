// The module's entry points. There is no class-factory object:
// DllGetClassObject creates a new filter per call and returns the requested
// interface of it directly. Nothing else leaves the module.
#include "platform/com/Hresult.h"
#include "platform/com/Unknown.h"
#include "xps/filter/BuildSettings.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/WatermarkFilter.h"

#include <atomic>
#include <new>

#define XPSWM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" at compile time, so that a bad
// build setting stops the build instead of a filter that never loads.
constexpr bool ParseClsid(const char* s, GUID& g)
{
    constexpr int dashes[] = {9, 14, 19, 24};
    int len = 0;
    while (s[len])
        ++len;
    if (len != 38 || s[0] != '{' || s[37] != '}')
        return false;
    for (int d : dashes)
        if (s[d] != '-')
            return false;
    std::uint8_t bytes[16] = {};
    int k = 0;
    for (int i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24)
            continue;
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
        ++i;
    }
    g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
              bytes[3];
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = bytes[8 + i];
    return true;
}

constexpr GUID ParsedClsid(const char* s)
{
    GUID g{};
    if (!ParseClsid(s, g))
        throw "XPSWM_FILTER_CLSID is not a braced GUID";
    return g;
}

constexpr GUID kFilterClsid = ParsedClsid(XPSWM_FILTER_CLSID);

// No operation changes it; it is here for DllCanUnloadNow to answer.
std::atomic<LONG> gModuleLocks{0};

} // namespace

XPSWM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (clsid != kFilterClsid)
        return CLASS_E_CLASSNOTAVAILABLE;
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    WatermarkFilter* filter = nullptr;
    try {
        filter = new WatermarkFilter();
    } catch (const CXDException& e) {
        return e.Hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    const HRESULT hr = filter->QueryInterface(riid, ppv);
    // Drops the construction reference: a refused interface destroys the filter.
    filter->Release();
    return hr;
}

XPSWM_EXPORT HRESULT DllCanUnloadNow() { return gModuleLocks.load() == 0 ? S_OK : S_FALSE; }

XPSWM_EXPORT BOOL DllMain(HANDLE /*module*/, DWORD /*reason*/, void* /*reserved*/) { return TRUE; }
