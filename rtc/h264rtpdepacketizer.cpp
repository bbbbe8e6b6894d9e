#include "rtc/h264rtpdepacketizer.h"

#include "rtc/byteio.h"
#include "rtc/log.h"
#include "rtc/rtp.h"

namespace rtc {

namespace {
// RFC 6184 5.2: NAL unit types 1-23 are single NAL unit packets, 24 is STAP-A, 28 FU-A.
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
// Extended sequence numbers start high so that packets reordered before the first one still fit.
constexpr uint64_t kSequenceOrigin = uint64_t(1) << 32;
} // namespace

H264RtpDepacketizer::H264RtpDepacketizer(Separator separator)
    : mSeparator(separator) {}

void H264RtpDepacketizer::incoming(message_vector& messages, const message_callback&) {
    message_vector result;
    message_vector frames;
    {
        std::lock_guard lock(mMutex);
        for (auto& message : messages) {
            if (!message)
                continue;
            if (!isRtpMessage(*message)) {
                result.push_back(std::move(message));
                continue;
            }
            auto packet = RtpPacket::parse(*message);
            if (!packet) {
                log(LogLevel::Verbose, "H.264 depacketizer: dropped a malformed RTP packet of ",
                    message->size(), " octets");
                continue;
            }
            insert(extend(packet->sequenceNumber), packet->ssrc,
                   Packet{packet->timestamp, packet->marker, packet->payloadType,
                          binary(packet->payload.begin(), packet->payload.end())});
        }
        deliverReady(frames);
    }
    for (auto& frame : frames)
        result.push_back(std::move(frame));
    messages = std::move(result);
}

uint64_t H264RtpDepacketizer::extend(uint16_t sequenceNumber) {
    if (!mStarted) {
        mStarted = true;
        mHighest = kSequenceOrigin + sequenceNumber;
        mNextSequence = mHighest;
        return mHighest;
    }
    const auto delta =
        static_cast<int16_t>(static_cast<uint16_t>(sequenceNumber - static_cast<uint16_t>(mHighest)));
    const uint64_t extended = mHighest + static_cast<uint64_t>(static_cast<int64_t>(delta));
    if (delta > 0)
        mHighest = extended;
    return extended;
}

void H264RtpDepacketizer::insert(uint64_t sequence, uint32_t ssrc, Packet packet) {
    // A new source, or a packet far behind anything still wanted, is a sender that started again
    // (new sequence numbers): start over with it rather than drop its stream as late.
    if ((mSsrc && *mSsrc != ssrc) || (mDelivered && sequence + kMaxPendingPackets < mNextSequence)) {
        log(LogLevel::Info, "H.264 depacketizer: sender restarted (SSRC ", ssrc, ", sequence ",
            static_cast<uint16_t>(sequence), "), ", mPending.size(), " pending packets dropped");
        mPending.clear();
        mHighest = sequence;
        mNextSequence = sequence;
        mDelivered = false;
    }
    mSsrc = ssrc;
    if (sequence < mNextSequence) {
        // Before anything was delivered, an earlier packet is a reordered start of the stream;
        // afterwards it belongs to a delivered or abandoned unit (a duplicate or too late).
        if (mDelivered)
            return;
        mNextSequence = sequence;
    }
    mPending.emplace(sequence, std::move(packet)); // a duplicate leaves the first copy
}

void H264RtpDepacketizer::deliverReady(message_vector& out) {
    for (;;) {
        auto it = mPending.find(mNextSequence);
        bool complete = false;
        uint64_t end = mNextSequence;
        if (it != mPending.end()) {
            const uint32_t timestamp = it->second.timestamp;
            while (it != mPending.end() && it->first == end && it->second.timestamp == timestamp) {
                if (it->second.marker) {
                    complete = true;
                    ++end;
                    break;
                }
                ++it;
                ++end;
            }
            // A sender that omits the marker still ends the unit with the next timestamp.
            if (!complete && it != mPending.end() && it->first == end && it->second.timestamp != timestamp)
                complete = true;
        }
        if (!complete) {
            if (!giveUpStaleGap())
                return;
            continue;
        }
        if (auto frame = assemble(mNextSequence, end))
            out.push_back(std::move(frame));
        mPending.erase(mPending.find(mNextSequence), mPending.lower_bound(end));
        mNextSequence = end;
        mDelivered = true;
    }
}

bool H264RtpDepacketizer::giveUpStaleGap() {
    if (mPending.empty())
        return false;
    size_t unitsBehind = 0;
    for (const auto& [sequence, packet] : mPending)
        unitsBehind += packet.marker ? 1 : 0;
    if (unitsBehind < kMaxUnitsBehindGap && mPending.size() < kMaxPendingPackets)
        return false;

    // Resume at the first packet known to open a unit: one whose predecessor is here and ended a
    // unit (marker) or belongs to another timestamp. Failing that, the first packet of a timestamp
    // other than the broken unit's; its unit may still lack its start, which assembly tolerates.
    const uint32_t brokenTimestamp = mPending.begin()->second.timestamp;
    const uint64_t missing = mNextSequence;
    const size_t pendingBefore = mPending.size();
    auto resume = mPending.end();
    for (auto it = std::next(mPending.begin()); it != mPending.end(); ++it) {
        auto previous = std::prev(it);
        if (previous->first + 1 == it->first &&
            (previous->second.marker || previous->second.timestamp != it->second.timestamp)) {
            resume = it;
            break;
        }
    }
    if (resume == mPending.end()) {
        resume = std::find_if(mPending.begin(), mPending.end(),
                              [&](const auto& entry) { return entry.second.timestamp != brokenTimestamp; });
    }
    if (resume == mPending.end()) {
        mNextSequence = mHighest + 1;
        mPending.clear();
    } else {
        mNextSequence = resume->first;
        mPending.erase(mPending.begin(), resume);
    }
    log(LogLevel::Info, "H.264 depacketizer: gave up waiting for sequence ", static_cast<uint16_t>(missing),
        " (timestamp ", brokenTimestamp, "), dropped ", pendingBefore - mPending.size(), " packets");
    mDelivered = true;
    return true;
}

void H264RtpDepacketizer::appendNalUnit(binary& out, std::span<const std::byte> unit) const {
    if (unit.empty())
        return;
    switch (mSeparator) {
    case Separator::Length:
        appendU32(out, static_cast<uint32_t>(unit.size()));
        break;
    case Separator::ShortStartSequence:
        appendU24(out, 1);
        break;
    case Separator::LongStartSequence:
    case Separator::StartSequence:
        appendU32(out, 1);
        break;
    }
    appendBytes(out, unit);
}

message_ptr H264RtpDepacketizer::assemble(uint64_t first, uint64_t end) {
    const auto begin = mPending.find(first);
    const auto stop = mPending.lower_bound(end);
    // One allocation each: a key frame is hundreds of packets.
    size_t payloadTotal = 0;
    size_t packets = 0;
    for (auto it = begin; it != stop; ++it, ++packets)
        payloadTotal += it->second.payload.size();
    binary out;
    out.reserve(payloadTotal + 4 * packets);
    binary fragmented;
    fragmented.reserve(payloadTotal);
    bool inFragment = false;
    for (auto it = begin; it != stop; ++it) {
        std::span<const std::byte> payload = it->second.payload;
        if (payload.empty())
            continue;
        const uint8_t type = nalUnitType(payload[0]);
        if (type >= 1 && type <= 23) {
            inFragment = false; // an unfinished fragmented unit before this one is lost
            appendNalUnit(out, payload);
        } else if (type == kStapA) {
            inFragment = false;
            // RFC 6184 5.7.1: after the STAP-A header, each unit is a 16-bit size and the unit.
            ByteReader reader(payload.subspan(1));
            uint16_t size = 0;
            std::span<const std::byte> unit;
            while (reader.readU16(size) && reader.readBytes(size, unit))
                appendNalUnit(out, unit);
        } else if (type == kFuA && payload.size() > 2) {
            const uint8_t indicator = std::to_integer<uint8_t>(payload[0]);
            const uint8_t header = std::to_integer<uint8_t>(payload[1]);
            if (header & kFuStart) {
                fragmented.assign(1, static_cast<std::byte>((indicator & 0xE0) | (header & 0x1F)));
                inFragment = true;
            } else if (!inFragment) {
                continue; // the start of this unit is missing
            }
            fragmented.insert(fragmented.end(), payload.begin() + 2, payload.end());
            if (header & kFuEnd) {
                appendNalUnit(out, fragmented);
                inFragment = false;
            }
        }
        // Other types (STAP-B, MTAP, FU-B, reserved) do not occur in packetization mode 1.
    }
    if (out.empty())
        return nullptr;
    const auto& last = std::prev(stop)->second;
    auto info = std::make_shared<FrameInfo>(begin->second.payloadType, last.timestamp);
    info->timestampSeconds = std::chrono::duration<double>(static_cast<double>(last.timestamp) / kClockRate);
    return make_message(std::move(out), Message::Binary, 0, std::move(info));
}

} // namespace rtc
