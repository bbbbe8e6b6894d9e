// Collects what callbacks deliver on library threads and lets the test wait for it with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace rtc::test {

template <typename T>
class Recorder {
public:
    void add(T value) {
        {
            std::lock_guard lock(mMutex);
            mValues.push_back(std::move(value));
        }
        mWake.notify_all();
    }
    // True once the predicate holds for the values recorded so far.
    template <typename Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mMutex);
        return mWake.wait_for(lock, timeout, [&] { return predicate(mValues); });
    }
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil([count](const std::vector<T>& values) { return values.size() >= count; }, timeout);
    }
    bool waitFor(const T& value, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil(
            [&value](const std::vector<T>& values) {
                for (const auto& v : values)
                    if (v == value)
                        return true;
                return false;
            },
            timeout);
    }
    std::vector<T> values() const {
        std::lock_guard lock(mMutex);
        return mValues;
    }

private:
    mutable std::mutex mMutex; // guards mValues
    std::condition_variable mWake;
    std::vector<T> mValues;
};

} // namespace rtc::test
