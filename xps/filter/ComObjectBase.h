// Base of the system's COM classes: ComObject's atomic reference count that
// starts at 1, and one interface id per instance, besides IUnknown, that
// QueryInterface answers. Interface is the implemented interface (derived from IUnknown).
#pragma once

#include "platform/com/ComObject.h"

template <class Interface>
class ComObjectBase : public ComObject<Interface> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IUnknown::iid || riid == interfaceId_) {
            *ppv = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

protected:
    explicit ComObjectBase(REFIID interfaceId = Interface::iid) noexcept : interfaceId_(interfaceId) {}

private:
    IID interfaceId_;
};
