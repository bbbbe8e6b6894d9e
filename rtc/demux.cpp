/*
 * Sorts a datagram on the shared ICE path into STUN, ZRTP/TURN channel, DTLS, RTP, RTCP or Unknown
 * by its first octet, using the second octet as well for the RTP range.
 */
#include "rtc/demux.h"

namespace rtc {

PacketKind classifyPacket(const std::byte* data, size_t size) {
    if (size == 0 || !data)
        return PacketKind::Unknown;
    const auto first = std::to_integer<unsigned>(data[0]);
    if (first <= 3)
        return PacketKind::Stun;
    if ((first >= 16 && first <= 19) || (first >= 64 && first <= 79))
        return PacketKind::ZrtpOrTurnChannel;
    if (first >= 20 && first <= 63)
        return PacketKind::Dtls;
    if (first >= 128 && first <= 191) {
        if (size < 2)
            return PacketKind::Unknown;
        const auto second = std::to_integer<unsigned>(data[1]);
        // Example: the octets 0x80 0xC8 (200) give RTCP, and 0x80 0x60 (96) give RTP.
        return second >= 192 && second <= 223 ? PacketKind::Rtcp : PacketKind::Rtp;
    }
    return PacketKind::Unknown;
}

} // namespace rtc
