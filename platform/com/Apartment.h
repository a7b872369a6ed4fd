// Apartment bookkeeping and in-process instance creation. Classes register
// a factory under their class id (see ComClassRegistration); CoCreateInstance
// looks them up. Only in-process servers exist here.
#pragma once

#include "platform/com/Unknown.h"

enum : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_ALL = 0x17,
};

// S_OK on the first call of a thread, S_FALSE on later ones (each must be
// paired with CoUninitialize), RPC_E_CHANGED_MODE for a different model.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
// The calling thread's initialisation count.
int CoInitializeCount();

// CoInitializeEx for a scope, paired with CoUninitialize on its way out
// when it succeeded.
class ApartmentScope {
public:
    explicit ApartmentScope(DWORD coinit = COINIT_APARTMENTTHREADED) noexcept : hr_(CoInitializeEx(nullptr, coinit)) {}
    ~ApartmentScope()
    {
        if (SUCCEEDED(hr_))
            CoUninitialize();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;
    // What CoInitializeEx returned.
    HRESULT Result() const noexcept { return hr_; }

private:
    HRESULT hr_;
};

using ComClassFactory = HRESULT (*)(REFIID riid, void** ppv);

// Registers a class; a later registration for the same id replaces it.
void RegisterComClass(REFCLSID clsid, ComClassFactory factory);

struct ComClassRegistration {
    ComClassRegistration(REFCLSID clsid, ComClassFactory factory) { RegisterComClass(clsid, factory); }
};

// REGDB_E_CLASSNOTREG for an unknown class; CLASS_E_NOAGGREGATION is not
// needed: an outer unknown gives E_INVALIDARG.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv);

template <class T>
HRESULT CoCreateInstanceAs(REFCLSID clsid, T** out)
{
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, T::iid, reinterpret_cast<void**>(out));
}
