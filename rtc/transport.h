// One layer of the connection stack (ICE, then DTLS, then SRTP or SCTP): it sends towards the wire
// through the layer below and hands what it receives to the layer above.
//
// Threads: send() may be called from any thread. Incoming messages arrive on the lower layer's
// thread; the upper layer's receive callback runs on that thread with no layer lock held. Messages
// that arrive before the upper layer registers wait (at most QueuedCallback's bound, oldest dropped),
// so nothing is lost between the handshake and the upper layer's start.
#pragma once

#include "rtc/message.h"
#include "rtc/queuedcallback.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace rtc {

class Transport : public std::enable_shared_from_this<Transport> {
public:
    enum class State { Disconnected, Connecting, Connected, Failed };

    explicit Transport(std::shared_ptr<Transport> lower = nullptr);
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Registers with the lower layer; the lower layer's waiting messages then reach incoming().
    virtual void start();
    // Unregisters from the lower layer; nothing more is received.
    virtual void stop();
    // Sends one message towards the wire; false when it could not be sent.
    virtual bool send(message_ptr message);

    void onRecv(message_callback callback);
    void onStateChange(std::function<void(State)> callback);
    State state() const;

protected:
    // A message from the lower layer; the default passes it up unchanged.
    virtual void incoming(message_ptr message);
    // Hands a message to the lower layer.
    bool outgoing(message_ptr message);
    // Hands a message to the upper layer (or keeps it until one registers).
    void recv(message_ptr message);
    // Returns true when the state changed; the state callback then runs on the calling thread.
    bool changeState(State state);
    const std::shared_ptr<Transport>& lower() const { return mLower; }

private:
    const std::shared_ptr<Transport> mLower;
    QueuedCallback<message_ptr> mRecv;
    std::atomic<State> mState{State::Disconnected};
    std::mutex mStateMutex; // guards mStateCallback
    std::shared_ptr<std::function<void(State)>> mStateCallback;
};

const char* transportStateName(Transport::State state);

} // namespace rtc
