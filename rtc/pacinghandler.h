// Spreads outgoing packets over time: every message of a batch joins a FIFO queue (nothing is ever
// reordered), and the handler's own thread releases the queue straight to the transport at most
// once per interval, up to a byte budget of bitsPerSecond x interval per release. A release may
// exceed the budget by the one packet that crosses it; the excess is taken off the next budget.
//
// Releases sit on a grid of intervals counted from the moment the queue last became busy, and two
// releases never share one grid step, so the bytes leaving in any grid interval stay within the
// budget plus one packet, even when the thread wakes late.
//
// Threads: outgoing() may be called from any thread; the queue is guarded by an internal mutex
// and drained by the handler's thread, which calls `send` with no lock held. The destructor stops
// and joins the thread (or lets it finish alone when the destructor runs on it, from a `send`);
// packets still queued then are discarded.
#pragma once

#include "rtc/clock.h"
#include "rtc/mediahandler.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace rtc {

class PacingHandler final : public MediaHandler {
public:
    PacingHandler(double bitsPerSecond, std::chrono::milliseconds sendInterval);
    ~PacingHandler() override;

    void outgoing(message_vector& messages, const message_callback& send) override;

    // Queued messages not yet released.
    size_t queuedCount() const;

private:
    struct Entry {
        message_ptr message;
        message_callback send;
    };
    // Everything the thread touches. It is shared with the thread so that a send callback that
    // ends up destroying this handler (on the pacer's own thread) leaves the thread nothing dangling.
    struct State {
        double bytesPerInterval = 0;
        steady_clock::duration interval{};
        std::mutex mutex; // guards the fields below
        std::condition_variable wake;
        std::deque<Entry> queue; // unbounded: the pacer must not drop media; its rate bounds the wait
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> mState;
    std::thread mThread; // last: starts after the state exists
};

} // namespace rtc
