/*
 * Turns the calling thread's last Win32 error into an HRESULT.
 */
#include "xps/filter/text/LastError.h"

HRESULT LastErrorAsHresult() noexcept { return HRESULT_FROM_WIN32(GetLastError()); }
