// The agent's callback thread: events queued under the agent's lock are delivered here, in order, after
// that lock is released, so user code never runs inside the ICE library's locks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quor::ice {

class Notifier {
public:
    Notifier();
    ~Notifier(); // stops the thread; events not yet delivered are dropped
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // State events: never dropped while the notifier runs.
    void post(std::function<void()> event);
    // Received data: dropped when kMaxQueuedDatagrams are already waiting.
    bool postData(std::function<void()> event);
    // Stops delivering; a call from the callback thread itself detaches instead of joining.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace quor::ice
