// One media section of a peer connection: RTP and RTCP of that section pass through the track's
// media handler chain (packetizers, reports, NACK, ...) between the user and the SRTP transport.
//
// Threads: every method from any thread; sendFrame() does not wait for the network (SRTP protection
// and a non-blocking socket send per packet). Incoming packets and their callbacks (onFrame,
// onMessage) run on the ICE agent's callback thread, in arrival order; onOpen runs on the peer
// connection's executor. No track lock is held while a handler or callback runs.
#pragma once

#include "rtc/description.h"
#include "rtc/eventcallback.h"
#include "rtc/mediahandler.h"
#include "rtc/serialexecutor.h"
#include "rtc/srtptransport.h"

#include <atomic>
#include <set>

namespace rtc {

class Track : public std::enable_shared_from_this<Track> {
public:
    explicit Track(Description::Media description);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    std::string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;
    bool isOpen() const { return mOpen.load(); }
    bool isClosed() const { return mClosed.load(); }

    // A whole access unit or audio packet: runs through the chain (the packetizer splits it).
    bool sendFrame(binary data, FrameInfo info);
    // One packet as it stands (RTP, or RTCP as a Control message), through the chain.
    bool send(message_ptr message);
    bool requestKeyframe();

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    // Assembled frames from the chain's depacketizer, with their timing.
    void onFrame(std::function<void(binary data, FrameInfo info)> callback);
    // Packets that leave the chain without frame information (raw RTP, RTCP).
    void onMessage(std::function<void(message_ptr message)> callback);
    void resetCallbacks();
    void close();

    // Wiring by the peer connection; not for users.
    void setRemoteMedia(const Description::Media& remote);
    std::set<uint32_t> localSsrcs() const;
    std::set<uint32_t> remoteSsrcs() const;
    void learnRemoteSsrc(uint32_t ssrc);
    bool hasPayloadType(int payloadType) const;
    void open(const std::shared_ptr<DtlsSrtpTransport>& transport);
    void incoming(message_ptr message);
    // Where the close notification goes, so that it never runs inside close() itself.
    void setPoster(TaskPoster poster);

private:
    bool transmit(message_vector messages);
    message_callback sender() const;

    mutable std::mutex mMutex; // guards the fields below
    Description::Media mDescription;
    std::optional<Description::Media> mRemote;
    std::set<uint32_t> mRemoteSsrcs;
    std::shared_ptr<MediaHandler> mHandler;
    std::weak_ptr<DtlsSrtpTransport> mTransport;
    TaskPoster mPoster;
    std::shared_ptr<std::function<void(binary, FrameInfo)>> mFrameCallback;
    std::shared_ptr<std::function<void(message_ptr)>> mMessageCallback;

    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};
    EventCallback mOpenCallback;
    EventCallback mClosedCallback;
};

} // namespace rtc
