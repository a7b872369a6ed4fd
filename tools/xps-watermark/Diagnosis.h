// What the tool can tell a user about the watermark it asked for, worked out
// from the tickets it handed to the job with the filter's own code: the
// settings reader names the first keyword that stops it, and the font
// service settles the face and shapes the text as a page's composer does.
// The filter reports none of this (its outcome reaches the tool only as the
// parts it sends), so the tool asks the same questions itself.
#pragma once

#include "xps/filter/filters/watermark/settings/WatermarkFields.h"

#include <cstdint>
#include <string>

namespace xpswm::cli {

struct WatermarkDiagnosis {
    bool askedFor = false;           // the merged job-level ticket switches the watermark on
    std::string badKeyword;          // the first missing or invalid keyword; empty when they read
    bool keywordMissing = false;     // badKeyword is missing rather than invalid
    std::string requestedFace;       // the font name the ticket asks for
    bool requestedInstalled = false; // a face of that name is installed
    std::string drawnFace;           // the face the text is drawn in; empty when none settles
    std::string style;               // "Regular", "Bold", ... of drawnFace
    std::uint32_t missingGlyphs = 0; // characters of the text without a glyph in drawnFace
};

// Merges delta into defaultTicket at job scope and reads the result as a
// page of the job would. Every failure is folded into the answer: a merge
// that fails leaves askedFor false (the job itself reported it). With the
// fields turned on, the text is looked at as the filter settles its face:
// with fields' values and every digit (FieldCoverage).
WatermarkDiagnosis DiagnoseWatermark(const std::string& defaultTicket, const std::string& delta,
                                     const JobFieldValues& fields = {});

} // namespace xpswm::cli
