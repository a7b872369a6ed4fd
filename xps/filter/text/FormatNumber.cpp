#include "xps/filter/text/FormatNumber.h"

#include "platform/com/Hresult.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"

void FormatNumber(double x, BSTR* out)
{
    if (!out)
        throw CXDException(E_POINTER);
    // The precision is a setting of the format, so the format is built first.
    HeapString format;
    format.AssignFormat(u"%%.%uf", 6u);
    HeapString text;
    text.AssignFormat(format.Data(), x);
    BSTR copy = SysAllocString(text.Data());
    if (!copy)
        throw CXDException(E_OUTOFMEMORY);
    SysFreeString(*out);
    *out = copy;
}
