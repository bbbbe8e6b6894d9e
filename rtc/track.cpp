/*
 * Connects one media section to its handler chain and to the DTLS-SRTP transport. Outgoing packets
 * go through transmit(), where the handler's outgoingChain runs over the batch before the
 * transport protects and sends each entry. Incoming packets pass incomingChain and are routed to
 * onFrame or onMessage. The transport, handler, poster and callbacks are copied out under mMutex
 * and used without it, and the two atomic flags let open and close each trigger their callback at
 * most once.
 */
#include "rtc/track.h"

#include "rtc/demux.h"

namespace rtc {

Track::Track(Description::Media description)
    : mDescription(std::move(description)) {}

Track::~Track() = default;

std::string Track::mid() const {
    std::lock_guard lock(mMutex);
    return mDescription.mid();
}

Description::Direction Track::direction() const {
    std::lock_guard lock(mMutex);
    return mDescription.direction();
}

Description::Media Track::description() const {
    std::lock_guard lock(mMutex);
    return mDescription;
}

message_callback Track::sender() const {
    std::weak_ptr<DtlsSrtpTransport> weak;
    {
        std::lock_guard lock(mMutex);
        weak = mTransport;
    }
    // The lambda keeps only a weak reference, so packets a handler emits later are dropped once
    // the transport is gone instead of keeping it alive.
    return [weak](message_ptr message) {
        if (auto transport = weak.lock())
            transport->sendMedia(message);
    };
}

bool Track::sendFrame(binary data, FrameInfo info) {
    auto message = make_message(std::move(data), Message::Binary, 0, std::make_shared<FrameInfo>(info));
    return send(std::move(message));
}

bool Track::send(message_ptr message) {
    if (!message || !mOpen || mClosed)
        return false;
    return transmit(message_vector{std::move(message)});
}

bool Track::transmit(message_vector messages) {
    std::shared_ptr<MediaHandler> handler = getMediaHandler();
    std::shared_ptr<DtlsSrtpTransport> transport;
    {
        std::lock_guard lock(mMutex);
        transport = mTransport.lock();
    }
    if (!transport)
        return false;
    const message_callback send = sender();
    if (handler)
        handler->outgoingChain(messages, send);
    bool sent = true;
    // sendMedia is evaluated first, so every message is still tried after one fails; the result is
    // true only if all of them were sent.
    for (const auto& message : messages)
        sent = transport->sendMedia(message) && sent;
    return sent;
}

bool Track::requestKeyframe() {
    auto handler = getMediaHandler();
    return mOpen && handler && handler->requestKeyframe(sender());
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::optional<Description::Media> media;
    {
        std::lock_guard lock(mMutex);
        mHandler = handler;
        // The remote description is preferred once known, so a handler set late still sees the
        // peer's media section.
        media = mRemote ? *mRemote : mDescription;
    }
    if (handler && media)
        handler->mediaChain(*media);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
    std::lock_guard lock(mMutex);
    return mHandler;
}

void Track::onOpen(std::function<void()> callback) {
    mOpenCallback.set(std::move(callback));
}

void Track::onClosed(std::function<void()> callback) {
    mClosedCallback.set(std::move(callback));
}

void Track::onFrame(std::function<void(binary, FrameInfo)> callback) {
    std::lock_guard lock(mMutex);
    // Stored behind a shared_ptr so incoming() can copy it under the lock and call it without; an
    // empty function clears it.
    mFrameCallback =
        callback ? std::make_shared<std::function<void(binary, FrameInfo)>>(std::move(callback)) : nullptr;
}

void Track::onMessage(std::function<void(message_ptr)> callback) {
    std::lock_guard lock(mMutex);
    mMessageCallback =
        callback ? std::make_shared<std::function<void(message_ptr)>>(std::move(callback)) : nullptr;
}

void Track::resetCallbacks() {
    mOpenCallback.reset();
    mClosedCallback.reset();
    std::lock_guard lock(mMutex);
    mFrameCallback = nullptr;
    mMessageCallback = nullptr;
}

void Track::close() {
    // Cleared before the exchange, so even a repeated close leaves the track not open; only the
    // first call goes on to notify.
    mOpen = false;
    if (mClosed.exchange(true))
        return;
    TaskPoster poster;
    {
        std::lock_guard lock(mMutex);
        poster = mPoster;
    }
    std::weak_ptr<Track> weak = weak_from_this();
    // Holds the track weakly: if it is destroyed before the poster runs the task, no closed
    // callback fires.
    auto notify = [weak] {
        if (auto self = weak.lock())
            self->mClosedCallback.trigger();
    };
    if (!poster || !poster(notify))
        mClosedCallback.trigger(); // no executor left: the caller's thread is the only one
}

void Track::setPoster(TaskPoster poster) {
    std::lock_guard lock(mMutex);
    mPoster = std::move(poster);
}

void Track::setRemoteMedia(const Description::Media& remote) {
    std::shared_ptr<MediaHandler> handler;
    {
        std::lock_guard lock(mMutex);
        mRemote = remote;
        for (uint32_t ssrc : remote.getSSRCs())
            mRemoteSsrcs.insert(ssrc);
        handler = mHandler;
    }
    if (handler)
        handler->mediaChain(remote);
}

std::set<uint32_t> Track::localSsrcs() const {
    std::lock_guard lock(mMutex);
    const auto ssrcs = mDescription.getSSRCs();
    return {ssrcs.begin(), ssrcs.end()};
}

std::set<uint32_t> Track::remoteSsrcs() const {
    std::lock_guard lock(mMutex);
    return mRemoteSsrcs;
}

void Track::learnRemoteSsrc(uint32_t ssrc) {
    std::lock_guard lock(mMutex);
    mRemoteSsrcs.insert(ssrc);
}

bool Track::hasPayloadType(int payloadType) const {
    std::lock_guard lock(mMutex);
    return mDescription.hasPayloadType(payloadType) || (mRemote && mRemote->hasPayloadType(payloadType));
}

void Track::open(const std::shared_ptr<DtlsSrtpTransport>& transport) {
    {
        std::lock_guard lock(mMutex);
        mTransport = transport;
    }
    // Does nothing after close(), and the exchange makes a second open() a no-op, so onOpen fires
    // at most once.
    if (mClosed || mOpen.exchange(true))
        return;
    mOpenCallback.trigger();
}

void Track::incoming(message_ptr message) {
    if (!message || mClosed)
        return;
    std::shared_ptr<MediaHandler> handler = getMediaHandler();
    message_vector messages{std::move(message)};
    // Passes sender() so the handler can emit packets back out through the transport while it
    // processes incoming ones.
    if (handler)
        handler->incomingChain(messages, sender());
    std::shared_ptr<std::function<void(binary, FrameInfo)>> onFrame;
    std::shared_ptr<std::function<void(message_ptr)>> onMessage;
    {
        std::lock_guard lock(mMutex);
        onFrame = mFrameCallback;
        onMessage = mMessageCallback;
    }
    for (auto& result : messages) {
        if (!result)
            continue;
        // A message with frame information goes only to onFrame, as a copy of its bytes. If there
        // is no onFrame callback, it is dropped rather than passed to onMessage.
        if (result->frameInfo) {
            if (onFrame)
                (*onFrame)(binary(result->begin(), result->end()), *result->frameInfo);
        } else if (onMessage) {
            (*onMessage)(result);
        }
    }
}

} // namespace rtc
