// Names for the resource parts the filter adds to a job, unique within the
// process: base name, part-kind code, calendar seconds, tick count and a
// process-wide counter.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"

// Part-kind indices for MakeUniquePartName.
enum PartKind : int {
    PartKindFixedDocument = 0,      // "FD"
    PartKindFixedPage = 1,          // "FP"
    PartKindPrintTicket = 2,        // "PT"
    PartKindResourceDictionary = 3, // "RD"
    PartKindGlyphs = 4,             // "GP"
};

// "QX<base>_<code>_<seconds>_<ticks>_<n>.xml", n from a counter shared by
// every filter in the process (starting at 1, increased after each name in
// one atomic step). E_POINTER for a null out (otherwise the out is set to
// null first); E_INVALIDARG for a kind outside 0..4; E_OUTOFMEMORY when the
// name cannot be copied (the counter is then not increased).
HRESULT MakeUniquePartName(BSTR baseName, int kind, BSTR* name);

// The same with the clock readings given (seconds since 1970 as a 64-bit
// value, milliseconds since start-up), so the format can be checked.
HRESULT MakeUniquePartNameAt(BSTR baseName, int kind, long long seconds, DWORD ticks, BSTR* name);
