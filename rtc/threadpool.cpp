/*
 * Runs queued tasks on a fixed set of workers that share one deque under mMutex. push() appends a
 * task and wakes one worker, run() pops from the front, and the destructor sets mStopping and
 * joins.
 */
#include "rtc/threadpool.h"

#include <stdexcept>

namespace rtc {

ThreadPool::ThreadPool(size_t threadCount) {
    if (threadCount == 0)
        throw std::invalid_argument("thread pool needs at least one thread");
    mWorkers.reserve(threadCount);
    for (size_t i = 0; i < threadCount; ++i)
        mWorkers.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    for (auto& worker : mWorkers)
        worker.join();
}

void ThreadPool::push(std::function<void()> task) {
    {
        std::lock_guard lock(mMutex);
        if (mStopping)
            throw std::runtime_error("thread pool is shutting down");
        mTasks.push_back(std::move(task));
    }
    mWake.notify_one();
}

void ThreadPool::run() {
    std::unique_lock lock(mMutex);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || !mTasks.empty(); });
        // A worker leaves only once the queue is empty, so tasks queued before shutdown still run.
        if (mTasks.empty())
            return; // stopping and drained
        auto task = std::move(mTasks.front());
        mTasks.pop_front();
        // Unlocked while the task runs, so other workers and push() can proceed.
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace rtc
