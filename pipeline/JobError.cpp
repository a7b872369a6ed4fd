/*
 * Turns failures into an HRESULT and a line of text: ErrnoHr maps an errno value, ThrowSystemError
 * wraps that in a PipelineError, and Message formats the record it carries.
 */
#include "pipeline/JobError.h"

#include <cerrno>
#include <cstring>

namespace pipeline {

std::string JobFailure::Message() const
{
    std::string m = part.empty() ? std::string("job") : part;
    m += ": ";
    m += HresultName(hr);
    if (!reason.empty()) {
        m += ": ";
        m += reason;
    }
    return m;
}

HRESULT ErrnoHr(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return STG_E_MEDIUMFULL;
    case EACCES:
    case EPERM:
    case EROFS:
        return E_ACCESSDENIED;
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOMEM:
        return E_OUTOFMEMORY;
    // An errno not listed, EIO for example, becomes a write fault even when the failed call was
    // not a write.
    default:
        return STG_E_WRITEFAULT;
    }
}

void ThrowSystemError(int err, std::string file, const std::string& doing)
{
    throw PipelineError(ErrnoHr(err), FailureKind::Io, std::move(file),
                        std::string(std::strerror(err)) + " while " + doing, err);
}

} // namespace pipeline
