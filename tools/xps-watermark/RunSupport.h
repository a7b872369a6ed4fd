// What the tool shows around a job: the progress line and the summary.
#pragma once

#include "pipeline/Job.h"

#include <cstdint>
#include <string>

namespace xpswm::cli {

// "pages 12/40" on standard error, redrawn in place; silent when disabled.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() { Clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Update(std::uint64_t done, std::uint64_t total);
    void Clear();

private:
    bool enabled_;
    bool shown_ = false;
};

// "OUT: 3 pages, 3 watermarked, 1 font part, 1 dictionary part, 4 threads, 0.12 s"
// (the worker threads the job ran with: the default depends on the load)
std::string Summary(const std::string& output, const pipeline::JobResult& result, double seconds);

} // namespace xpswm::cli
