// Lower layers for tests of the DTLS and SCTP layers: an in-memory datagram pipe between two
// transports, with an optional drop rule, and a loopback UDP link to a tool such as openssl.
#pragma once

#include "rtc/transport.h"
#include "support/udpsocket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace rtc::test {

// One end of a pipe. Datagrams reach the other end on that end's delivery thread, never inside the
// sender's call, as they would from a socket. The delivery thread holds only a weak reference, so a
// layer above may drop the last reference on it: the end is then destroyed there and the thread
// leaves on its own.
class MemoryLink : public Transport {
public:
    // Returns true to drop the datagram (index counts this end's sent datagrams from 0).
    using DropRule = std::function<bool(size_t index, const Message& message)>;

    static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> makePair() {
        auto a = std::make_shared<MemoryLink>();
        auto b = std::make_shared<MemoryLink>();
        a->mPeer = b;
        b->mPeer = a;
        a->startDelivery();
        b->startDelivery();
        a->changeState(State::Connected);
        b->changeState(State::Connected);
        return {a, b};
    }

    ~MemoryLink() override { shutdown(); }

    // Stops delivering and waits for a delivery in progress, so that no callback of the layers above
    // runs after this returns (unless called from that very delivery).
    void shutdown() {
        {
            std::lock_guard lock(mQueue->mutex);
            mQueue->stopping = true;
        }
        mQueue->wake.notify_all();
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach();
        else if (mThread.joinable())
            mThread.join();
    }

    void setDropRule(DropRule rule) {
        std::lock_guard lock(mDropMutex);
        mDrop = std::move(rule);
    }
    size_t sentCount() const { return mSent.load(); }

    bool send(message_ptr message) override {
        if (!message)
            return false;
        const size_t index = mSent++;
        auto peer = mPeer.lock();
        if (!peer)
            return false;
        {
            std::lock_guard lock(mDropMutex);
            if (mDrop && mDrop(index, *message))
                return true; // lost on the way, as on a real path
        }
        peer->enqueue(make_message(*message));
        return true;
    }

private:
    struct Queue {
        std::mutex mutex; // guards messages and stopping
        std::condition_variable wake;
        std::deque<message_ptr> messages; // unbounded: tests send little
        bool stopping = false;
    };

    void startDelivery() {
        std::weak_ptr<MemoryLink> weak = std::static_pointer_cast<MemoryLink>(shared_from_this());
        mThread = std::thread([queue = mQueue, weak] {
            std::unique_lock lock(queue->mutex);
            for (;;) {
                queue->wake.wait(lock, [&] { return queue->stopping || !queue->messages.empty(); });
                if (queue->stopping)
                    return;
                auto message = std::move(queue->messages.front());
                queue->messages.pop_front();
                lock.unlock();
                if (auto self = weak.lock())
                    self->recv(std::move(message));
                lock.lock();
            }
        });
    }

    void enqueue(message_ptr message) {
        {
            std::lock_guard lock(mQueue->mutex);
            mQueue->messages.push_back(std::move(message));
        }
        mQueue->wake.notify_one();
    }

    std::weak_ptr<MemoryLink> mPeer;
    std::atomic<size_t> mSent{0};
    std::mutex mDropMutex; // guards mDrop
    DropRule mDrop;
    const std::shared_ptr<Queue> mQueue = std::make_shared<Queue>();
    std::thread mThread;
};

// A loopback UDP socket that sends to one port on 127.0.0.1 and passes every datagram up.
class UdpLink : public Transport {
public:
    explicit UdpLink(uint16_t remotePort, uint16_t localPort = 0)
        : mSocket(localPort)
        , mRemotePort(remotePort)
        , mThread([this] { run(); }) {
        changeState(State::Connected);
    }
    ~UdpLink() override { shutdown(); }

    // Stops receiving and waits for a delivery in progress, so that no callback of the layers above
    // runs after this returns. Call it before dropping the layers above: the receive thread must
    // never be the one that destroys this link.
    void shutdown() {
        mStopping = true;
        if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
            mThread.join();
    }
    uint16_t localPort() const { return mSocket.port(); }
    void setRemotePort(uint16_t port) { mRemotePort = port; }

    bool send(message_ptr message) override {
        if (!message || mRemotePort == 0)
            return false;
        mSocket.sendTo(mRemotePort, *message);
        return true;
    }

private:
    void run() {
        while (!mStopping) {
            if (auto datagram = mSocket.receive(std::chrono::milliseconds(50))) {
                if (mRemotePort == 0)
                    continue;
                recv(make_message(std::move(*datagram)));
            }
        }
    }

    UdpSocket mSocket;
    std::atomic<uint16_t> mRemotePort;
    std::atomic<bool> mStopping{false};
    std::thread mThread; // last
};

} // namespace rtc::test
