// Ticket text through the ticket merger, for the tools that merge tickets
// held as bytes. The calling thread needs an apartment.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"

#include <cstdint>
#include <string>

namespace xpswm::tools {

// A memory stream holding text, positioned at its start. Throws
// CXDException (a failed stream, text of 4 GiB or more).
ComPtr<IStream> MemoryStreamOf(const std::string& text);

// base with delta merged at scope (0 page, 1 document, 2 job) into merged.
// The merger's result; on a failure errorText holds its report when it gave
// one, and merged is left as it was.
HRESULT MergeTicketBytes(const std::string& base, const std::string& delta, std::int32_t scope, std::string& merged,
                         Bstr& errorText) noexcept;

} // namespace xpswm::tools
