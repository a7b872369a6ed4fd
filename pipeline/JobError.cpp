#include "pipeline/JobError.h"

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

} // namespace pipeline
