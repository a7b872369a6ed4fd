// IUnknown and the interface-id convention: every interface declares its id
// as a static member `iid`, read through IID_OF(T) or __uuidof(T).
#pragma once

#include "platform/com/Guid.h"

// Exported interfaces need default visibility for their vtables and type
// info to match across the module boundary.
#define XPS_INTERFACE __attribute__((visibility("default")))

struct XPS_INTERFACE IUnknown {
    static constexpr IID iid{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

#define IID_OF(T) (T::iid)
#define __uuidof(T) (T::iid)

constexpr IID IID_IUnknown = IUnknown::iid;

// The typed form of QueryInterface.
template <class T>
HRESULT QueryInterfaceAs(IUnknown* from, T** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!from)
        return E_POINTER;
    return from->QueryInterface(T::iid, reinterpret_cast<void**>(out));
}
