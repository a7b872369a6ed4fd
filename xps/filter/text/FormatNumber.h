// Numbers in generated markup: fixed point with six decimals and a full stop.
#pragma once

#include "platform/com/Bstr.h"

// Writes x as "%.6f" (12.5 -> "12.500000", -0.25 -> "-0.250000"; no zeros
// trimmed) into *out. *out must hold null or a BSTR, which is freed and
// replaced. Raises CXDException: E_POINTER for a null out, E_OUTOFMEMORY;
// *out is unchanged on failure.
void FormatNumber(double x, BSTR* out);
