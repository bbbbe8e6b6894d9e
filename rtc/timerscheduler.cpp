/*
 * Runs timed tasks on its own thread from mTasks, ordered by (due time, id). mDueById maps each id
 * to its due time so cancel() can rebuild the key, and both maps change together under mMutex.
 */
#include "rtc/timerscheduler.h"

namespace rtc {

TimerScheduler::TimerScheduler()
    : mThread([this] { run(); }) {}

TimerScheduler::~TimerScheduler() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
        mTasks.clear();
        mDueById.clear();
    }
    mWake.notify_all();
    mThread.join();
}

TimerScheduler::TaskId TimerScheduler::schedule(steady_clock::duration delay, std::function<void()> task) {
    return scheduleAt(steady_clock::now() + delay, std::move(task));
}

TimerScheduler::TaskId TimerScheduler::scheduleAt(steady_clock::time_point when, std::function<void()> task) {
    TaskId id = 0;
    {
        std::lock_guard lock(mMutex);
        id = mNextId++;
        mTasks.emplace(std::make_pair(when, id), std::move(task));
        mDueById.emplace(id, when);
    }
    // Wakes the worker so it recomputes its sleep if the new task is due before the one it is
    // waiting for.
    mWake.notify_all();
    return id;
}

bool TimerScheduler::cancel(TaskId id) {
    std::lock_guard lock(mMutex);
    auto it = mDueById.find(id);
    if (it == mDueById.end())
        return false;
    mTasks.erase(std::make_pair(it->second, id));
    mDueById.erase(it);
    return true;
}

size_t TimerScheduler::pendingCount() const {
    std::lock_guard lock(mMutex);
    return mTasks.size();
}

void TimerScheduler::run() {
    std::unique_lock lock(mMutex);
    while (!mStopping) {
        if (mTasks.empty()) {
            mWake.wait(lock);
            continue;
        }
        auto first = mTasks.begin();
        const auto due = first->first.first;
        if (steady_clock::now() < due) {
            mWake.wait_until(lock, due);
            continue;
        }
        auto task = std::move(first->second);
        // Both entries go before the lock is released, so cancel() on a task that is about to run
        // returns false. The task itself may schedule or cancel others.
        mDueById.erase(first->first.second);
        mTasks.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace rtc
