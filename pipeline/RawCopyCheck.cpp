#include "pipeline/RawCopyCheck.h"

#include <new>
#include <vector>

namespace pipeline {

RawCopyCheck::RawCopyCheck(const ZipArchive& archive) : archive_(archive) {}

RawCopyCheck::~RawCopyCheck()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void RawCopyCheck::RaiseFault()
{
    if (fault_)
        throw *fault_;
}

void RawCopyCheck::Submit(const ZipEntry& entry)
{
    {
        std::lock_guard lock(mutex_);
        RaiseFault();
        queue_.push_back(&entry);
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

void RawCopyCheck::Finish()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return fault_ || (queue_.empty() && !busy_); });
    RaiseFault();
}

void RawCopyCheck::Run()
{
    std::vector<unsigned char> buffer(256 * 1024);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        const ZipEntry* entry = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::optional<PipelineError> fault;
        try {
            ZipEntryReader reader(archive_, *entry);
            while (reader.Read(buffer.data(), buffer.size()) > 0) {
            }
        } catch (const PipelineError& e) {
            fault = e;
        } catch (const std::bad_alloc&) {
            fault = PipelineError(E_OUTOFMEMORY, FailureKind::Io, "/" + entry->name, "out of memory");
        }
        lock.lock();
        busy_ = false;
        if (fault && !fault_) {
            fault_ = std::move(fault);
            queue_.clear();
        }
        if (queue_.empty() || fault_)
            idle_.notify_all();
    }
}

} // namespace pipeline
