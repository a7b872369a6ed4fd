// Owning pointer for counted interfaces: a reference is added when a pointer
// is stored or copied and released when replaced or destroyed. Attach and
// Detach move a reference in and out without counting; Put() hands the
// address of the slot to an out-parameter (the old reference is released).
#pragma once

#include "platform/com/Unknown.h"

#include <utility>

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    explicit ComPtr(T* p) noexcept : p_(p)
    {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& o) noexcept
    {
        if (this != &o)
            Assign(o.p_);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept
    {
        if (this != &o) {
            Reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    // Stores p with a reference of its own.
    void Assign(T* p) noexcept
    {
        if (p)
            p->AddRef();
        T* old = std::exchange(p_, p);
        if (old)
            old->Release();
    }
    // Takes over a reference the caller owns.
    void Attach(T* p) noexcept
    {
        T* old = std::exchange(p_, p);
        if (old)
            old->Release();
    }
    // Hands the reference to the caller.
    [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }
    void Reset() noexcept
    {
        T* old = std::exchange(p_, nullptr);
        if (old)
            old->Release();
    }
    // For out-parameters: releases what is held and exposes the slot.
    T** Put() noexcept
    {
        Reset();
        return &p_;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

    // Copies the reference to an out-parameter (adds one).
    HRESULT CopyTo(T** out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = p_;
        if (p_)
            p_->AddRef();
        return S_OK;
    }

    template <class U>
    HRESULT As(ComPtr<U>& out) const noexcept
    {
        if (!p_) {
            out.Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(U::iid, out.PutVoid());
    }
    template <class U>
    HRESULT As(U** out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!p_)
            return E_POINTER;
        return p_->QueryInterface(U::iid, reinterpret_cast<void**>(out));
    }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator==(const ComPtr& o) const noexcept { return p_ == o.p_; }
    bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// Wraps a pointer that already carries a reference for the caller.
template <class T>
ComPtr<T> AdoptRef(T* p) noexcept
{
    ComPtr<T> c;
    c.Attach(p);
    return c;
}
