/*
 * Runs a DTLS 1.2 session over a lower Transport, driving OpenSSL through a memory input BIO and a
 * custom output BIO that queues each written datagram in mOutput. Each entry point (start,
 * incoming, send, stop and the retransmission timer) locks mMutex, drives OpenSSL and records the
 * outcome in an Effects value. flush then, without the lock, sends queued datagrams, runs
 * handshakeDone on completion, delivers received data and reports one state change. start must run
 * first: until it builds mSsl, incoming and send do nothing.
 */
#include "rtc/dtlstransport.h"

#include "rtc/demux.h"
#include "rtc/log.h"
#include "rtc/timerscheduler.h"

#include <algorithm>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace rtc {

namespace {

// RFC 5764 section 4.1.2: the mandatory profile, which every browser accepts.
constexpr const char* kSrtpProfiles = "SRTP_AES128_CM_SHA1_80";
// RFC 5764 section 4.2: key and salt of both directions.
constexpr size_t kSrtpAes128CmMaterialSize = 2 * (16 + 14);
constexpr const char* kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";
// Largest DTLS record plus slack: application data never exceeds the SCTP packet size.
constexpr size_t kReadBufferSize = 16 * 1024 + 512;
// ECDHE with AEAD first; all need ECDSA or RSA certificates, which every peer in practice has.
constexpr const char* kCipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";

// Timers of every DTLS transport in the process. Created on first use and never destroyed, so a
// task that drops the last reference to a transport never has to join its own thread.
TimerScheduler& timers() {
    static auto* scheduler = new TimerScheduler();
    return *scheduler;
}

// Builds the method once per process on the first call. The lambda captures that call's arguments,
// so later calls get the same method whatever they pass. Only write and ctrl are installed.
BIO_METHOD* outputMethod(int (*write)(BIO*, const char*, int), long (*control)(BIO*, int, long, void*)) {
    static BIO_METHOD* method = [&] {
        BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quor dtls output");
        BIO_meth_set_write(created, write);
        BIO_meth_set_ctrl(created, control);
        return created;
    }();
    return method;
}

// One ex-data slot per process, holding the DtlsTransport behind each SSL so that verifyCallback
// can find it.
int transportIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Drains this thread's OpenSSL error queue into one "; "-joined string, so stale entries do not
// surface in a later report. An empty queue gives "no OpenSSL error".
std::string openSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? "no OpenSSL error" : text;
}

} // namespace

const char* dtlsRoleName(DtlsTransport::Role role) {
    return role == DtlsTransport::Role::Client ? "client" : "server";
}

DtlsTransport::DtlsTransport(std::shared_ptr<Transport> lower, Options options)
    : Transport(std::move(lower))
    , mOptions(std::move(options)) {}

// Cancels any pending retransmission. mContext is freed here even when set-up failed after
// creating it.
DtlsTransport::~DtlsTransport() {
    std::lock_guard lock(mMutex);
    if (mTimer)
        timers().cancel(mTimer);
    SSL_free(mSsl); // frees both buffers too
    SSL_CTX_free(mContext);
}

// Builds the context, the SSL object and the BIOs. On failure it writes error and returns false,
// leaving what was already created to the destructor, except the BIOs, which are freed here.
bool DtlsTransport::setUpLocked(std::string* error) {
    if (!mOptions.certificate) {
        *error = "no certificate";
        return false;
    }
    mContext = SSL_CTX_new(DTLS_method());
    if (!mContext) {
        *error = openSslErrors();
        return false;
    }
    // Pins both bounds, so only DTLS 1.2 is negotiated.
    SSL_CTX_set_min_proto_version(mContext, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(mContext, DTLS1_2_VERSION);
    // Tickets and renegotiation are off. SSL_OP_NO_QUERY_MTU makes OpenSSL use the MTU set below
    // instead of asking the BIO.
    SSL_CTX_set_options(mContext, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(mContext, 1);
    // Self-signed certificates: trust comes from the fingerprint in the signaled description.
    SSL_CTX_set_verify(mContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
    // Any failure here, including a key that does not match the certificate, ends set-up with
    // OpenSSL's queued errors as the message.
    if (SSL_CTX_set_cipher_list(mContext, kCipherList) != 1 ||
        SSL_CTX_use_certificate(mContext, mOptions.certificate->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(mContext, mOptions.certificate->privateKey()) != 1 ||
        SSL_CTX_check_private_key(mContext) != 1) {
        *error = openSslErrors();
        return false;
    }
    // Unlike most OpenSSL calls this one returns 0 on success.
    if (mOptions.useSrtp && SSL_CTX_set_tlsext_use_srtp(mContext, kSrtpProfiles) != 0) {
        *error = "use_srtp: " + openSslErrors();
        return false;
    }
    mSsl = SSL_new(mContext);
    mInput = BIO_new(BIO_s_mem());
    BIO* output = BIO_new(outputMethod(writeCallback, controlCallback));
    // If SSL_new succeeded, mSsl stays set, so start's guard sees it and the destructor frees it.
    if (!mSsl || !mInput || !output) {
        BIO_free(mInput);
        BIO_free(output);
        mInput = nullptr;
        *error = openSslErrors();
        return false;
    }
    BIO_set_mem_eof_return(mInput, -1); // an empty buffer means "wait for the next datagram"
    // The output BIO carries this transport for writeCallback, and it must be marked initialised
    // before OpenSSL writes through it.
    BIO_set_data(output, this);
    BIO_set_init(output, 1);
    // From here mSsl owns both BIOs, and SSL_free releases them.
    SSL_set_bio(mSsl, mInput, output);
    SSL_set_ex_data(mSsl, transportIndex(), this);
    SSL_set_options(mSsl, SSL_OP_NO_QUERY_MTU);
    // Both the record MTU and the link MTU are set, since OpenSSL's own MTU query is disabled.
    SSL_set_mtu(mSsl, static_cast<long>(mOptions.mtu));
    DTLS_set_link_mtu(mSsl, static_cast<long>(mOptions.mtu));
    // The client's first SSL_do_handshake writes the ClientHello; the server waits for one.
    if (mOptions.role == Role::Client)
        SSL_set_connect_state(mSsl);
    else
        SSL_set_accept_state(mSsl);
    return true;
}

// Only the first call does anything; a second call, or one after stop, returns at once. The
// handshake deadline is fixed here and covers every retransmission.
void DtlsTransport::start() {
    Effects effects;
    {
        std::lock_guard lock(mMutex);
        if (mSsl || mFinished)
            return;
        std::string error;
        mHandshakeDeadline = std::chrono::steady_clock::now() + mOptions.handshakeTimeout;
        if (!setUpLocked(&error)) {
            log(LogLevel::Error, "DTLS set-up failed: ", error);
            mFinished = true;
            effects.state = State::Failed;
        } else {
            // Connecting may be replaced in this same pass: if the first handshake step fails,
            // handshakeLocked sets Failed and only that is reported.
            effects.state = State::Connecting;
            handshakeLocked(effects);
        }
    }
    Transport::start(); // datagrams that arrived early are processed now
    // Sends the ClientHello queued by handshakeLocked, then reports the state.
    flush(std::move(effects));
}

void DtlsTransport::stop() {
    Transport::stop();
    Effects effects;
    {
        std::lock_guard lock(mMutex);
        if (mTimer) {
            timers().cancel(mTimer);
            mTimer = 0;
        }
        // close_notify is sent only after a completed handshake and only if the session has not
        // already ended. The alert is queued in mOutput and leaves in flush.
        if (mSsl && mHandshakeComplete && !mFinished)
            SSL_shutdown(mSsl); // close_notify, so the peer need not wait for a timeout
        // A transport that already failed or closed reports no second state.
        if (!mFinished)
            effects.state = State::Disconnected;
        mFinished = true;
    }
    flush(std::move(effects));
}

bool DtlsTransport::send(message_ptr message) {
    if (!message)
        return false;
    Effects effects;
    bool sent = false;
    {
        std::lock_guard lock(mMutex);
        if (!mSsl || !mHandshakeComplete || mFinished)
            return false;
        if (message->empty())
            return true; // an empty record carries nothing; the upper layer frames its own messages
        // The encrypted record goes into mOutput through writeCallback and is sent by flush. A
        // WANT_READ or WANT_WRITE result returns false without failing the transport.
        const int result = SSL_write(mSsl, message->data(), static_cast<int>(message->size()));
        sent = result > 0;
        if (!sent)
            checkErrorLocked(result, effects);
    }
    flush(std::move(effects));
    return sent;
}

// Returns a copy taken under the lock. It is empty until a handshake with use_srtp succeeds.
std::optional<DtlsTransport::SrtpKeys> DtlsTransport::srtpKeys() const {
    std::lock_guard lock(mMutex);
    return mSrtpKeys;
}

std::vector<uint8_t> DtlsTransport::exportKeyingMaterial(const std::string& label, size_t size) const {
    std::lock_guard lock(mMutex);
    std::vector<uint8_t> material(size);
    // No context value is used. Before the handshake, or on any export failure, the result is
    // empty whatever size was asked.
    if (!mSsl || !mHandshakeComplete ||
        SSL_export_keying_material(mSsl, material.data(), size, label.c_str(), label.size(), nullptr, 0, 0) !=
            1)
        return {};
    return material;
}

void DtlsTransport::incoming(message_ptr message) {
    if (!message)
        return;
    const PacketKind kind = classifyPacket(message->data(), message->size());
    if (kind == PacketKind::Rtp || kind == PacketKind::Rtcp) {
        incomingMedia(std::move(message));
        return;
    }
    if (kind != PacketKind::Dtls)
        return; // STUN is the ICE layer's; anything else has no business on this path
    Effects effects;
    {
        std::lock_guard lock(mMutex);
        // Datagrams that arrive before start or after the session ended are dropped.
        if (!mSsl || mFinished)
            return;
        // Feeds the whole datagram; OpenSSL reads its records from the memory buffer in the steps
        // below.
        BIO_write(mInput, message->data(), static_cast<int>(message->size()));
        if (!mHandshakeComplete)
            handshakeLocked(effects);
        // Checked again rather than in an else, so application data in the datagram that completes
        // the handshake is read in the same pass.
        if (mHandshakeComplete && !mFinished)
            readLocked(effects);
    }
    flush(std::move(effects));
}

// The default drops media; subclasses override it.
void DtlsTransport::incomingMedia(message_ptr) {}

bool DtlsTransport::handshakeDone() {
    return true;
}

bool DtlsTransport::sendRaw(message_ptr message) {
    return outgoing(std::move(message));
}

// While the handshake is still running this only keeps the retransmission timer armed. On
// completion it cancels the timer and, with use_srtp, exports 60 bytes (2 × (16 + 14)) for the
// negotiated profile; a missing profile or failed export ends the session as Failed.
void DtlsTransport::handshakeLocked(Effects& effects) {
    const int result = SSL_do_handshake(mSsl);
    if (result != 1) {
        checkErrorLocked(result, effects);
        if (!mFinished)
            armTimerLocked();
        return;
    }
    mHandshakeComplete = true;
    if (mTimer) {
        timers().cancel(mTimer);
        mTimer = 0;
    }
    if (mOptions.useSrtp) {
        const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(mSsl);
        std::vector<uint8_t> material(kSrtpAes128CmMaterialSize);
        if (!profile || SSL_export_keying_material(mSsl, material.data(), material.size(), kSrtpExporterLabel,
                                                   std::strlen(kSrtpExporterLabel), nullptr, 0, 0) != 1) {
            log(LogLevel::Error, "DTLS: the peer did not negotiate SRTP");
            SSL_shutdown(mSsl); // tell the peer, which would otherwise believe the link is up
            mFinished = true;
            effects.state = State::Failed;
            return;
        }
        mSrtpKeys = SrtpKeys{profile->name, std::move(material)};
    }
    effects.state = State::Connected;
}

// Reads records until SSL_read returns 0 or less: WANT_READ once the buffer is empty, ZERO_RETURN
// on close_notify, which checkErrorLocked turns into Disconnected. Each record gets a fresh
// 16896-byte buffer trimmed to its length, and delivery waits for flush.
void DtlsTransport::readLocked(Effects& effects) {
    for (;;) {
        auto buffer = std::make_shared<Message>(kReadBufferSize);
        const int result = SSL_read(mSsl, buffer->data(), static_cast<int>(buffer->size()));
        if (result <= 0) {
            checkErrorLocked(result, effects);
            return;
        }
        buffer->resize(static_cast<size_t>(result));
        effects.received.push_back(std::move(buffer));
    }
}

// WANT_READ and WANT_WRITE are normal with memory BIOs and change nothing. Any other error sets
// mFinished, so OpenSSL is not driven again, and overwrites effects.state; since Effects holds one
// state, the last one set in a pass is the one reported.
void DtlsTransport::checkErrorLocked(int result, Effects& effects) {
    const int error = SSL_get_error(mSsl, result);
    switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return;
    case SSL_ERROR_ZERO_RETURN: // close_notify from the peer
        log(LogLevel::Info, "DTLS: the peer closed the connection");
        mFinished = true;
        effects.state = State::Disconnected;
        return;
    default:
        log(LogLevel::Warning, "DTLS ", dtlsRoleName(mOptions.role), " failed (SSL error ", error,
            "): ", openSslErrors());
        mFinished = true;
        effects.state = State::Failed;
        return;
    }
}

// Replaces any pending task. When OpenSSL has no timer running (DTLSv1_get_timeout does not return
// 1), none is armed.
void DtlsTransport::armTimerLocked() {
    if (mTimer) {
        timers().cancel(mTimer);
        mTimer = 0;
    }
    timeval timeout{};
    if (DTLSv1_get_timeout(mSsl, &timeout) != 1)
        return;
    using Duration = std::chrono::steady_clock::duration;
    const Duration wanted = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
    const Duration untilDeadline = mHandshakeDeadline - std::chrono::steady_clock::now();
    // The delay is OpenSSL's wait capped by the time left to the deadline, and never negative.
    // With 1 s wanted and 300 ms left it is 300 ms, after which onTimer sees the deadline passed
    // and fails.
    const Duration delay = std::min(wanted, std::max(untilDeadline, Duration::zero()));
    // A weak pointer, so a pending task neither keeps the transport alive nor runs after its
    // destruction. The cast is needed because weak_from_this comes from Transport.
    std::weak_ptr<Transport> weak = weak_from_this();
    mTimer = timers().schedule(delay, [weak] {
        if (auto self = std::static_pointer_cast<DtlsTransport>(weak.lock()))
            self->onTimer();
    });
}

// Runs on the timer thread. mTimer is cleared first because this task has fired; a stopped,
// finished or completed session ignores it.
void DtlsTransport::onTimer() {
    Effects effects;
    {
        std::lock_guard lock(mMutex);
        mTimer = 0;
        if (!mSsl || mFinished || mHandshakeComplete)
            return;
        if (std::chrono::steady_clock::now() >= mHandshakeDeadline) {
            log(LogLevel::Warning, "DTLS ", dtlsRoleName(mOptions.role), ": handshake timed out");
            mFinished = true;
            effects.state = State::Failed;
        } else if (DTLSv1_handle_timeout(mSsl) < 0) {
            checkErrorLocked(-1, effects);
            if (!mFinished) {
                mFinished = true;
                effects.state = State::Failed;
            }
        } else {
            // OpenSSL has lengthened its own timeout, so the next wait is computed again.
            armTimerLocked();
        }
    }
    flush(std::move(effects));
}

// Queued datagrams go out first, outside mMutex, so the lower layer is never called with it held.
// Then come the handshakeDone hook on Connected, the received data and the state change.
void DtlsTransport::flush(Effects effects) {
    std::vector<message_ptr> output;
    {
        std::lock_guard lock(mMutex);
        output.swap(mOutput);
    }
    for (auto& datagram : output)
        outgoing(std::move(datagram));
    output.clear();
    // handshakeDone runs without the lock. If it rejects, a close_notify is queued and sent at
    // once, and Failed replaces Connected.
    if (effects.state == State::Connected && !handshakeDone()) {
        {
            std::lock_guard lock(mMutex);
            SSL_shutdown(mSsl);
            mFinished = true;
            output.swap(mOutput);
        }
        for (auto& datagram : output)
            outgoing(std::move(datagram));
        effects.state = State::Failed;
    }
    // Data is delivered before the state change, so records read in the completing pass reach recv
    // before Connected is reported.
    for (auto& message : effects.received)
        recv(std::move(message));
    if (effects.state)
        changeState(*effects.state);
}

// Each write from OpenSSL becomes one message copied from its buffer, and so one datagram.
// Returning size tells OpenSSL the whole write succeeded.
int DtlsTransport::writeCallback(BIO* bio, const char* data, int size) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    if (size <= 0)
        return 0;
    // Called inside an OpenSSL call, so mMutex is already held.
    self->mOutput.push_back(make_message(reinterpret_cast<const std::byte*>(data),
                                         reinterpret_cast<const std::byte*>(data) + size));
    return size;
}

// FLUSH must report success, since OpenSSL flushes after writing and this BIO holds nothing back.
// Every other command, MTU queries and pending counts included, returns 0.
long DtlsTransport::controlCallback(BIO*, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
    default:
        return 0;
    }
}

// OpenSSL's own verdict is ignored, so a self-signed peer passes the chain check and acceptance
// rests on the fingerprint alone. The transport is found through the SSL pointer in the store
// context and the ex-data slot set in setUpLocked.
int DtlsTransport::verifyCallback(int, X509_STORE_CTX* context) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transportIndex())) : nullptr;
    if (!self)
        return 0;
    // When no expected value results, or the computed fingerprint is empty, the certificate is
    // rejected.
    const auto expected = normalizeFingerprint(self->mOptions.remoteFingerprint);
    const std::string actual = certificateFingerprint(X509_STORE_CTX_get0_cert(context));
    if (!expected || actual.empty() || *expected != actual) {
        log(LogLevel::Warning, "DTLS: peer certificate fingerprint ", actual, " does not match the expected ",
            self->mOptions.remoteFingerprint);
        // Returning 0 here makes the handshake fail, which checkErrorLocked reports as Failed.
        X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

} // namespace rtc
