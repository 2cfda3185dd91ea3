/*
 * Runs parallel_for over many sizes, with a throwing body, and from several threads at once with
 * nested calls. Bodies receive half-open index ranges and may run concurrently, so results are
 * gathered in atomics and checked after parallel_for returns, which it must not do before all the
 * work is done.
 */
#include "core/base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace morvalen {
namespace {

TEST(ThreadPool, EveryIndexRunsExactlyOnceForAnySizeAndGrain) {
    for (std::size_t threads : {1, 2, 5}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (std::size_t n : {0, 1, 7, 1000}) {
            // A grain of 0 must still make progress, and 2000 exceeds every n here.
            for (std::size_t grain : {0, 1, 3, 2000}) {
                std::vector<std::atomic<int>> hits(n);
                pool.parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
                    ASSERT_LE(b, e);
                    for (std::size_t i = b; i < e; ++i) hits[i]++;
                });
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << grain;
            }
        }
    }
}

TEST(ThreadPool, TheFirstExceptionReachesTheCallerAndThePoolStaysUsable) {
    ThreadPool pool(3);
    EXPECT_THROW(pool.parallel_for(100, 1,
                                   [](std::size_t b, std::size_t) {
                                       if (b == 42) throw std::runtime_error("row 42");
                                   }),
                 std::runtime_error);
    // The same pool is used again after the throw; 0 + 1 + ... + 99 is 4950.
    std::atomic<std::size_t> sum{0};
    pool.parallel_for(100, 7, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 4950u);
}

TEST(ThreadPool, CallersOnSeveralThreadsAndNestedCallsAllFinish) {
    // Four callers outnumber the pool's two threads, and the bodies call parallel_for again. If
    // waiting callers merely held their threads, this could hang.
    ThreadPool pool(2);
    std::atomic<std::size_t> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                pool.parallel_for(4, 1, [&](std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) {
                        // Summing range lengths gives 10 per inner call however the range is
                        // split.
                        pool.parallel_for(10, 2, [&](std::size_t x, std::size_t y) { total += y - x; });
                    }
                });
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 4u * 50u * 4u * 10u);
}

}  // namespace
}  // namespace morvalen
