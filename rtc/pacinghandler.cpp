#include "rtc/pacinghandler.h"

#include <cmath>
#include <stdexcept>

namespace rtc {

PacingHandler::PacingHandler(double bitsPerSecond, std::chrono::milliseconds sendInterval)
    : mState(std::make_shared<State>()) {
    if (!(bitsPerSecond > 0) || sendInterval.count() <= 0)
        throw std::invalid_argument("pacing needs a positive rate and interval");
    mState->bytesPerInterval = bitsPerSecond / 8.0 * std::chrono::duration<double>(sendInterval).count();
    mState->interval = sendInterval;
    mThread = std::thread([state = mState] { run(state); });
}

PacingHandler::~PacingHandler() {
    {
        std::lock_guard lock(mState->mutex);
        mState->stopping = true;
        mState->queue.clear();
    }
    mState->wake.notify_all();
    if (mThread.get_id() == std::this_thread::get_id())
        mThread.detach(); // destroyed from a send on the pacer's thread: it ends by itself
    else
        mThread.join();
}

void PacingHandler::outgoing(message_vector& messages, const message_callback& send) {
    if (messages.empty())
        return;
    {
        std::lock_guard lock(mState->mutex);
        for (auto& message : messages)
            if (message)
                mState->queue.push_back({std::move(message), send});
    }
    messages.clear();
    mState->wake.notify_all();
}

size_t PacingHandler::queuedCount() const {
    std::lock_guard lock(mState->mutex);
    return mState->queue.size();
}

void PacingHandler::run(const std::shared_ptr<State>& state) {
    auto& s = *state;
    std::unique_lock lock(s.mutex);
    double budget = 0;
    steady_clock::time_point gridStart;
    std::optional<steady_clock::time_point> lastRelease;
    int64_t lastStep = -1;
    for (;;) {
        if (s.queue.empty()) {
            s.wake.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
            if (s.stopping)
                return;
            // A new busy period starts a new grid with a fresh budget, but not sooner than one
            // interval after the last release.
            const auto now = steady_clock::now();
            gridStart = lastRelease ? std::max(now, *lastRelease + s.interval) : now;
            lastStep = -1;
            budget = 0;
        }
        if (s.stopping)
            return;

        const auto now = steady_clock::now();
        // The next release: the next grid step, and at least half an interval after the last one
        // so that a late release and the following punctual one never form one burst.
        auto due = gridStart + (lastStep + 1) * s.interval;
        if (lastRelease)
            due = std::max(due, *lastRelease + s.interval / 2);
        if (now < due) {
            s.wake.wait_until(lock, due, [&s] { return s.stopping; });
            continue;
        }
        lastStep = (now - gridStart) / s.interval;
        // A late wake-up does not earn the skipped steps' budgets: no bursts after a stall.
        budget = std::min(budget, 0.0) + s.bytesPerInterval;

        std::vector<Entry> release;
        while (!s.queue.empty() && budget > 0) {
            budget -= static_cast<double>(s.queue.front().message->size());
            release.push_back(std::move(s.queue.front()));
            s.queue.pop_front();
        }
        lock.unlock();
        for (auto& entry : release)
            if (entry.send)
                entry.send(std::move(entry.message));
        release.clear(); // callbacks may hold the handler's owners: let them go before relocking
        lock.lock();
        lastRelease = steady_clock::now();
    }
}

} // namespace rtc
