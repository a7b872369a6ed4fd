/*
 * Turns failures into one ToolError, its printed line and its exit status. Pipeline results are
 * converted by FromJobResult or FromJobFailure, while tool code raises its own through Fail.
 * Message and ExitStatus then read the same record, so the wording has no effect on the status.
 */
#include "tools/common/ToolError.h"

#include "pipeline/Job.h"
#include "xps/filter/ticket/TicketNamespaces.h"

namespace xpswm::tools {

int ExitStatus(Cause cause)
{
    // 130 and 141 follow the shell's 128 plus signal number, for SIGINT (2) and SIGPIPE (13).
    switch (cause) {
    case Cause::Usage:
        return 1;
    case Cause::BadInput:
        return 2;
    case Cause::Failed:
        return 3;
    case Cause::Cancelled:
        return 130;
    case Cause::OutputClosed:
        return 141;
    }
    return 3;
}

std::string HresultSuffix(HRESULT hr)
{
    // HresultName gives "NAME (0x...)" or "0x..."; it knows the platform's
    // codes, not the print ticket's.
    std::string name = HresultName(hr);
    if (hr == E_PRINTTICKET_FORMAT)
        name = "E_PRINTTICKET_FORMAT (0x80040003)";
    else if (hr == E_DELTA_PRINTTICKET_FORMAT)
        name = "E_DELTA_PRINTTICKET_FORMAT (0x80040005)";
    // Drops the inner brackets: in "E_FAIL (0x80004005)" open is 6, the code is the 19 - 6 - 3 =
    // 10 characters from index 8, and the result is "(E_FAIL 0x80004005)". A bare code has no " ("
    // and stays whole.
    if (const std::size_t open = name.find(" ("); open != std::string::npos && name.back() == ')')
        name = name.substr(0, open) + " " + name.substr(open + 2, name.size() - open - 3);
    return "(" + name + ")";
}

std::string ToolError::Message() const
{
    std::string m = subject.empty() ? words : subject + ": " + words;
    if (FAILED(hr))
        m += " " + HresultSuffix(hr);
    return m;
}

void Fail(Cause cause, std::string subject, std::string words, HRESULT hr)
{
    throw ToolFailure(ToolError{cause, std::move(subject), std::move(words), hr});
}

ToolError FromJobFailure(const pipeline::JobFailure& f, const std::string& inputLabel)
{
    ToolError e;
    e.cause = f.kind == pipeline::FailureKind::BadInput ? Cause::BadInput : Cause::Failed;
    e.subject = f.part == "package" ? inputLabel : f.part;
    e.words = f.reason.empty() ? "failed" : f.reason;
    e.hr = f.hr;
    return e;
}

ToolError FromJobResult(const pipeline::JobResult& r, const std::string& inputLabel)
{
    // The failure gives subject, words and code, and a first cause from its kind. The outcome then
    // overrides that cause where it is one of the three tested below; a cancelled job that carries
    // ERROR_BROKEN_PIPE counts as closed output.
    ToolError e = FromJobFailure(r.failure, inputLabel);
    if (r.outcome == pipeline::JobOutcome::BadInput)
        e.cause = Cause::BadInput;
    else if (r.outcome == pipeline::JobOutcome::Deleted)
        e.cause = Cause::Failed;
    else if (r.outcome == pipeline::JobOutcome::Cancelled)
        e.cause = r.failure.hr == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) ? Cause::OutputClosed : Cause::Cancelled;
    return e;
}

} // namespace xpswm::tools
