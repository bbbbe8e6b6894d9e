/*
 * Wraps two libsrtp contexts for one DTLS-SRTP association. create splits the exported keying
 * material into this side's outbound master key and the peer's inbound one and builds a context
 * for each. The protect methods encrypt and authenticate packets in place with the outbound
 * context; the unprotect methods verify and decrypt in place with the inbound one. Each direction
 * has its own mutex, so sending and receiving threads do not wait on each other.
 */
#include "rtc/srtpsession.h"

#include "rtc/log.h"

#include <mutex>
#include <srtp2/srtp.h>

namespace rtc {

namespace {

constexpr size_t kAesCm128KeySize = 16;
constexpr size_t kAesCm128SaltSize = 14;
// RFC 3550: an RTP header is at least 12 octets, an RTCP header with sender SSRC 8.
constexpr size_t kMinRtpSize = 12;
constexpr size_t kMinRtcpSize = 8;

bool initializeLibrary() {
    // A function-local static, so srtp_init runs once and thread-safely on the first call; a
    // failed result is kept, and every later create fails too.
    static const bool ok = srtp_init() == srtp_err_status_ok;
    return ok;
}

} // namespace

std::unique_ptr<SrtpSession> SrtpSession::create(const std::string& profile,
                                                 const std::vector<uint8_t>& material, bool localIsClient,
                                                 std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error)
            *error = reason;
        return nullptr;
    };
    if (!initializeLibrary())
        return fail("libsrtp2 could not be initialised");
    // Only this profile is accepted, and its key and salt sizes fix the material length below.
    if (profile != "SRTP_AES128_CM_SHA1_80")
        return fail("unsupported SRTP profile " + profile);
    // 2 × (16 + 14) = 60 octets.
    constexpr size_t kKeysSize = 2 * (kAesCm128KeySize + kAesCm128SaltSize);
    if (material.size() != kKeysSize)
        return fail("keying material of " + std::to_string(material.size()) + " octets");

    // Layout: client key, server key, client salt, server salt; for example, the server salt
    // starts at octet 16 + 16 + 14 = 46.
    const auto* clientKey = material.data();
    const auto* serverKey = clientKey + kAesCm128KeySize;
    const auto* clientSalt = serverKey + kAesCm128KeySize;
    const auto* serverSalt = clientSalt + kAesCm128SaltSize;
    // libsrtp takes the key followed by the salt as one 30-octet master key.
    auto masterKey = [](const uint8_t* key, const uint8_t* salt) {
        std::vector<unsigned char> joined(key, key + kAesCm128KeySize);
        joined.insert(joined.end(), salt, salt + kAesCm128SaltSize);
        return joined;
    };
    // Each side encrypts with its own role's key and decrypts with the peer's, so one end's
    // outbound context matches the other's inbound one.
    auto outboundKey = localIsClient ? masterKey(clientKey, clientSalt) : masterKey(serverKey, serverSalt);
    auto inboundKey = localIsClient ? masterKey(serverKey, serverSalt) : masterKey(clientKey, clientSalt);

    std::unique_ptr<SrtpSession> session(new SrtpSession());
    auto makeContext = [&](srtp_ssrc_type_t direction, std::vector<unsigned char>& key,
                           srtp_ctx_t** context) {
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        // The context accepts any SSRC in its direction instead of a fixed list.
        policy.ssrc.type = direction;
        policy.key = key.data();
        policy.window_size = kReplayWindow;
        // Lets the same RTP packet be protected more than once, as retransmissions need.
        policy.allow_repeat_tx = 1;
        return srtp_create(context, &policy);
    };
    if (const auto status = makeContext(ssrc_any_outbound, outboundKey, &session->mOutbound);
        status != srtp_err_status_ok)
        return fail("srtp_create (outbound) failed: " + std::to_string(status));
    // If this fails, the session is destroyed on return and its destructor frees the outbound
    // context already created.
    if (const auto status = makeContext(ssrc_any_inbound, inboundKey, &session->mInbound);
        status != srtp_err_status_ok)
        return fail("srtp_create (inbound) failed: " + std::to_string(status));
    return session;
}

SrtpSession::~SrtpSession() {
    if (mOutbound)
        srtp_dealloc(mOutbound);
    if (mInbound)
        srtp_dealloc(mInbound);
}

bool SrtpSession::protectRtp(binary& packet) {
    // A packet shorter than a fixed RTP header is refused before libsrtp parses it.
    if (packet.size() < kMinRtpSize)
        return false;
    int size = static_cast<int>(packet.size());
    // Grows by the largest trailer libsrtp may append; on success size holds the protected length,
    // and the buffer is cut back to it.
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    std::lock_guard lock(mOutboundMutex);
    const auto status = srtp_protect(mOutbound, packet.data(), &size);
    // A failed protect leaves an empty packet, so nothing half-processed can be sent.
    packet.resize(status == srtp_err_status_ok ? static_cast<size_t>(size) : 0);
    if (status != srtp_err_status_ok)
        log(LogLevel::Warning, "SRTP protect failed: ", static_cast<int>(status));
    return status == srtp_err_status_ok;
}

bool SrtpSession::protectRtcp(binary& packet) {
    if (packet.size() < kMinRtcpSize)
        return false;
    int size = static_cast<int>(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4); // 4: the SRTCP index
    std::lock_guard lock(mOutboundMutex);
    const auto status = srtp_protect_rtcp(mOutbound, packet.data(), &size);
    packet.resize(status == srtp_err_status_ok ? static_cast<size_t>(size) : 0);
    if (status != srtp_err_status_ok)
        log(LogLevel::Warning, "SRTCP protect failed: ", static_cast<int>(status));
    return status == srtp_err_status_ok;
}

bool SrtpSession::unprotectRtp(binary& packet) {
    if (packet.size() < kMinRtpSize)
        return false;
    int size = static_cast<int>(packet.size());
    std::lock_guard lock(mInboundMutex);
    // On success size shrinks by the trailer libsrtp strips; on failure the packet keeps its
    // received contents and size.
    const auto status = srtp_unprotect(mInbound, packet.data(), &size);
    if (status != srtp_err_status_ok) {
        // Replays are expected (duplicated retransmissions) and not worth a line.
        if (status != srtp_err_status_replay_fail && status != srtp_err_status_replay_old)
            log(LogLevel::Debug, "SRTP unprotect failed: ", static_cast<int>(status));
        return false;
    }
    packet.resize(static_cast<size_t>(size));
    return true;
}

bool SrtpSession::unprotectRtcp(binary& packet) {
    if (packet.size() < kMinRtcpSize)
        return false;
    int size = static_cast<int>(packet.size());
    std::lock_guard lock(mInboundMutex);
    // For RTCP the removed trailer includes the SRTCP index along with the tag.
    const auto status = srtp_unprotect_rtcp(mInbound, packet.data(), &size);
    if (status != srtp_err_status_ok) {
        // Replay rejections stay silent here as well.
        if (status != srtp_err_status_replay_fail && status != srtp_err_status_replay_old)
            log(LogLevel::Debug, "SRTCP unprotect failed: ", static_cast<int>(status));
        return false;
    }
    packet.resize(static_cast<size_t>(size));
    return true;
}

} // namespace rtc
