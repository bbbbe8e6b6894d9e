/*
 * Runs queued events on one worker thread in the order they were posted, each with the mutex
 * released so that an event may post again or call stop. post and postData append under the mutex
 * and wake the worker; postData also counts data events and refuses new ones at
 * kMaxQueuedDatagrams. stop marks the state stopping, drops the queue, and joins the worker, or
 * detaches it when called from an event.
 */
#include "ice/notifier.h"

#include "ice/ice_constants.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quor::ice {

// Shared with the thread so that a notifier stopped from its own callback can outlive its owner.
struct Notifier::Shared {
    std::mutex mutex; // guards everything below
    std::condition_variable wake;
    std::deque<std::pair<bool, std::function<void()>>> queue; // (is data, event); data bounded
    std::size_t queuedData = 0;
    bool stopping = false;
    std::thread thread;
};

Notifier::Notifier()
    : m_shared(std::make_shared<Shared>()) {
    // The worker holds its own reference, so Shared stays alive after a detach even once the
    // Notifier is destroyed.
    std::shared_ptr<Shared> shared = m_shared;
    m_shared->thread = std::thread([shared] {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            if (shared->stopping)
                return;
            auto [isData, event] = std::move(shared->queue.front());
            shared->queue.pop_front();
            // The count drops when the event leaves the queue, not when it finishes running.
            if (isData)
                --shared->queuedData;
            lock.unlock();
            event();
            lock.lock();
        }
    });
}

Notifier::~Notifier() {
    stop();
}

void Notifier::post(std::function<void()> event) {
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping)
        return;
    m_shared->queue.emplace_back(false, std::move(event));
    m_shared->wake.notify_one();
}

bool Notifier::postData(std::function<void()> event) {
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping)
        return false;
    if (m_shared->queuedData >= kMaxQueuedDatagrams) {
        return false;
    }
    ++m_shared->queuedData;
    m_shared->queue.emplace_back(true, std::move(event));
    m_shared->wake.notify_one();
    return true;
}

void Notifier::stop() {
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->queue.clear();
        m_shared->wake.notify_one();
    }
    if (!m_shared->thread.joinable())
        return;
    if (m_shared->thread.get_id() == std::this_thread::get_id())
        m_shared->thread.detach();
    else
        m_shared->thread.join();
}

} // namespace quor::ice
