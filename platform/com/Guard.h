// The boundary where C++ failures become HRESULTs: COM methods and entry
// points never let an exception out.
#pragma once

#include "platform/com/Hresult.h"

#include <new>

// Runs f (which returns an HRESULT) and turns what it throws into a status:
// out of memory is E_OUTOFMEMORY, anything else E_FAIL. Layers with an
// exception type of their own catch it inside f (ComBoundary does).
template <class F>
HRESULT GuardHresult(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
