// RFC 7983 (updating RFC 5764 section 5.1.2): what a datagram on the one ICE path carries, told by its
// first octet, and for RTP/RTCP by the second (RFC 5761 section 4).
#pragma once

#include "rtc/common.h"

namespace rtc {

enum class PacketKind { Stun, ZrtpOrTurnChannel, Dtls, Rtp, Rtcp, Unknown };

// First octet   Kind
//   0 ..   3    STUN
//  16 ..  19    ZRTP
//  20 ..  63    DTLS
//  64 ..  79    TURN channel
// 128 .. 191    RTP, or RTCP when the second octet (payload type with marker bit) is 192 .. 223
// anything else (4-15, 80-127, 192-255) or an empty datagram: Unknown, to be dropped.
// A one-octet datagram in 128-191 cannot be told apart and is Unknown.
PacketKind classifyPacket(const std::byte* data, size_t size);

} // namespace rtc
