// Counted objects of our own platform pieces. An object implements one chain of
// interfaces (IFixedPage : IPartBase : IUnknown) and answers each id of the
// chain with the same pointer.
#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/Unknown.h"

#include <atomic>
#include <utility>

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
    template <class, class...>
    friend class ScopedComObject;

    std::atomic<LONG> refs_{1};
};

// The same object for one that lives in a scope of its own (a handler on a
// test's stack, a benchmark's filter) and is only lent to code that counts:
// the first reference is the scope's, and the last Release does not delete.
// Every reference lent must be given back before the scope ends.
// References() lets a test see a holder take one and let go of it.
template <class Interface, class... Bases>
class ScopedComObject : public ComObject<Interface, Bases...> {
public:
    ULONG Release() override { return static_cast<ULONG>(this->refs_.fetch_sub(1) - 1); }
    ULONG References() const { return static_cast<ULONG>(this->refs_.load()); }

protected:
    ScopedComObject() = default;
    ~ScopedComObject() override = default;
};

// Creates an object with its first reference owned by the ComPtr, held as
// a T or, when given, as the interface As.
template <class T, class As = T, class... Args>
ComPtr<As> MakeCom(Args&&... args)
{
    return AdoptRef<As>(new T(std::forward<Args>(args)...));
}
