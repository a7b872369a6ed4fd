/*
 * Puts a part's name and the reason for its refusal on the calling thread's COM error object, or
 * clears that object. Failures on the way are swallowed.
 */
#include "xps/filter/ErrorReport.h"

#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"

#include <string>

void ReportPartRefusal(std::u16string_view part, std::u16string_view reason) noexcept
{
    try {
        ComPtr<ICreateErrorInfo> made;
        if (FAILED(CreateErrorInfo(made.Put())) || !made)
            return;
        // The views need not end in a null character; the copies do, as c_str() requires.
        const std::u16string source(part), description(reason);
        made->SetSource(source.c_str());
        made->SetDescription(description.c_str());
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(QueryInterfaceAs(made.Get(), info.Put())))
            SetErrorInfo(0, info.Get());
    } catch (...) {
        // Without memory for the words the HRESULT still tells the failure.
    }
}

void ClearPartRefusal() noexcept { SetErrorInfo(0, nullptr); }
