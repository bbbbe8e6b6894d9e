// A link of a track's media handler chain (packetizers, RTCP feedback, pacing, ...).
//
// Outgoing messages run from the head of the chain to its tail, then go to the transport; incoming
// messages run from the tail to the head, then reach the track's user. A handler may change, drop or
// add messages in the batch it is given. The `send` callback puts a message straight on the transport,
// skipping the rest of the chain: handlers use it for feedback (RTCP) and retransmissions.
//
// Threads: the chain is walked on whichever thread sends on the track or delivers from the transport;
// a handler with state guards it with its own mutex. Linking (addToChain, setNext) is thread-safe.
// Handlers are owned by shared_ptr (last() and addToChain() rely on it).
#pragma once

#include "rtc/description.h"
#include "rtc/message.h"

#include <mutex>

namespace rtc {

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    MediaHandler() = default;
    virtual ~MediaHandler() = default;
    MediaHandler(const MediaHandler&) = delete;
    MediaHandler& operator=(const MediaHandler&) = delete;

    // The track's negotiated media section (called when a description is applied); the default
    // ignores it.
    virtual void media(const Description::Media& description);
    // Messages arriving from the transport; the batch left over goes on towards the head.
    virtual void incoming(message_vector& messages, const message_callback& send);
    // Messages on their way to the transport; the batch left over goes on towards the tail.
    virtual void outgoing(message_vector& messages, const message_callback& send);
    // Asks the remote sender for a key frame. The default passes the request down the chain;
    // returns true when some handler sent a request.
    virtual bool requestKeyframe(const message_callback& send);

    // Appends a handler at the current end of the chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    // Replaces everything after this handler.
    void setNext(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next();
    std::shared_ptr<const MediaHandler> next() const;
    // The tail of the chain (this handler when it has no successor).
    std::shared_ptr<MediaHandler> last();

    // Hands the media section to this handler and every one after it.
    void mediaChain(const Description::Media& description);
    // Runs a batch through this handler and every one after it (head to tail).
    void outgoingChain(message_vector& messages, const message_callback& send);
    // Runs a batch through every handler after this one and then this one (tail to head).
    void incomingChain(message_vector& messages, const message_callback& send);

private:
    mutable std::mutex mMutex; // guards mNext
    std::shared_ptr<MediaHandler> mNext;
};

} // namespace rtc
