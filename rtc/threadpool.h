// A fixed set of worker threads running queued tasks in FIFO order. The later layers (ICE, DTLS,
// SCTP) run their per-connection work here so that callbacks never run under a caller's lock.
//
// Threads: enqueue() may be called from any thread, also from a task. The destructor stops taking
// tasks, runs those already queued and joins every worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc {

class ThreadPool {
public:
    explicit ThreadPool(size_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Throws std::runtime_error once the pool is shutting down. A task's exception reaches the
    // returned future.
    template <typename F>
    auto enqueue(F&& task) -> std::future<std::invoke_result_t<F>> {
        using Result = std::invoke_result_t<F>;
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(task));
        auto future = packaged->get_future();
        push([packaged] { (*packaged)(); });
        return future;
    }

    size_t threadCount() const { return mWorkers.size(); }

private:
    void push(std::function<void()> task);
    void run();

    std::mutex mMutex; // guards mTasks and mStopping
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks; // unbounded: producers are the library's own layers
    bool mStopping = false;
    std::vector<std::thread> mWorkers;
};

} // namespace rtc
