/*
 * Expands zip entries on background threads and compares them with their declared size and CRC.
 * Submit queues a pointer and starts another worker when the idle ones are too few; each worker
 * loops in Run and checks its entry outside the lock. The first fault is stored, empties the queue
 * and is thrown on the thread that next calls Submit or Finish. One mutex guards the queue, the
 * busy count, the fault and the stop flag. Finish has to be called to learn the outcome, because
 * the destructor drops waiting entries and raises nothing.
 */
#include "pipeline/RawCopyCheck.h"

#include "pipeline/Libdeflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>

namespace pipeline {
namespace {

// Entries up to this size are inflated whole, in one call, which is about
// twice as fast as streaming; larger ones stream through ZipEntryReader.
constexpr std::uint64_t kWhole = 16u << 20;

// Buffers that only grow: a vector resized up zeroes what it adds, which
// for entries of alternating sizes cost as much as a seventh of the check.
class Buffer {
public:
    // Growing discards the old contents and makes earlier pointers invalid. The bytes returned are
    // not initialised.
    unsigned char* Get(std::size_t n)
    {
        if (n > size_) {
            data_.reset(new unsigned char[n]);
            size_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
};

struct Scratch {
    Buffer in, out;
};

void CheckEntry(const ZipArchive& archive, const ZipEntry& e, Scratch& scratch)
{
    // The streamed bytes are thrown away; the loop reads to the end only so that the reader can
    // raise its faults.
    if (e.compressedSize == 0 || e.size > kWhole || e.compressedSize > kWhole) {
        ZipEntryReader reader(archive, e);
        constexpr std::size_t kPiece = 256 * 1024;
        unsigned char* out = scratch.out.Get(kPiece);
        while (reader.Read(out, kPiece) > 0) {
        }
        return;
    }
    const std::size_t inSize = static_cast<std::size_t>(e.compressedSize);
    unsigned char* in = scratch.in.Get(inSize);
    if (archive.Bytes().ReadAt(e.dataOffset, in, inSize) != inSize)
        ZipArchive::ThrowDataFault(e, "data ends early");
    const unsigned char* data = in;
    if (e.method == ZipArchive::kDeflated) {
        // With 100 bytes declared the buffer holds 101: a stream of 101 succeeds with got at 101,
        // a longer one runs out of space, and both are refused. A shorter one also succeeds, so
        // got is compared again below.
        const std::size_t outSize = static_cast<std::size_t>(e.size) + 1; // one more shows a longer stream
        unsigned char* out = scratch.out.Get(outSize);
        std::size_t got = 0;
        const libdeflate_result rc =
            libdeflate_deflate_decompress(ThreadDecompressor(), in, inSize, out, outSize, &got);
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE || (rc == LIBDEFLATE_SUCCESS && got > e.size))
            ZipArchive::ThrowDataFault(e, "expands to more than the " + GroupedNumber(e.size) + " bytes declared");
        if (rc != LIBDEFLATE_SUCCESS)
            ZipArchive::ThrowDataFault(e, "damaged compressed data");
        if (got != e.size)
            ZipArchive::ThrowDataFault(e, "expands to " + GroupedNumber(got) + " bytes, " + GroupedNumber(e.size) +
                                              " declared");
        data = out;
    }
    if (libdeflate_crc32(0, data, static_cast<std::size_t>(e.size)) != e.crc)
        ZipArchive::ThrowDataFault(e, "data does not match its CRC");
}

} // namespace

// Half the hardware threads, held between 1 and 4: 6 gives 3, 16 gives 4, and 0, meaning unknown,
// gives 1.
RawCopyCheck::RawCopyCheck(const ZipArchive& archive)
    : archive_(archive), maxThreads_(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4))
{
}

// A worker in the middle of an entry finishes it before it sees stop_, so joining can take that
// long. The lock is released first because the workers need it to leave.
RawCopyCheck::~RawCopyCheck()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

// Call with mutex_ held. The fault stays stored, so later calls raise it again.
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
        // With two threads, one of them busy, a second waiting entry exceeds the single idle
        // thread and starts a third.
        queue_.push_back(&entry);
        // More entries waiting than idle threads to take them.
        if (threads_.size() < maxThreads_ && queue_.size() > threads_.size() - busy_)
            threads_.emplace_back([this] { Run(); });
    }
    wake_.notify_one();
}

void RawCopyCheck::Finish()
{
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, as the last entries may still be being checked.
    idle_.wait(lock, [&] { return fault_ || (queue_.empty() && busy_ == 0); });
    RaiseFault();
}

void RawCopyCheck::Run()
{
    std::unique_ptr<Scratch> scratch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        const ZipEntry* entry = queue_.front();
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        std::optional<PipelineError> fault;
        try {
            // Allocated inside the try, so that a failure becomes a stored fault; an exception
            // leaving the thread function would end the process.
            if (!scratch)
                scratch = std::make_unique<Scratch>();
            CheckEntry(archive_, *entry, *scratch);
        } catch (const PipelineError& e) {
            fault = e;
        } catch (const std::bad_alloc&) {
            fault = PipelineError(E_OUTOFMEMORY, FailureKind::Io, "/" + entry->name, "out of memory");
        }
        lock.lock();
        --busy_;
        if (fault && !fault_) {
            fault_ = std::move(fault);
            queue_.clear();
        }
        if ((queue_.empty() && busy_ == 0) || fault_)
            idle_.notify_all();
    }
}

} // namespace pipeline
