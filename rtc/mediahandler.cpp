/*
 * Walks a singly linked chain of handlers. Each link reads its next pointer under its own mutex,
 * so relinking can happen while batches flow. Outgoing batches pass through this handler first,
 * then the rest, and incoming batches recurse first so the tail sees them before the head.
 */
#include "rtc/mediahandler.h"

namespace rtc {

void MediaHandler::media(const Description::Media&) {}

void MediaHandler::mediaChain(const Description::Media& description) {
    media(description);
    if (auto handler = next())
        handler->mediaChain(description);
}

void MediaHandler::incoming(message_vector&, const message_callback&) {}

void MediaHandler::outgoing(message_vector&, const message_callback&) {}

bool MediaHandler::requestKeyframe(const message_callback& send) {
    if (auto handler = next())
        return handler->requestKeyframe(send);
    return false;
}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) {
    // The new handler is linked after the current tail, together with any handlers already chained
    // after it.
    last()->setNext(std::move(handler));
}

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(mMutex);
    mNext = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() {
    std::lock_guard lock(mMutex);
    return mNext;
}

std::shared_ptr<const MediaHandler> MediaHandler::next() const {
    std::lock_guard lock(mMutex);
    return mNext;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
    // shared_from_this requires this handler to be owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    auto handler = shared_from_this();
    while (auto following = handler->next())
        handler = std::move(following);
    return handler;
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    outgoing(messages, send);
    if (auto handler = next())
        handler->outgoingChain(messages, send);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    // Recursing before incoming() means handlers further down the chain process the batch first.
    if (auto handler = next())
        handler->incomingChain(messages, send);
    incoming(messages, send);
}

} // namespace rtc
