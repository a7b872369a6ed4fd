// The page work queue: work on several threads, finishes on the submitting
// thread in submission order, the window bounded, the first failure and a
// cancellation stopping what comes after.
#include "xps/filter/PageWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Later items finish their work first: a queue that finished in the order
// work completed would show it.
void Stagger(int i, int n) { std::this_thread::sleep_for(std::chrono::microseconds(200 * (n - i % n))); }

TEST(PageWorkQueue, FinishesInOrderOnTheSubmittingThreadWithTheWindowBounded)
{
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        PageWorkQueue queue(threads, 2 * threads);
        EXPECT_EQ(queue.Threads(), threads);
        const std::thread::id self = std::this_thread::get_id();
        std::vector<int> finished;
        std::atomic<int> running{0}, most{0};
        constexpr int kItems = 40;
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(queue.Submit(
                          [&, i] {
                              const int now = ++running;
                              for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                              }
                              Stagger(i, 8);
                              --running;
                              return i % 3 == 0 ? S_FALSE : S_OK;
                          },
                          [&, i](HRESULT r) {
                              EXPECT_EQ(std::this_thread::get_id(), self);
                              EXPECT_EQ(r, i % 3 == 0 ? S_FALSE : S_OK);
                              finished.push_back(i);
                              return S_OK;
                          }),
                      S_OK);
            EXPECT_LE(queue.InFlight(), 2 * threads);
        }
        EXPECT_EQ(queue.Drain(), S_OK);
        ASSERT_EQ(finished.size(), static_cast<std::size_t>(kItems));
        for (int i = 0; i < kItems; ++i)
            EXPECT_EQ(finished[i], i);
        EXPECT_LE(most.load(), static_cast<int>(threads));
    }
}

// A page fails while the pages after it are in flight: the pages before it
// are finished, none after it, and the queue reports that failure.
TEST(PageWorkQueue, AFailureStopsEveryFinishAfterIt)
{
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        PageWorkQueue queue(threads, 2 * threads);
        std::vector<int> finished;
        constexpr int kFailing = 5;
        HRESULT last = S_OK;
        for (int i = 0; i < 20 && SUCCEEDED(last); ++i) {
            last = queue.Submit([i] { return Stagger(i, 4), i == kFailing ? E_INVALIDARG : S_OK; },
                                [&, i](HRESULT r) {
                                    finished.push_back(i);
                                    return r;
                                });
        }
        const HRESULT drained = queue.Drain();
        EXPECT_EQ(drained, E_INVALIDARG);
        EXPECT_TRUE(last == S_OK || last == E_INVALIDARG);
        EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        // Nothing runs any more.
        bool ran = false;
        EXPECT_EQ(queue.Submit([&] { return ran = true, S_OK; }, [](HRESULT r) { return r; }), E_INVALIDARG);
        EXPECT_FALSE(ran);
    }
}

// Cancelled mid-job: work not started is skipped, no finish runs after the
// cancellation, and the queue can be destroyed at once.
TEST(PageWorkQueue, CancelMidJobSkipsWhatHasNotStarted)
{
    PageWorkQueue queue(2, 16);
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    int finishes = 0;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(queue.Submit(
                      [&] {
                          ++started;
                          while (!release)
                              std::this_thread::yield();
                          return S_OK;
                      },
                      [&](HRESULT) { return ++finishes, S_OK; }),
                  S_OK);
    }
    while (started < 2)
        std::this_thread::yield();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    queue.Cancel();
    releaser.join();
    EXPECT_EQ(finishes, 0);
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(queue.InFlight(), 0u);
    EXPECT_EQ(queue.Submit([] { return S_OK; }, [&](HRESULT) { return ++finishes, S_OK; }), S_OK);
    EXPECT_EQ(queue.Drain(), S_OK);
    EXPECT_EQ(finishes, 0);
}

} // namespace
