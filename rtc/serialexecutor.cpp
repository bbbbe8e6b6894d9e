/*
 * Owns one worker thread that takes tasks from a shared queue and runs them one at a time. post
 * appends a task and wakes the worker. stop marks the queue as stopping, discards the waiting
 * tasks and joins the worker unless it is called from that worker.
 */
#include "rtc/serialexecutor.h"

#include <pthread.h>

namespace rtc {

SerialExecutor::SerialExecutor(std::string name)
    : mThread([queue = mQueue, name = std::move(name)] {
        if (!name.empty())
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock lock(queue->mutex);
        for (;;) {
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
            // Checked before the tasks, so stop ends the loop even when tasks remain.
            if (queue->stopping)
                return;
            auto task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
            // Unlocked while the task runs, so the task and other threads can post without waiting
            // or deadlocking.
            lock.unlock();
            task();
            task = nullptr; // captured objects die here, outside the lock
            lock.lock();
        }
    }) {}

SerialExecutor::~SerialExecutor() {
    stop();
    if (mThread.joinable())
        mThread.detach(); // destroyed from its own task: the loop ends once that task returns
}

bool SerialExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(mQueue->mutex);
        if (mQueue->stopping)
            return false;
        mQueue->tasks.push_back(std::move(task));
    }
    mQueue->wake.notify_one();
    return true;
}

void SerialExecutor::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mQueue->mutex);
        mQueue->stopping = true;
        // Swapped out under the lock and destroyed when stop returns, so their captured objects
        // are released without the queue's mutex held.
        dropped.swap(mQueue->tasks);
    }
    mQueue->wake.notify_all();
    // Joining from the worker itself would deadlock, hence the thread check.
    if (!onExecutorThread() && mThread.joinable())
        mThread.join();
}

} // namespace rtc
