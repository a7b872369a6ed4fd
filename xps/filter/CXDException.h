// The system's one exception type: it carries an HRESULT from deep helpers
// and constructors to the boundary of a COM method, where ComBoundary turns
// it back into that HRESULT.
#pragma once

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

// The one boundary guard: runs f (which returns an HRESULT) and turns what
// it throws into a status. Out of memory stays E_OUTOFMEMORY; any other
// standard-library failure is E_FAIL.
template <class F>
HRESULT ComBoundary(F&& f) noexcept
{
    try {
        return f();
    } catch (const CXDException& e) {
        return e.Hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
