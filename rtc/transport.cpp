/*
 * Links one transport layer to the one below. start() registers incoming() as the lower layer's
 * receive callback, outgoing() sends through the lower layer, and recv() queues messages for the
 * upper layer's callback. changeState runs the state callback only when the atomic state actually
 * changes.
 */
#include "rtc/transport.h"

namespace rtc {

Transport::Transport(std::shared_ptr<Transport> lower)
    : mLower(std::move(lower)) {}

Transport::~Transport() = default;

void Transport::start() {
    if (!mLower)
        return;
    std::weak_ptr<Transport> weak = weak_from_this();
    // The callback captures a weak reference so the lower layer does not keep this layer alive;
    // messages that arrive after it is destroyed are dropped.
    mLower->onRecv([weak](message_ptr message) {
        if (auto self = weak.lock())
            self->incoming(std::move(message));
    });
}

void Transport::stop() {
    if (mLower)
        mLower->onRecv(nullptr);
}

bool Transport::send(message_ptr message) {
    return outgoing(std::move(message));
}

void Transport::onRecv(message_callback callback) {
    mRecv.set(std::move(callback));
}

void Transport::onStateChange(std::function<void(State)> callback) {
    std::lock_guard lock(mStateMutex);
    mStateCallback = callback ? std::make_shared<std::function<void(State)>>(std::move(callback)) : nullptr;
}

Transport::State Transport::state() const {
    return mState.load();
}

void Transport::incoming(message_ptr message) {
    recv(std::move(message));
}

bool Transport::outgoing(message_ptr message) {
    return mLower && mLower->send(std::move(message));
}

void Transport::recv(message_ptr message) {
    if (message)
        mRecv.push(std::move(message));
}

bool Transport::changeState(State state) {
    // exchange returns the old state, so setting the current state again returns false and skips
    // the callback.
    if (mState.exchange(state) == state)
        return false;
    std::shared_ptr<std::function<void(State)>> callback;
    {
        std::lock_guard lock(mStateMutex);
        // The callback is called outside the lock, from a copy taken under it.
        callback = mStateCallback;
    }
    if (callback)
        (*callback)(state);
    return true;
}

const char* transportStateName(Transport::State state) {
    switch (state) {
    case Transport::State::Disconnected:
        return "disconnected";
    case Transport::State::Connecting:
        return "connecting";
    case Transport::State::Connected:
        return "connected";
    case Transport::State::Failed:
        return "failed";
    }
    return "unknown";
}

} // namespace rtc
