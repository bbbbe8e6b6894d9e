// Runs posted tasks one at a time, in posting order, on a thread of its own: the one place where a
// connection's events leave the library towards user callbacks, so that they never run inside the
// call that caused them nor under a library lock.
//
// Threads: post() from any thread, also from a task. The destructor drops tasks not yet started and
// joins the thread; destroyed from one of its own tasks, it lets that task finish and the thread
// end by itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc {

// Hands a task to some executor; false when it will not run (the executor is stopping or gone).
using TaskPoster = std::function<bool(std::function<void()>)>;

class SerialExecutor {
public:
    explicit SerialExecutor(std::string name = {});
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // false once the executor is stopping (the task is dropped).
    bool post(std::function<void()> task);
    // Drops the waiting tasks and waits for the running one; later posts are dropped. Not from a task.
    void stop();
    bool onExecutorThread() const { return std::this_thread::get_id() == mThread.get_id(); }

private:
    struct Queue {
        std::mutex mutex; // guards tasks and stopping
        std::condition_variable wake;
        // Unbounded: producers are the library's own layers, each bounded by its protocol window.
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };

    const std::shared_ptr<Queue> mQueue = std::make_shared<Queue>();
    std::thread mThread; // last: starts once the queue exists
};

} // namespace rtc
