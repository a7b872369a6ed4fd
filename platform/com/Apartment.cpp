/*
 * Keeps a per-thread count of COM initialisations and a process-wide table of class factories.
 * Creating an instance looks up the class id in that table and lets the factory build the object;
 * it doesn't check the thread's count.
 */
#include "platform/com/Apartment.h"

#include <mutex>
#include <vector>

namespace {

struct ThreadApartment {
    int count = 0;
    DWORD model = 0;
};
thread_local ThreadApartment tApartment;

struct Entry {
    CLSID clsid;
    ComClassFactory factory;
};

struct Registry {
    std::mutex lock;
    std::vector<Entry> entries;
};

Registry& TheRegistry()
{
    // Built on first use, so registrations made by static constructors elsewhere find it ready.
    static Registry r;
    return r;
}

} // namespace

HRESULT CoInitializeEx(void*, DWORD coinit)
{
    auto& a = tApartment;
    if (a.count > 0) {
        // A refused call leaves the count alone, so it must not be paired with CoUninitialize.
        // Once the count is back at 0, another model may be chosen.
        if (a.model != coinit)
            return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.model = coinit;
    a.count = 1;
    return S_OK;
}

void CoUninitialize()
{
    if (tApartment.count > 0)
        --tApartment.count;
}

int CoInitializeCount() { return tApartment.count; }

void RegisterComClass(REFCLSID clsid, ComClassFactory factory)
{
    auto& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto& e : r.entries) {
        if (e.clsid == clsid) {
            e.factory = factory;
            return;
        }
    }
    r.entries.push_back({clsid, factory});
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer)
        return E_INVALIDARG;
    // Called only after the lock is released, so a factory may itself create or register classes
    // without deadlock.
    ComClassFactory factory = nullptr;
    {
        auto& r = TheRegistry();
        std::lock_guard<std::mutex> g(r.lock);
        for (auto& e : r.entries) {
            if (e.clsid == clsid)
                factory = e.factory;
        }
    }
    if (!factory)
        return REGDB_E_CLASSNOTREG;
    return factory(riid, ppv);
}
