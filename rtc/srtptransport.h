// DTLS that also carries media (RFC 5764): RTP and RTCP share the ICE path with DTLS records, told
// apart by their first octet (RFC 7983) and protected by the SRTP session keyed from the handshake.
// Application data (SCTP) still goes through the DTLS layer's recv/send.
//
// Threads: as DtlsTransport. sendMedia() may be called from any thread; media callbacks run on the
// lower layer's thread. Media that arrives before onMedia() is set waits (QueuedCallback's bound).
#pragma once

#include "rtc/dtlstransport.h"
#include "rtc/srtpsession.h"

#include <atomic>

namespace rtc {

class DtlsSrtpTransport : public DtlsTransport {
public:
    DtlsSrtpTransport(std::shared_ptr<Transport> lower, Options options);
    ~DtlsSrtpTransport() override;

    // Protects and sends one RTP (Binary) or RTCP (Control) packet; the message itself is not
    // changed, so a retransmission cache may keep it. false before the keys exist or on failure.
    bool sendMedia(const message_ptr& message);
    // Unprotected RTP (Binary) and RTCP (Control) packets from the peer.
    void onMedia(message_callback callback);

    uint64_t droppedInbound() const { return mDroppedInbound.load(); }

protected:
    void incomingMedia(message_ptr message) override;
    bool handshakeDone() override;

private:
    std::shared_ptr<SrtpSession> session() const;

    mutable std::mutex mSessionMutex; // guards mSession
    std::shared_ptr<SrtpSession> mSession;
    QueuedCallback<message_ptr> mMedia;
    std::atomic<uint64_t> mDroppedInbound{0};
};

} // namespace rtc
