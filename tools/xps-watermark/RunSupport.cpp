/*
 * Draws the page counter on standard error and words the closing summary of a job. Update marks
 * the line as shown and Clear wipes it only then, so Clear can be called again, as the destructor
 * does, without printing anything.
 */
#include "tools/xps-watermark/RunSupport.h"

#include <cstdio>

namespace xpswm::cli {

void ProgressLine::Update(std::uint64_t done, std::uint64_t total)
{
    // A redraw per half percent is plenty for a person and cheap for big jobs.
    const std::uint64_t step = total > 200 ? total / 200 : 1;
    // With 1000 pages the step is 5, so every fifth page redraws; the last page always does,
    // whatever the step.
    if (!enabled_ || (done % step != 0 && done != total))
        return;
    std::fprintf(stderr, "\rpages %llu/%llu", static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total));
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::Clear()
{
    if (!shown_)
        return;
    // Returns to the start of the line and erases to its end, so the next message starts on an
    // empty line.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

std::string Summary(const std::string& output, const pipeline::JobResult& r, double seconds)
{
    auto count = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    // Watermarks taken off and threads are named only when their count is not zero.
    return output + ": " + count(r.pages, "page", "pages") + ", " + std::to_string(r.pagesRewritten) +
           " watermarked, " + count(r.fontParts, "font part", "font parts") + ", " +
           count(r.dictionaryParts, "dictionary part", "dictionary parts") + ", " +
           (r.pagesTakenOff ? count(r.pagesTakenOff, "earlier watermark", "earlier watermarks") + " taken off, "
                            : std::string()) +
           (r.workerThreads ? count(r.workerThreads, "thread", "threads") + ", " : std::string()) + time;
}

} // namespace xpswm::cli
