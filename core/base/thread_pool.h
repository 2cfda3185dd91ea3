// A fixed set of worker threads that runs index ranges of batch calls. Several callers may
// submit work at the same time; each caller also works on its own job and returns once
// every part of it has run, so a job never waits behind a busy pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morvalen {

class ThreadPool {
public:
    // threads counts the calling thread: a pool of 1 starts no worker and runs every job
    // on the caller. Values below 1 are taken as 1.
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t threads() const { return workers_.size() + 1; }

    // Calls fn(begin, end) for consecutive ranges of at most grain indices covering
    // [0, n), on the workers and the caller, and returns when all ranges have run. Which
    // thread runs a range is not fixed, so fn must not depend on it. The first exception
    // thrown by fn is rethrown here after the remaining ranges were skipped or finished.
    void parallel_for(std::size_t n, std::size_t grain,
                      const std::function<void(std::size_t, std::size_t)>& fn);

private:
    struct Job;

    void worker_loop();
    static void run_ranges(Job& job);

    std::vector<std::thread> workers_;          // threads() - 1 workers
    std::mutex mutex_;                          // guards queue_ and stopping_
    std::condition_variable wake_;              // signalled when a job arrives or on stop
    std::deque<std::shared_ptr<Job>> queue_;    // jobs that may still have ranges to hand out
    bool stopping_ = false;                     // set by the destructor
};

}  // namespace morvalen
