// Tiny jobs through a 4-worker task pool (bounded at 1024 queued jobs, the
// submitter blocking for room), next to a std::thread pool over a locked
// std::deque with the same bound: once with bare std::function jobs and
// once with a std::packaged_task per job, the closest standard counterpart
// of a job that settles a future. Each run starts the workers, submits
// 100000 jobs, drains and joins. Heap tracking is off, as a host runs.
#include <tuz/memory_debug.h>
#include <tuz/task.h>

#include "tuz_bench_main.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kJobs = 100000;
constexpr size_t kQueue = 1024;
constexpr uint32_t kWorkers = 4;

std::atomic<size_t> gDone{ 0 };

xtaskoutcome tinyJob(xcancel *, ptr, xtaskvalue *)
{
    gDone.fetch_add(1, std::memory_order_relaxed);
    return XTASK_SUCCESS;
}

void TaskPoolTinyJobs(benchmark::State &state)
{
    for (auto _ : state) {
        gDone = 0;
        xtaskpoolconfig config = { kWorkers, kQueue, 0 };
        xtaskpool *pool = tuzTaskPoolCreate(&config);
        for (size_t i = 0; i < kJobs; ++i)
            tuzFutureRelease(tuzTaskSubmitWait(pool, tinyJob, nullptr, nullptr));
        tuzTaskPoolClose(pool);
        tuzTaskPoolWait(pool);
        tuzTaskPoolDestroy(pool);
        if (gDone.load() != kJobs)
            state.SkipWithError("jobs lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJobs));
}
BENCHMARK(TaskPoolTinyJobs)->UseRealTime()->Unit(benchmark::kMillisecond);

/* The reference: workers over a bounded, locked deque. */
template <class Job>
class DequePool {
public:
    DequePool()
    {
        for (uint32_t i = 0; i < kWorkers; ++i)
            workers_.emplace_back([this] { run(); });
    }
    void submit(Job job)
    {
        std::unique_lock lock(m_);
        room_.wait(lock, [this] { return q_.size() < kQueue; });
        q_.push_back(std::move(job));
        work_.notify_one();
    }
    void join()
    {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto &t : workers_)
            t.join();
    }

private:
    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_);
                work_.wait(lock, [this] { return stop_ || !q_.empty(); });
                if (q_.empty())
                    return;
                job = std::move(q_.front());
                q_.pop_front();
                room_.notify_one();
            }
            job();
        }
    }
    std::mutex m_;
    std::condition_variable work_, room_;
    std::deque<Job> q_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

void StdDequeTinyJobs(benchmark::State &state)
{
    for (auto _ : state) {
        gDone = 0;
        DequePool<std::function<void()>> pool;
        for (size_t i = 0; i < kJobs; ++i)
            pool.submit([] { gDone.fetch_add(1, std::memory_order_relaxed); });
        pool.join();
        if (gDone.load() != kJobs)
            state.SkipWithError("jobs lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJobs));
}
BENCHMARK(StdDequeTinyJobs)->UseRealTime()->Unit(benchmark::kMillisecond);

void StdDequeTinyPackagedTasks(benchmark::State &state)
{
    for (auto _ : state) {
        gDone = 0;
        DequePool<std::packaged_task<void()>> pool;
        for (size_t i = 0; i < kJobs; ++i) {
            std::packaged_task<void()> task([] { gDone.fetch_add(1, std::memory_order_relaxed); });
            std::future<void> f = task.get_future();
            pool.submit(std::move(task));
        }
        pool.join();
        if (gDone.load() != kJobs)
            state.SkipWithError("jobs lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJobs));
}
BENCHMARK(StdDequeTinyPackagedTasks)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false); // before the first allocation, as a host does
    return tuzBenchMain(argc, argv);
}
