/*
 * Sends and receives SRTP media for one DTLS-SRTP association. handshakeDone builds the
 * SrtpSession from the exported keys and publishes it under mSessionMutex. sendMedia and
 * incomingMedia take a shared_ptr copy through session(), so a packet being protected keeps its
 * session alive. Until a session exists, outgoing media fails and incoming media is counted as
 * dropped.
 */
#include "rtc/srtptransport.h"

#include "rtc/demux.h"
#include "rtc/log.h"

namespace rtc {

DtlsSrtpTransport::DtlsSrtpTransport(std::shared_ptr<Transport> lower, Options options)
    : DtlsTransport(std::move(lower), [&] {
        options.useSrtp = true;
        return std::move(options);
    }()) {}

DtlsSrtpTransport::~DtlsSrtpTransport() = default;

bool DtlsSrtpTransport::sendMedia(const message_ptr& message) {
    if (!message)
        return false;
    auto srtp = session();
    if (!srtp)
        return false;
    const PacketKind kind = classifyPacket(message->data(), message->size());
    if (kind != PacketKind::Rtp && kind != PacketKind::Rtcp)
        return false;
    // Protection grows the packet in place, so it works on a copy and leaves the caller's message
    // unchanged.
    binary packet(message->begin(), message->end());
    const bool ok = kind == PacketKind::Rtcp ? srtp->protectRtcp(packet) : srtp->protectRtp(packet);
    return ok && sendRaw(make_message(std::move(packet),
                                      kind == PacketKind::Rtcp ? Message::Control : Message::Binary));
}

void DtlsSrtpTransport::onMedia(message_callback callback) {
    mMedia.set(std::move(callback));
}

void DtlsSrtpTransport::incomingMedia(message_ptr message) {
    auto srtp = session();
    if (!srtp) {
        ++mDroppedInbound; // media before the handshake ended cannot be decrypted
        return;
    }
    // Only RTCP is told apart here; everything else takes the RTP path, where unprotectRtp rejects
    // what it cannot authenticate.
    const bool rtcp = classifyPacket(message->data(), message->size()) == PacketKind::Rtcp;
    binary packet(std::move(*message));
    if (!(rtcp ? srtp->unprotectRtcp(packet) : srtp->unprotectRtp(packet))) {
        ++mDroppedInbound;
        return;
    }
    mMedia.push(make_message(std::move(packet), rtcp ? Message::Control : Message::Binary));
}

bool DtlsSrtpTransport::handshakeDone() {
    const auto keys = srtpKeys();
    if (!keys)
        return false;
    std::string error;
    std::shared_ptr<SrtpSession> created =
        SrtpSession::create(keys->profile, keys->material, role() == Role::Client, &error);
    if (!created) {
        log(LogLevel::Error, "SRTP set-up failed: ", error);
        return false;
    }
    std::lock_guard lock(mSessionMutex);
    mSession = std::move(created);
    return true;
}

std::shared_ptr<SrtpSession> DtlsSrtpTransport::session() const {
    std::lock_guard lock(mSessionMutex);
    return mSession;
}

} // namespace rtc
