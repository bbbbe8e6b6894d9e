// Runs tasks at given times on one thread of its own: retransmission timers, keep-alives and
// consent checks of the later layers. Tasks should be short; long work goes to a ThreadPool.
//
// Threads: schedule() and cancel() may be called from any thread, also from a task. Tasks run on
// the scheduler's thread with no lock held. The destructor drops pending tasks and joins.
#pragma once

#include "rtc/clock.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace rtc {

class TimerScheduler {
public:
    using TaskId = uint64_t;

    TimerScheduler();
    ~TimerScheduler();
    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    TaskId schedule(steady_clock::duration delay, std::function<void()> task);
    TaskId scheduleAt(steady_clock::time_point when, std::function<void()> task);
    // True when the task was still pending and will not run.
    bool cancel(TaskId id);
    size_t pendingCount() const;

private:
    void run();

    mutable std::mutex mMutex; // guards the fields below
    std::condition_variable mWake;
    // Ordered by due time, then by id so that equal times run in scheduling order. Unbounded: only
    // the library's own layers schedule, a few timers per connection.
    std::map<std::pair<steady_clock::time_point, TaskId>, std::function<void()>> mTasks;
    std::map<TaskId, steady_clock::time_point> mDueById;
    TaskId mNextId = 1;
    bool mStopping = false;

    std::thread mThread; // last: starts after every field above exists
};

} // namespace rtc
