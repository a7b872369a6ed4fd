// The module's entry points. There is no class-factory object:
// DllGetClassObject creates a new filter per call and returns the requested
// interface of it directly. Nothing else leaves the module.
#include "platform/com/Guid.h"
#include "platform/com/Hresult.h"
#include "platform/com/Unknown.h"
#include "xps/filter/BuildSettings.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/WatermarkFilter.h"

#include <atomic>
#include <new>
#include <string_view>

#define XPSWM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr GUID ParsedClsid(const char* s)
{
    // Braced, as the module's registration writes it.
    const std::string_view text(s);
    GUID g{};
    if (text.size() != 38 || !ParseGuid(text, g))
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
    if (const HRESULT made = ComBoundary([&] {
            filter = new WatermarkFilter();
            return S_OK;
        });
        FAILED(made))
        return made;
    const HRESULT hr = filter->QueryInterface(riid, ppv);
    // Drops the construction reference: a refused interface destroys the filter.
    filter->Release();
    return hr;
}

XPSWM_EXPORT HRESULT DllCanUnloadNow() { return gModuleLocks.load() == 0 ? S_OK : S_FALSE; }

XPSWM_EXPORT BOOL DllMain(HANDLE /*module*/, DWORD /*reason*/, void* /*reserved*/) { return TRUE; }
