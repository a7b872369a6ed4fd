// The system's one exception type: it carries an HRESULT from deep helpers
// and constructors to the boundary of a COM method, where ComBoundary turns
// it back into that HRESULT.
#pragma once

#include "platform/com/Guard.h"
#include "platform/com/Hresult.h"

#include <exception>
#include <new>

class CXDException : public std::exception {
public:
    explicit CXDException(HRESULT hr) noexcept : hr_(hr) {}
    HRESULT Hr() const noexcept { return hr_; }
    const char* what() const noexcept override { return "CXDException"; }

private:
    HRESULT hr_;
};

// Raises a failing HRESULT; passes successes (S_FALSE included) through.
inline HRESULT ThrowIfFailed(HRESULT hr)
{
    if (FAILED(hr))
        throw CXDException(hr);
    return hr;
}

// The boundary guard of the filter: runs f (which returns an HRESULT) and
// turns what it throws into a status: a CXDException its HRESULT, the rest
// as GuardHresult does (out of memory E_OUTOFMEMORY, anything else E_FAIL).
template <class F>
HRESULT ComBoundary(F&& f) noexcept
{
    return GuardHresult([&]() -> HRESULT {
        try {
            return f();
        } catch (const CXDException& e) {
            return e.Hr();
        }
    });
}
