/*
 * Runs page work on worker threads and its finish on the submitting thread. Submit puts an item in
 * items_ and a raw pointer to it in pending_; a worker takes the pointer, runs the work outside
 * the lock and sets done; FinishOldest waits for done and runs the finish. mutex_ guards pending_,
 * stopping_ and the items' result and done, while items_, failure_ and cancelled_ stay with the
 * submitting thread and take no lock.
 */
#include "xps/filter/PageWork.h"

#include "platform/com/Apartment.h"

#include <algorithm>
#include <new>
#include <system_error>

// The depth is raised to the thread count, so 4 threads with depth 2 give a window of 4. threads_
// is declared before depth_ and so is already set when depth_ reads it.
PageWorkQueue::PageWorkQueue(unsigned threads, std::size_t depth)
    : threads_(std::max(threads, 1u)), depth_(std::max<std::size_t>(depth, threads_))
{
    if (threads_ == 1)
        return;
    try {
        workers_.reserve(threads_);
        for (unsigned i = 0; i < threads_; ++i)
            workers_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::exception&) {
        // Fewer threads than asked (none at all: the sequential path).
    }
    threads_ = workers_.empty() ? 1u : static_cast<unsigned>(workers_.size());
}

PageWorkQueue::~PageWorkQueue()
{
    Cancel();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that a worker between testing the condition and going to sleep
        // cannot miss the wake-up.
        stopping_ = true;
    }
    workReady_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void PageWorkQueue::WorkerLoop() noexcept
{
    // Work creates COM objects (the SAX reader), as the part loop does.
    const ApartmentScope apartment(COINIT_MULTITHREADED);
    for (;;) {
        Item* item = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            workReady_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (pending_.empty())
                break;
            item = pending_.front();
            pending_.pop_front();
        }
        HRESULT result = E_FAIL;
        try {
            result = item->work();
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        } catch (...) {
            result = E_FAIL;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item->result = result;
            // The worker's last use of the item: once done is seen, the submitting thread may
            // destroy it.
            item->done = true;
        }
        workDone_.notify_all();
    }
}

HRESULT PageWorkQueue::FinishOldest() noexcept
{
    std::shared_ptr<Item> item = std::move(items_.front());
    items_.pop_front();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        workDone_.wait(lock, [&] { return item->done; });
    }
    if (FAILED(failure_) || cancelled_)
        return failure_;
    HRESULT hr = E_FAIL;
    try {
        hr = item->finish(item->result);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr))
        failure_ = hr;
    return failure_;
}

HRESULT PageWorkQueue::Submit(Work work, Finish finish) noexcept
{
    if (FAILED(failure_))
        return failure_;
    if (cancelled_)
        return S_OK;
    if (workers_.empty()) {
        HRESULT result = E_FAIL;
        try {
            result = work();
            result = finish(result);
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        } catch (...) {
            result = E_FAIL;
        }
        if (FAILED(result))
            failure_ = result;
        return failure_;
    }
    while (items_.size() >= depth_) {
        if (FAILED(FinishOldest()))
            return failure_;
    }
    try {
        auto item = std::make_shared<Item>();
        item->work = std::move(work);
        item->finish = std::move(finish);
        items_.push_back(item);
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(item.get());
        } catch (...) {
            // An item left in items_ but not in pending_ would never become done, and FinishOldest
            // would wait for it forever.
            items_.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    workReady_.notify_one();
    return S_OK;
}

HRESULT PageWorkQueue::Drain() noexcept
{
    while (!items_.empty())
        FinishOldest();
    return failure_;
}

void PageWorkQueue::Cancel() noexcept
{
    cancelled_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Marked done here because no worker will take them now; items already running have left
        // pending_ and are waited for below.
        for (Item* item : pending_) {
            item->result = E_ABORT;
            item->done = true;
        }
        pending_.clear();
    }
    while (!items_.empty())
        FinishOldest();
}
