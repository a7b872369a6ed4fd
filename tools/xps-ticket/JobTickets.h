// The print tickets of an XPS job as xps-ticket reads them: the job's own
// (the fixed document sequence's) ticket, or the effective ticket of one
// page, the job's ticket merged with its document's at document scope and
// the page's at page scope over the device's default ticket.
#pragma once

#include <cstdint>
#include <string>

namespace xpswm::tools {

// True when the file starts as a ZIP archive does.
bool LooksLikePackage(const std::string& path);

// The job ticket of the package at path (page 0), or the effective ticket
// of its page `page` (1-based, across documents in order). Raises
// ToolFailure: BadInput naming the package or part.
std::string JobTicketOf(const std::string& path, std::uint64_t page, const std::string& defaultTicket);

} // namespace xpswm::tools
