// Win32 failures as HRESULTs.
#pragma once

#include "platform/com/Hresult.h"

// The calling thread's last error: a value <= 0 (as a signed 32-bit number)
// is returned unchanged, a positive code c becomes 0x80070000 + (c & 0xFFFF).
HRESULT LastErrorAsHresult() noexcept;
