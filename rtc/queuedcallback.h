// A callback slot for a stream of items such as received messages: items that arrive before the
// callback is set wait in a queue and are delivered, in order, as soon as it is set. At most
// maxQueued items wait; beyond that the oldest waiting item is dropped (and counted).
//
// Threads: any. Deliveries never overlap and keep arrival order; the callback runs with no lock
// held, on a thread that pushed an item or set the callback.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace rtc {

template <typename T>
class QueuedCallback {
public:
    static constexpr size_t kDefaultMaxQueued = 1024;

    explicit QueuedCallback(size_t maxQueued = kDefaultMaxQueued)
        : mMaxQueued(maxQueued == 0 ? 1 : maxQueued) {}

    void set(std::function<void(T)> callback) {
        {
            std::lock_guard lock(mMutex);
            mCallback = callback ? std::make_shared<std::function<void(T)>>(std::move(callback)) : nullptr;
        }
        drain();
    }

    void reset() { set(nullptr); }

    void push(T item) {
        {
            std::lock_guard lock(mMutex);
            if (mQueue.size() >= mMaxQueued) {
                mQueue.pop_front();
                ++mDropped;
            }
            mQueue.push_back(std::move(item));
        }
        drain();
    }

    size_t droppedCount() const {
        std::lock_guard lock(mMutex);
        return mDropped;
    }

private:
    void drain() {
        std::unique_lock lock(mMutex);
        if (mDraining)
            return; // the thread already draining delivers this item too, in order
        mDraining = true;
        while (mCallback && !mQueue.empty()) {
            auto callback = mCallback;
            T item = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            (*callback)(std::move(item));
            lock.lock();
        }
        mDraining = false;
    }

    const size_t mMaxQueued;
    mutable std::mutex mMutex; // guards the fields below
    std::shared_ptr<std::function<void(T)>> mCallback;
    std::deque<T> mQueue;
    size_t mDropped = 0;
    bool mDraining = false;
};

} // namespace rtc
