// ThreadPool: workers that take index ranges of submitted jobs, a caller that works on its
// own job until every range has run, and the first failure of a job rethrown to its caller.
#include "core/base/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace morvalen {

// One parallel_for call: ranges are handed out through next; done counts finished ones.
struct ThreadPool::Job {
    std::size_t n = 0;                                    // indices to cover
    std::size_t grain = 1;                                // indices per range
    std::size_t ranges = 0;                               // ceil(n / grain)
    const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
    std::atomic<std::size_t> next{0};                     // next range to hand out
    std::atomic<std::size_t> done{0};                     // ranges finished or skipped
    std::atomic<bool> failed{false};                      // set once fn has thrown
    std::exception_ptr error;                             // the first exception; set before failed
    std::mutex error_mutex;                               // guards error
    std::mutex finish_mutex;                              // with finished, wakes the caller
    std::condition_variable finished;
};

ThreadPool::ThreadPool(std::size_t threads) {
    const std::size_t workers = threads > 1 ? threads - 1 : 0;
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

// Takes ranges until none is left. A range after a failure is skipped but still counted,
// so the caller's wait ends.
void ThreadPool::run_ranges(Job& job) {
    for (;;) {
        const std::size_t r = job.next.fetch_add(1, std::memory_order_relaxed);
        if (r >= job.ranges) return;
        if (!job.failed.load(std::memory_order_acquire)) {
            const std::size_t begin = r * job.grain;
            const std::size_t end = std::min(job.n, begin + job.grain);
            try {
                (*job.fn)(begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> lock(job.error_mutex);
                if (!job.error) job.error = std::current_exception();
                job.failed.store(true, std::memory_order_release);
            }
        }
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.ranges) {
            std::lock_guard<std::mutex> lock(job.finish_mutex);
            job.finished.notify_all();
        }
    }
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = queue_.front();
            // A job whose ranges are all handed out leaves the queue; its owner still waits.
            if (job->next.load(std::memory_order_relaxed) >= job->ranges) {
                queue_.pop_front();
                continue;
            }
        }
        run_ranges(*job);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty() && queue_.front() == job) queue_.pop_front();
    }
}

void ThreadPool::parallel_for(std::size_t n, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t ranges = (n + grain - 1) / grain;
    if (workers_.empty() || ranges == 1) {
        fn(0, n);
        return;
    }
    auto job = std::make_shared<Job>();
    job->n = n;
    job->grain = grain;
    job->ranges = ranges;
    job->fn = &fn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(job);
    }
    wake_.notify_all();
    run_ranges(*job);
    {
        std::unique_lock<std::mutex> lock(job->finish_mutex);
        job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == ranges; });
    }
    {
        // Drop the job from the queue if no worker has yet: fn goes out of scope on return.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(queue_.begin(), queue_.end(), job);
        if (it != queue_.end()) queue_.erase(it);
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace morvalen
