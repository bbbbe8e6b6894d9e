// DTLS 1.2 (RFC 6347) over the ICE path, with the DTLS-SRTP extension (RFC 5764) when media is
// negotiated. OpenSSL runs on memory buffers: datagrams from the lower layer are written into its
// read buffer, and each datagram it writes goes to the lower layer as one message, so records never
// straddle datagrams and flights respect the MTU. The peer certificate is accepted only when its
// SHA-256 fingerprint equals the one the remote description announced (RFC 8122 section 5).
//
// Threads: incoming() runs on the lower layer's thread, retransmission timers on the library's timer
// thread and send() on any thread; all OpenSSL calls are serialised by mMutex. Datagrams, received
// data and state changes leave after the mutex is released.
#pragma once

#include "rtc/certificate.h"
#include "rtc/transport.h"

#include <chrono>
#include <cstdint>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace rtc {

class DtlsTransport : public Transport {
public:
    // Client = a=setup:active (sends the ClientHello); Server = a=setup:passive.
    enum class Role { Client, Server };

    // The SRTP protection profile chosen in the handshake and the exported keys (RFC 5764 section 4.2):
    // client write key, server write key, client write salt, server write salt.
    struct SrtpKeys {
        std::string profile; // OpenSSL's profile name, e.g. "SRTP_AES128_CM_SHA1_80"
        std::vector<uint8_t> material;
    };

    // RFC 8831 section 5 and common path MTUs: keep every datagram well below 1280 octets.
    static constexpr size_t kDefaultMtu = 1200;
    // RFC 6347 section 4.2.4.1 lets the timer double until the handshake gives up; beyond this the
    // peer is taken as gone.
    static constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};

    struct Options {
        Role role = Role::Client;
        std::shared_ptr<Certificate> certificate;
        std::string remoteFingerprint; // as in a=fingerprint:sha-256; empty fails every handshake
        bool useSrtp = false;
        size_t mtu = kDefaultMtu;
        std::chrono::milliseconds handshakeTimeout = kDefaultHandshakeTimeout;
    };

    DtlsTransport(std::shared_ptr<Transport> lower, Options options);
    ~DtlsTransport() override;

    // Registers with the lower layer and begins the handshake.
    void start() override;
    // Sends close_notify and unregisters; nothing more is received.
    void stop() override;
    // Application data (SCTP packets): false unless the handshake is complete.
    bool send(message_ptr message) override;

    Role role() const { return mOptions.role; }
    // Set once the state is Connected and use_srtp was negotiated.
    std::optional<SrtpKeys> srtpKeys() const;
    // Exports keying material (RFC 5705) after the handshake; empty on failure.
    std::vector<uint8_t> exportKeyingMaterial(const std::string& label, size_t size) const;

protected:
    void incoming(message_ptr message) override;
    // An RTP or RTCP datagram from the wire (RFC 7983); plain DTLS drops it.
    virtual void incomingMedia(message_ptr message);
    // Runs once on the handshake's completion, before the state becomes Connected; returning false
    // fails the transport.
    virtual bool handshakeDone();
    // Sends a datagram to the lower layer unchanged (SRTP packets).
    bool sendRaw(message_ptr message);

private:
    // What one pass over OpenSSL produced, to be acted on after the mutex is released.
    struct Effects {
        std::vector<message_ptr> received;
        std::optional<State> state;
    };

    static int writeCallback(BIO* bio, const char* data, int size);
    static long controlCallback(BIO* bio, int command, long number, void* pointer);
    static int verifyCallback(int preverified, X509_STORE_CTX* context);

    bool setUpLocked(std::string* error);
    void handshakeLocked(Effects& effects);
    void readLocked(Effects& effects);
    void checkErrorLocked(int result, Effects& effects);
    void armTimerLocked();
    void onTimer();
    void flush(Effects effects);

    const Options mOptions;
    mutable std::mutex mMutex; // guards every field below
    SSL_CTX* mContext = nullptr;
    SSL* mSsl = nullptr;
    BIO* mInput = nullptr;            // memory buffer; owned by mSsl
    std::vector<message_ptr> mOutput; // datagrams written by OpenSSL, sent after unlocking
    bool mHandshakeComplete = false;
    bool mFinished = false; // failed or closed: OpenSSL is not driven any more
    uint64_t mTimer = 0;    // pending retransmission task, 0 when none
    std::chrono::steady_clock::time_point mHandshakeDeadline;
    std::optional<SrtpKeys> mSrtpKeys;
};

const char* dtlsRoleName(DtlsTransport::Role role);

} // namespace rtc
