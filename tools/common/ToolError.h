// The one error type of the command-line tools. Every failure a tool reports
// travels as a ToolError: what went wrong in words, the file or part it
// concerns, the HRESULT when one explains it, and its cause. The cause alone
// decides the exit status, in ExitStatus, so the same cause ends with the
// same status whatever the path or the spelling that led to it.
#pragma once

#include "platform/com/Hresult.h"

#include <exception>
#include <string>

namespace pipeline {
struct JobFailure;
struct JobResult;
} // namespace pipeline

namespace xpswm::tools {

enum class Cause {
    Usage,        // the command line cannot be carried out as written
    BadInput,     // a package or a ticket was refused
    Failed,       // the job or the system failed
    Cancelled,    // a signal cancelled the job
    OutputClosed, // the reader of standard output went away
};

// 1, 2, 3, 130, 141.
int ExitStatus(Cause cause);

struct ToolError {
    Cause cause = Cause::Failed;
    std::string subject; // the file or part concerned; empty when none
    std::string words;   // the reason, no trailing full stop
    HRESULT hr = S_OK;   // shown after the words when it is a failure code

    // "subject: words (E_NAME 0x80000000)"
    std::string Message() const;
};

// Raised by the tools' helpers; caught once, in each tool's main.
class ToolFailure : public std::exception {
public:
    explicit ToolFailure(ToolError error) : error_(std::move(error)) {}
    const ToolError& Error() const noexcept { return error_; }
    const char* what() const noexcept override { return error_.words.c_str(); }

private:
    ToolError error_;
};

[[noreturn]] void Fail(Cause cause, std::string subject, std::string words, HRESULT hr = S_OK);

// The pipeline's report of a job that did not succeed. A failure the
// pipeline places on "package" is about the input, named by inputLabel.
ToolError FromJobResult(const pipeline::JobResult& result, const std::string& inputLabel);
ToolError FromJobFailure(const pipeline::JobFailure& failure, const std::string& inputLabel);

// "(E_NAME 0x80000000)", or "(0x80000000)" for a code without a name.
std::string HresultSuffix(HRESULT hr);

} // namespace xpswm::tools
