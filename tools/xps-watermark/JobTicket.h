// The print tickets the tool hands to the pipeline: the device's built-in
// default ticket, the job-level delta made from the convenience options, and
// the merge of a delta into a job's own sequence ticket.
//
// The delta is built as a DOM (platform/xml) and serialised by it, so option
// values travel as text nodes and can never change the ticket's structure.
// Every operation here needs a COM apartment on the calling thread.
#pragma once

#include "tools/xps-watermark/CliOptions.h"

#include <optional>
#include <string>

namespace xpswm::cli {

// The device default ticket with the build's private namespaces filled in.
const std::string& BuiltInDefaultTicket();

// The job-level delta naming the watermark feature (switched ON) and every
// option the request sets; for a request that turns it off, the feature OFF
// alone. UTF-8 with an XML declaration. Raises tools::ToolFailure (Failed)
// when the XML engine fails.
std::string BuildJobTicketDelta(const WatermarkRequest& request);

// Loads text as a print ticket; raises tools::ToolFailure (BadInput, naming
// `what`) with the parse error's reason ("line 3, column 7: ...") when it is
// not well-formed XML with a root.
void CheckTicketText(const std::string& text, const std::string& what);

// Merges delta into base at job scope and returns the merged ticket. Throws
// pipeline::PipelineError (bad input, part `what`) when base or delta does
// not load or the merge fails.
std::string MergeTicketsAtJobScope(const std::string& base, const std::string& delta, const std::string& what);

// The same at scope (0 page, 1 document, 2 job).
std::string MergeTicketsAtScope(const std::string& base, const std::string& delta, int scope, const std::string& what);

// A delta that switches the watermark feature OFF and names nothing else.
// Throws CXDException when the XML engine fails.
const std::string& WatermarkOffDelta();

// What JobSettings::mergeJobTicket does: no existing sequence ticket gives
// the delta itself; otherwise the delta is merged into it at job scope.
std::string MergeIntoSequenceTicket(const std::string* existingSequenceTicket, const std::string& delta);

// The ticket without this filter's keywords: the feature PageQXdmWatermark
// with everything in it, and the parameters named PageQXdmWatermark... (in
// the device's Devmode namespace, whatever its prefix). Nothing when the
// ticket names none of them, an empty string when nothing else is left.
// Throws pipeline::PipelineError (bad input, part `what`) when it does not load.
std::optional<std::string> WithoutWatermarkKeywords(const std::string& ticket, const std::string& what);

} // namespace xpswm::cli
