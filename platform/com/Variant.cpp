/*
 * Sets up, releases and deep-copies tagged values, with vt deciding which union member holds a
 * resource. A tag carrying VT_BYREF is treated as borrowed, so its target is neither freed nor
 * duplicated.
 */
#include "platform/com/Variant.h"

#include <cstring>
#include <new>

void VariantInit(VARIANT* v)
{
    if (!v)
        return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v)
{
    if (!v)
        return E_POINTER;
    if (!(v->vt & VT_BYREF)) {
        switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (v->punkVal)
                v->punkVal->Release();
            break;
        default:
            break;
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src)
{
    if (!dest || !src)
        return E_POINTER;
    if (dest == src)
        return S_OK;
    // The duplicate is finished before dest is cleared: a failed string allocation leaves dest as
    // it was, and an interface held by both sides gains its new reference before dest drops the
    // old one.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt == VT_BSTR && src->bstrVal) {
            copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
            src->punkVal->AddRef();
        }
    }
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

Variant::Variant(const char16_t* text)
{
    VariantInit(&v_);
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(text);
    if (text && !v_.bstrVal) {
        v_.vt = VT_EMPTY;
        throw std::bad_alloc();
    }
}
