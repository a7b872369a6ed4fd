// xps-watermark --explain: what each page of a job gets, in words. The job
// runs through the pipeline with a filter of its own that reads the tickets
// the way the watermark filter does (the default ticket, then the job,
// document and page deltas merged in turn) and watermarks nothing.
#pragma once

#include "platform/com/ComPtr.h"
#include "xps/filter/PrintPipeline.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xpswm::cli {

struct PageVerdict {
    std::uint64_t page = 0; // across the job, 1-based
    std::string words;      // "watermark: ..." or "no watermark: <why>"
};

struct DocumentVerdicts {
    std::string name; // the fixed document's part name
    std::vector<PageVerdict> pages;
};

// The filter; it fills *out (borrowed, must outlive the job) as parts pass.
ComPtr<IPrintPipelineFilter> MakeExplainFilter(std::vector<DocumentVerdicts>* out);

// Per document, one line per run of pages with the same words.
std::string FormatExplanation(const std::vector<DocumentVerdicts>& documents);

} // namespace xpswm::cli
