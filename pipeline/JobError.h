// A failure of the pipeline with what the user needs to see: the part it is
// about, the HRESULT and the reason in words. Package reading and writing
// raise it; the COM boundaries of the pipeline objects record it with the job
// and return its HRESULT.
#pragma once

#include "platform/com/Hresult.h"

#include <exception>
#include <string>

namespace pipeline {

// What kind of failure, so that the tool can choose its exit status.
enum class FailureKind {
    BadInput, // the package (or the default ticket) is not acceptable
    Io,       // the system failed us: temporary files, the output, memory
    Filter,   // the filter asked for the shutdown or misused the pipeline
};

struct JobFailure {
    HRESULT hr = S_OK;
    FailureKind kind = FailureKind::BadInput;
    std::string part;   // part name ("/Documents/1/FixedDocument.fdoc"), "package" or a file name
    std::string reason; // one line, no trailing full stop
    int sysError = 0;   // errno of the system call that failed, 0 when none

    bool Failed() const { return FAILED(hr); }
    // "PART: NAME (0x...): REASON"
    std::string Message() const;
};

class PipelineError : public std::exception {
public:
    PipelineError(HRESULT hr, FailureKind kind, std::string part, std::string reason, int sysError = 0)
        : failure_{hr, kind, std::move(part), std::move(reason), sysError}
    {
    }
    const JobFailure& Failure() const noexcept { return failure_; }
    HRESULT Hr() const noexcept { return failure_.hr; }
    const char* what() const noexcept override { return failure_.reason.c_str(); }

private:
    JobFailure failure_;
};

// Codes the pipeline reports for bad packages.
inline constexpr HRESULT kHrBadPackage = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);      // not a ZIP, damaged ZIP
inline constexpr HRESULT kHrBadData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);       // malformed XML, bad names
inline constexpr HRESULT kHrMissingPart = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); // a part that is not there
inline constexpr HRESULT kHrTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);    // size or ratio bounds

// The HRESULT of a failed system call's errno.
HRESULT ErrnoHr(int err);

// A failed system call as the user reads it: the file (or directory) it
// concerns, and "<errno text> while <doing>" ("No space left on device while
// writing /Documents/1/Pages/2.fpage to the output").
[[noreturn]] void ThrowSystemError(int err, std::string file, const std::string& doing);

[[noreturn]] inline void ThrowBadInput(HRESULT hr, std::string part, std::string reason)
{
    throw PipelineError(hr, FailureKind::BadInput, std::move(part), std::move(reason));
}

} // namespace pipeline
