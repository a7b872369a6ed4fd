// Base of the system's COM classes: an atomic reference count that starts at
// 1 and one interface id per instance, besides IUnknown, that QueryInterface
// answers. Interface is the implemented interface (derived from IUnknown).
#pragma once

#include "platform/com/Unknown.h"

#include <atomic>

template <class Interface>
class ComObjectBase : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IUnknown::iid || riid == interfaceId_) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(refCount_.fetch_add(1) + 1); }
    ULONG Release() override
    {
        LONG n = refCount_.fetch_sub(1) - 1;
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

    ComObjectBase(const ComObjectBase&) = delete;
    ComObjectBase& operator=(const ComObjectBase&) = delete;

protected:
    explicit ComObjectBase(REFIID interfaceId = Interface::iid) noexcept : interfaceId_(interfaceId) {}
    virtual ~ComObjectBase() = default;
    // The most derived constructor may change the answered id.
    void SetInterfaceId(REFIID iid) noexcept { interfaceId_ = iid; }
    LONG RefCountForTesting() const noexcept { return refCount_.load(); }

private:
    std::atomic<LONG> refCount_{1};
    IID interfaceId_;
};
