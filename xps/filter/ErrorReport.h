// Words for a failure the filter reports as an HRESULT. When a part of the
// job is refused (a print ticket that breaks a merge rule or does not load),
// the failing call leaves the part's name and the reason on the thread's
// error object (platform/com/ErrorInfo.h), where the pipeline finds them
// once StartOperation has returned. HRESULTs stay the results; a failure
// that is passed over (a page sent on unchanged) clears the words again, so
// that they always explain the failure that ended the job.
#pragma once

#include "platform/com/Types.h"

#include <string_view>

// Leaves (part, reason) on the thread's error object; never fails the caller.
void ReportPartRefusal(std::u16string_view part, std::u16string_view reason) noexcept;
// Forgets what was left.
void ClearPartRefusal() noexcept;
