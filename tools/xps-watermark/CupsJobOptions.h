// The watermark options of a print-server job, read the way the server's own
// filters read theirs: the options argument with cupsParseOptions, over the
// defaults of the queue's PPD (the PPD environment variable), marked with
// ppdMarkDefaults and then the job's options with cupsMarkOptions.
//
// A job's option wins over the queue's default. The PPD's defaults count only
// while the text is set, by the job or the queue; the queue's "none" text thus
// leaves the job's own print tickets to decide, while a job's
// watermark-text=none turns the watermark off. A PPD colour gives way to a
// job's watermark-density.
#pragma once

#include "tools/xps-watermark/CliOptions.h"

#include <string>
#include <vector>

namespace xpswm::cli {

// The watermark- options of the job in out, named as the filter form names
// them. ppdPath may be null or empty (no queue PPD). False with the reason
// when the PPD cannot be read.
bool ReadCupsJobOptions(const std::string& options, const char* ppdPath, std::vector<JobOption>& out,
                        std::string& error);

} // namespace xpswm::cli
