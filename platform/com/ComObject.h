// Counted objects of our own platform pieces. An object implements one chain of
// interfaces (IFixedPage : IPartBase : IUnknown) and answers each id of the
// chain with the same pointer.
#pragma once

#include "platform/com/Unknown.h"

#include <atomic>

template <class Interface, class... Bases>
class ComObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IUnknown::iid || riid == Interface::iid || ((riid == Bases::iid) || ...)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG Release() override
    {
        LONG n = refs_.fetch_sub(1) - 1;
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    std::atomic<LONG> refs_{1};
};

// Creates an object with its first reference owned by the ComPtr.
template <class T, class... Args>
auto MakeCom(Args&&... args)
{
    return AdoptRef(new T(std::forward<Args>(args)...));
}

