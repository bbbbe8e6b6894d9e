// SRTP and SRTCP protection (RFC 3711) of one DTLS-SRTP association, keyed from the DTLS exporter
// (RFC 5764 section 4.2). Outbound uses the local role's write key, inbound the peer's.
//
// Threads: any; protect and unprotect are serialised per direction (mOutboundMutex, mInboundMutex),
// so sending and receiving do not wait for each other.
#pragma once

#include "rtc/common.h"

#include <mutex>
#include <string>

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rtc {

class SrtpSession {
public:
    // RFC 3711 section 3.3.2 allows a larger window than 64: retransmissions arrive hundreds of
    // packets late at high rates and must not be taken for replays.
    static constexpr unsigned long kReplayWindow = 4096;

    // profile: "SRTP_AES128_CM_SHA1_80"; material: client key, server key, client salt, server salt.
    // nullptr (and the reason in error) for an unknown profile or a wrong material size.
    static std::unique_ptr<SrtpSession> create(const std::string& profile,
                                               const std::vector<uint8_t>& material, bool localIsClient,
                                               std::string* error = nullptr);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // In place; the packet grows by the authentication tag. A retransmission must be byte-identical
    // to the original (allowed by allow_repeat_tx). false leaves the packet unusable.
    bool protectRtp(binary& packet);
    bool protectRtcp(binary& packet);
    // In place; false for a forged, corrupted, replayed or unknown packet.
    bool unprotectRtp(binary& packet);
    bool unprotectRtcp(binary& packet);

private:
    SrtpSession() = default;

    std::mutex mOutboundMutex; // guards mOutbound
    srtp_ctx_t* mOutbound = nullptr;
    std::mutex mInboundMutex; // guards mInbound
    srtp_ctx_t* mInbound = nullptr;
};

} // namespace rtc
