// What the tool needs around a job: ticket files, the progress line and the
// summary.
#pragma once

#include "pipeline/Job.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace xpswm::cli {

// Reads a ticket file of at most maxBytes; false with the reason.
bool ReadTicketFile(const std::string& path, std::string& text, std::string& error,
                    std::size_t maxBytes = std::size_t{16} << 20);

// False with the reason when path cannot be opened for reading or is a
// directory.
bool CheckReadableFile(const std::string& path, std::string& error);

// True when both name one existing file ("-" never does).
bool SameFile(const std::string& a, const std::string& b);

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

// "OUT: 3 pages, 3 watermarked, 1 font part, 1 dictionary part, 0.12 s"
std::string Summary(const std::string& output, const pipeline::JobResult& result, double seconds);

} // namespace xpswm::cli
