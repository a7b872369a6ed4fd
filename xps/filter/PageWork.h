// Page work of one job on a bounded pool of worker threads, finished in the
// order it was handed in.
//
// Each item has two steps: its work, which runs on a worker (a page's parse
// and rewrite), and its finish, which runs later on the thread that submits
// (sending the page on), strictly in submission order and with the work's
// result. At most depth items are in flight: Submit first finishes the
// oldest ones while the window is full, so memory is bounded by the depth,
// not by the job. With one thread no worker is started and Submit runs both
// steps at once: the sequential path.
//
// The first failed finish fails the queue: the items after it are still
// waited for but never finished, and Submit and Drain return that failure
// from then on. Cancel skips the work not yet started. Submit, Drain and
// Cancel belong to one thread (the part loop's); only the work steps run
// elsewhere.
#pragma once

#include "platform/com/Hresult.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PageWorkQueue {
public:
    using Work = std::function<HRESULT()>;
    using Finish = std::function<HRESULT(HRESULT workResult)>;

    // threads 0 is taken as 1. depth (at least threads) bounds the items in
    // flight.
    PageWorkQueue(unsigned threads, std::size_t depth);
    // Cancels and waits for the workers.
    ~PageWorkQueue();
    PageWorkQueue(const PageWorkQueue&) = delete;
    PageWorkQueue& operator=(const PageWorkQueue&) = delete;

    // Hands an item in; returns the first failure of a finish (this item's
    // own with one thread), else S_OK. A failed or cancelled queue runs
    // nothing more. E_OUTOFMEMORY when the item cannot be held.
    HRESULT Submit(Work work, Finish finish) noexcept;
    // Finishes every item in flight, in order; the queue's failure or S_OK.
    HRESULT Drain() noexcept;
    // Drops what has not started, waits for what runs; no finish runs after.
    void Cancel() noexcept;

    unsigned Threads() const noexcept { return threads_; }
    // True once Cancel has been called: nothing handed in runs any more.
    bool Cancelled() const noexcept { return cancelled_; }
    std::size_t InFlight() const noexcept { return items_.size(); }

private:
    struct Item {
        Work work;
        Finish finish;
        HRESULT result = S_OK;
        bool done = false;
    };
    // Waits for the oldest item's work and runs its finish.
    HRESULT FinishOldest() noexcept;
    void WorkerLoop() noexcept;

    unsigned threads_;
    std::size_t depth_;
    std::deque<std::shared_ptr<Item>> items_; // in flight, oldest first (this thread's)
    HRESULT failure_ = S_OK;
    bool cancelled_ = false;

    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable workDone_;
    // Not started yet (shared with the workers); each is also in items_,
    // which keeps it alive, so that an item is only ever destroyed here.
    std::deque<Item*> pending_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
