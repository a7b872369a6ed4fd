// What the pipeline changes in a job on the tool's behalf before the filter
// sees it: the watermark this filter stamped in an earlier run taken off the
// pages, and part tickets replaced or taken away (JobSettings::adjustTicket).
//
// The earlier watermark is recognised by what the filter writes and nothing
// else: a resource dictionary part named "/QXWatermark_RD_....xml" whose only
// child is a VisualBrush keyed "QXdmWatermarkKey", the GUID-named ".odttf"
// fonts its Glyphs use, and on a page a Canvas child of FixedPage holding
// only a Canvas.Resources that points to such a dictionary and paths filled
// with "{StaticResource QXdmWatermarkKey}". Anything else (another filter's
// watermark, a dictionary of the same key under another name) is page
// content and stays as it is.
#pragma once

#include "pipeline/Job.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pipeline {

class PartCore;
struct JobContext;

// Fills job.ownWatermarkParts from the input package (settings permitting).
void FindOwnWatermarkParts(JobContext& job);

// Page markup without the page elements of the earlier watermark;
// isOwnDictionary tells a resolved part name's key of such a dictionary.
// Nothing when there is none, or when the markup is not plain enough to be
// cut safely (the filter then reads it as it is).
std::optional<std::string> StripOwnWatermarkMarkup(std::string_view markup, const std::string& pageName,
                                                   const std::function<bool(const std::string& key)>& isOwnDictionary);

// A page about to be handed to the filter: its markup without the earlier
// watermark (page.source), and without its relationships to the earlier
// watermark's parts that its remaining markup no longer names.
void TakeOffOwnWatermark(PartCore& page);

// Applies JobSettings::adjustTicket to the ticket of a sequence, document or
// page about to be handed to the filter.
void AdjustTicket(PartCore& part, const TicketSite& site);

} // namespace pipeline
