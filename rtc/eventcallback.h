// A callback slot for a one-time event such as "open": when the event happened before anyone set
// the callback, setting it later still delivers the event, once.
//
// Threads: any; the callback runs with no lock held, on the thread that triggers or sets it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace rtc {

class EventCallback {
public:
    void set(std::function<void()> callback) {
        std::shared_ptr<std::function<void()>> fire;
        {
            std::lock_guard lock(mMutex);
            mCallback = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
            if (mPending && mCallback) {
                mPending = false;
                fire = mCallback;
            }
        }
        if (fire)
            (*fire)();
    }

    void reset() { set(nullptr); }

    // Delivers the event now, or keeps it for the next set().
    void trigger() {
        std::shared_ptr<std::function<void()>> fire;
        {
            std::lock_guard lock(mMutex);
            if (!mCallback) {
                mPending = true;
                return;
            }
            fire = mCallback;
        }
        (*fire)();
    }

private:
    std::mutex mMutex; // guards the fields below
    std::shared_ptr<std::function<void()>> mCallback;
    bool mPending = false;
};

} // namespace rtc
