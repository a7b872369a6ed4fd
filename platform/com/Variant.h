// VARIANT: the automation library's tagged value, for property-bag items and
// DOM calls. A VARIANT owns its BSTR or interface reference; VariantClear
// frees it and leaves VT_EMPTY.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "platform/com/Unknown.h"

#include <utility>

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_BYREF = 0x4000,
};

struct VARIANT {
    VARTYPE vt;
    std::uint16_t wReserved1, wReserved2, wReserved3;
    union {
        std::int16_t iVal;
        std::int32_t lVal;
        std::int64_t llVal;
        std::uint8_t bVal;
        std::uint16_t uiVal;
        std::uint32_t ulVal;
        std::uint64_t ullVal;
        std::int32_t intVal;
        std::uint32_t uintVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IUnknown* pdispVal; // no IDispatch here: held as IUnknown
        void* byref;
    };
};

void VariantInit(VARIANT* v);
// Frees an owned BSTR or releases an interface, then sets VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Deep copy: BSTRs are duplicated and interfaces referenced.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// Owned VARIANT, cleared when replaced or destroyed.
class Variant {
public:
    Variant() noexcept { VariantInit(&v_); }
    explicit Variant(std::int32_t i) noexcept
    {
        VariantInit(&v_);
        v_.vt = VT_I4;
        v_.lVal = i;
    }
    // Takes its own reference.
    explicit Variant(IUnknown* unk) noexcept
    {
        VariantInit(&v_);
        v_.vt = VT_UNKNOWN;
        v_.punkVal = unk;
        if (unk)
            unk->AddRef();
    }
    // Copies the text.
    explicit Variant(const char16_t* text);
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&v_); }

    VARIANT* operator&() noexcept { return &v_; }
    VARIANT* Put() noexcept
    {
        VariantClear(&v_);
        return &v_;
    }
    const VARIANT& Get() const noexcept { return v_; }
    VARIANT& Get() noexcept { return v_; }
    VARIANT* operator->() noexcept { return &v_; }
    const VARIANT* operator->() const noexcept { return &v_; }
    void Clear() noexcept { VariantClear(&v_); }

private:
    VARIANT v_;
};
