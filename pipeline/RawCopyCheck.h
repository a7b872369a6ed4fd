// Entries copied raw into the output are still read once, expanded and held
// to their CRC and sizes, on threads of the check's own: the part loop only
// copies, and a damaged entry fails the job before its output is committed.
#pragma once

#include "pipeline/JobError.h"
#include "pipeline/ZipArchive.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pipeline {

class RawCopyCheck {
public:
    // archive is borrowed and must outlive the check.
    explicit RawCopyCheck(const ZipArchive& archive);
    // Stops without waiting for what is queued.
    ~RawCopyCheck();
    RawCopyCheck(const RawCopyCheck&) = delete;
    RawCopyCheck& operator=(const RawCopyCheck&) = delete;

    // Queues entry (borrowed from the archive). Raises the fault of an
    // entry queued earlier as soon as one is found.
    void Submit(const ZipEntry& entry);
    // Waits until every queued entry is checked; raises the first fault.
    void Finish();

private:
    void Run();
    void RaiseFault();

    const ZipArchive& archive_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<const ZipEntry*> queue_;
    std::optional<PipelineError> fault_;
    std::size_t busy_ = 0; // threads checking an entry
    bool stop_ = false;
    // Started as the queue grows, up to a few: inflating is what a
    // pass-through job spends most of its time on.
    std::vector<std::thread> threads_;
    std::size_t maxThreads_;
};

} // namespace pipeline
