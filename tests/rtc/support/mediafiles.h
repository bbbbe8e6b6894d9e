// Reading media files made by the oracle tools: H.264 Annex-B streams split into access units,
// Ogg Opus files split into packets, and pcap files written from datagrams.
#pragma once

#include "rtc/common.h"

namespace rtc::test {

// Splits an Annex-B stream into access units (H.264 7.4.1.2.3): a unit starts at an access unit
// delimiter, SEI or parameter set that follows a slice, or at a slice whose first_mb_in_slice is 0.
std::vector<binary> splitAccessUnits(const binary& stream);
// The same NAL units, each behind a four-octet start code.
binary withLongStartCodes(const binary& accessUnit);
// True when the access unit holds an IDR slice.
bool isKeyFrame(const binary& accessUnit);

// The audio packets of an Ogg Opus file (RFC 7845), without the two header packets.
std::vector<binary> readOggOpusPackets(const binary& file);

// A pcap file (link type raw IPv4) of UDP datagrams from 127.0.0.1:srcPort to 127.0.0.1:dstPort.
binary pcapOfUdp(const std::vector<binary>& datagrams, uint16_t srcPort, uint16_t dstPort);

binary fromString(const std::string& text);
std::string toText(const binary& data);

} // namespace rtc::test
