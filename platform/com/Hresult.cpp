/*
 * Gives status codes a readable form for messages and holds each thread's last Win32 error.
 * HresultName formats the value first, then looks for a name in a fixed table and falls back to
 * the bare value.
 */
#include "platform/com/Hresult.h"

#include <cstdio>

namespace {

struct NamedCode {
    HRESULT hr;
    const char* name;
};

// Searched from the top, and the first match wins. Win32 errors are stored in their HRESULT form,
// so file-not-found prints as "ERROR_FILE_NOT_FOUND (0x80070002)". Some Win32 codes share a value
// with a COM code and appear under the COM name: ERROR_INVALID_PARAMETER (87) wraps to 0x80070057,
// which is E_INVALIDARG.
constexpr NamedCode kNames[] = {
    {S_OK, "S_OK"},
    {S_FALSE, "S_FALSE"},
    {E_NOTIMPL, "E_NOTIMPL"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_POINTER, "E_POINTER"},
    {E_ABORT, "E_ABORT"},
    {E_FAIL, "E_FAIL"},
    {E_UNEXPECTED, "E_UNEXPECTED"},
    {E_PENDING, "E_PENDING"},
    {E_ACCESSDENIED, "E_ACCESSDENIED"},
    {E_HANDLE, "E_HANDLE"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
    {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE"},
    {STG_E_INVALIDFUNCTION, "STG_E_INVALIDFUNCTION"},
    {STG_E_MEDIUMFULL, "STG_E_MEDIUMFULL"},
    {STG_E_READFAULT, "STG_E_READFAULT"},
    {STG_E_WRITEFAULT, "STG_E_WRITEFAULT"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "ERROR_FILE_NOT_FOUND"},
    {HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), "ERROR_NOT_SUPPORTED"},
    {HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED), "ERROR_PRINT_CANCELLED"},
    {HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE), "ERROR_BROKEN_PIPE"},
    {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "ERROR_INSUFFICIENT_BUFFER"},
    {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "ERROR_NOT_FOUND"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "ERROR_INVALID_DATA"},
    {HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), "ERROR_FILE_TOO_LARGE"},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "ERROR_DISK_FULL"},
    {HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), "ERROR_BAD_FORMAT"},
};

thread_local DWORD tLastError = 0;

} // namespace

std::string HresultName(HRESULT hr)
{
    char value[16];
    // %X takes an unsigned argument; the ten characters and the null fit the buffer.
    std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(hr));
    for (const auto& n : kNames) {
        if (n.hr == hr)
            return std::string(n.name) + " (" + value + ")";
    }
    return value;
}

// Reading does not reset the value; it stays until the same thread sets another.
DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD error) { tLastError = error; }
