/*
 * Keeps receive statistics for one remote RTP source and turns them into RTCP receiver reports.
 * incoming consumes control messages, passing their sender reports to onRtcp, and passes every
 * other message on. It feeds each parsed RTP packet to onRtp, which tracks sequence numbers,
 * wraps, restarts and jitter in mStats. After a batch with media, makeReport builds a receiver
 * report plus SDES compound once the interval has passed. State changes happen under mMutex, and
 * reports go out through send after the lock is released.
 */
#include "rtc/rtcpreceivingsession.h"

#include "rtc/log.h"
#include "rtc/random.h"
#include "rtc/rtcp.h"
#include "rtc/rtcpfeedback.h"
#include "rtc/rtp.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace rtc {

namespace {

// RFC 3550 A.1: a jump of up to MAX_DROPOUT ahead is accepted; up to MAX_MISORDER behind is a late
// packet; anything else is a restart only once it is confirmed by the next packet.
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
constexpr uint32_t kSequenceModulo = 1u << 16;

std::string randomCname() {
    char text[17];
    // Writes 16 hex digits of a random 64-bit value; the 17th byte holds the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random64()));
    return text;
}

} // namespace

RtcpReceivingSession::RtcpReceivingSession(uint32_t clockRate)
    : mLocalSsrc(random32())
    , mCname(randomCname())
    , mEpoch(steady_clock::now())
    , mClockRate(clockRate) {
    // Rejected because the jitter turns arrival times into clock units by multiplying with this
    // rate.
    if (clockRate == 0)
        throw std::invalid_argument("RTP clock rate must not be 0");
}

void RtcpReceivingSession::setRemoteSsrc(uint32_t ssrc) {
    std::lock_guard lock(mMutex);
    // A new SSRC starts the statistics over; setting the same one keeps them.
    if (mRemoteSsrc != ssrc)
        mStats = {};
    mRemoteSsrc = ssrc;
}

void RtcpReceivingSession::media(const Description::Media& description) {
    const auto ssrcs = description.getSSRCs();
    if (!ssrcs.empty())
        setRemoteSsrc(ssrcs.front());
    const auto payloadTypes = description.payloadTypes();
    // Only the first format's rtpmap is used; a missing map or a rate of 0 leaves the clock rate
    // as it is.
    if (!payloadTypes.empty())
        if (const auto* map = description.rtpMap(payloadTypes.front()); map && map->clockRate > 0)
            setClockRate(static_cast<uint32_t>(map->clockRate));
}

void RtcpReceivingSession::setClockRate(uint32_t clockRate) {
    if (clockRate == 0)
        return;
    std::lock_guard lock(mMutex);
    mClockRate = clockRate;
}

void RtcpReceivingSession::setReportInterval(steady_clock::duration interval) {
    std::lock_guard lock(mMutex);
    mInterval = interval;
}

std::optional<uint32_t> RtcpReceivingSession::remoteSsrc() const {
    std::lock_guard lock(mMutex);
    return mRemoteSsrc;
}

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send) {
    const auto now = steady_clock::now();
    message_ptr report;
    {
        std::lock_guard lock(mMutex);
        message_vector rest;
        rest.reserve(messages.size());
        bool media = false;
        for (auto& message : messages) {
            if (!message)
                continue;
            // Control messages are read as RTCP and dropped from the batch.
            if (message->type == Message::Control) {
                onRtcp(*message, now);
                continue;
            }
            if (isRtpMessage(*message)) {
                auto packet = RtpPacket::parse(*message);
                if (packet) {
                    onRtp(packet->sequenceNumber, packet->timestamp, packet->ssrc, now);
                    media = true;
                }
            }
            rest.push_back(std::move(message));
        }
        messages = std::move(rest);
        // The first report goes out with the first media, since there is no previous report time;
        // later ones need a batch with RTP after the interval.
        if (media && mStats.started && (!mLastReportTime || now - *mLastReportTime >= mInterval)) {
            mLastReportTime = now;
            report = makeReport(now);
        }
    }
    if (report && send)
        send(std::move(report));
}

void RtcpReceivingSession::onRtp(uint16_t sequenceNumber, uint32_t timestamp, uint32_t ssrc,
                                 steady_clock::time_point now) {
    // A packet with a different SSRC adopts that source and resets the statistics.
    if (mRemoteSsrc != ssrc) {
        mRemoteSsrc = ssrc;
        mStats = {};
    }
    auto& s = mStats;
    if (!s.started) {
        s.started = true;
        s.maxSequence = sequenceNumber;
        s.baseSequence = sequenceNumber;
        // One above any 16-bit value, so no packet matches until a large jump sets it.
        s.badSequence = kSequenceModulo + 1;
    } else {
        const uint16_t delta = static_cast<uint16_t>(sequenceNumber - s.maxSequence);
        // delta is the distance ahead modulo 2^16. Below 3000 is an accepted advance, and a number
        // smaller than the old maximum means a wrap: 65535 then 2 gives delta 3 and adds 65536 to
        // cycles.
        if (delta < kMaxDropout) {
            if (sequenceNumber < s.maxSequence)
                s.cycles += kSequenceModulo;
            s.maxSequence = sequenceNumber;
        } else if (delta <= kSequenceModulo - kMaxMisorder) {
            // A very large jump: the sender restarted if the next packet continues from here.
            if (sequenceNumber == s.badSequence) {
                log(LogLevel::Info, "RTCP receiver: sender of SSRC ", ssrc, " restarted at sequence ",
                    sequenceNumber);
                s = {};
                s.started = true;
                s.maxSequence = sequenceNumber;
                s.baseSequence = sequenceNumber;
                s.badSequence = kSequenceModulo + 1;
            } else {
                // Remembers the number that would confirm a restart, and leaves this packet out of
                // the counts and the jitter.
                s.badSequence = (uint32_t(sequenceNumber) + 1) & (kSequenceModulo - 1);
                return;
            }
        }
        // Otherwise a duplicate or reordered packet: counted, no change of the highest number.
    }
    ++s.received;

    // RFC 3550 A.8: jitter from the difference of relative transit times, in clock units.
    const auto elapsed = std::chrono::duration<double>(now - mEpoch).count();
    // Arrival time in media clock units since mEpoch, so it can be compared with the RTP
    // timestamp.
    const auto arrival = static_cast<int64_t>(std::llround(elapsed * mClockRate));
    const int64_t transit = arrival - static_cast<int64_t>(timestamp);
    if (s.haveTransit) {
        // Timestamps wrap modulo 2^32: take the difference in that ring.
        auto d = static_cast<int32_t>(static_cast<uint32_t>(transit - s.transit));
        // Moves the estimate by a sixteenth of the gap: with jitter 0 and d of 160, it becomes 10.
        s.jitter += (std::abs(static_cast<double>(d)) - s.jitter) / 16.0;
    }
    s.transit = transit;
    s.haveTransit = true;
}

void RtcpReceivingSession::onRtcp(const Message& message, steady_clock::time_point now) {
    auto packets = splitRtcpCompound(message);
    if (!packets)
        return;
    for (const auto& packet : *packets) {
        auto report = RtcpSenderReport::parse(packet);
        // Until the remote SSRC is known, any sender report is taken.
        if (report && (!mRemoteSsrc || *mRemoteSsrc == report->ssrc)) {
            mLastSrNtpMiddle = ntpMiddle32(report->ntpTimestamp);
            mLastSrArrival = now;
        }
    }
}

message_ptr RtcpReceivingSession::makeReport(steady_clock::time_point now) {
    auto& s = mStats;
    // RFC 3550 A.3.
    const uint32_t extendedMax = s.cycles + s.maxSequence;
    // Example: base 100 and maximum 199 with no wrap give 100 expected; with 95 received, 5 are
    // lost.
    const int64_t expected = int64_t(extendedMax) - int64_t(s.baseSequence) + 1;
    const int64_t lost = expected - int64_t(s.received);
    const int64_t expectedInterval = expected - s.expectedPrior;
    const int64_t receivedInterval = int64_t(s.received) - s.receivedPrior;
    const int64_t lostInterval = expectedInterval - receivedInterval;
    s.expectedPrior = static_cast<uint32_t>(expected);
    s.receivedPrior = s.received;

    RtcpReportBlock block;
    block.ssrc = mRemoteSsrc.value_or(0);
    // The fraction of the interval lost, in units of 1/256: 5 lost of 100 gives 1280/100 = 12. No
    // loss, or a negative count, gives 0.
    block.fractionLost =
        (expectedInterval <= 0 || lostInterval <= 0)
            ? 0
            : static_cast<uint8_t>(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
    // Clamped to the signed 24-bit range of the report field.
    block.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
    block.highestSequence = extendedMax;
    block.jitter = static_cast<uint32_t>(s.jitter);
    // LSR and DLSR are only set once a sender report from this source has arrived.
    if (mLastSrArrival) {
        block.lastSenderReport = mLastSrNtpMiddle;
        block.delaySinceLastReport = toDlsrUnits(now - *mLastSrArrival);
    }

    RtcpReceiverReport report;
    report.ssrc = mLocalSsrc;
    report.reports.push_back(block);
    RtcpSourceDescription sdes;
    sdes.chunks.push_back({mLocalSsrc, {{static_cast<uint8_t>(SdesItemType::CName), mCname}}});

    binary compound;
    report.appendTo(compound);
    sdes.appendTo(compound);
    return make_message(std::move(compound), Message::Control);
}

bool RtcpReceivingSession::requestKeyframe(const message_callback& send) {
    const auto remote = remoteSsrc();
    // Fails, sending nothing, without a known remote SSRC or a send callback.
    if (!remote || !send)
        return false;
    binary packet;
    RtcpPictureLoss{mLocalSsrc, *remote}.appendTo(packet);
    send(make_message(std::move(packet), Message::Control));
    return true;
}

bool RtcpReceivingSession::requestBitrate(uint64_t bitrate, const message_callback& send) {
    const auto remote = remoteSsrc();
    if (!remote || !send)
        return false;
    binary packet;
    // The REMB names the remote SSRC as its only source.
    RtcpRemb{mLocalSsrc, bitrate, {*remote}}.appendTo(packet);
    send(make_message(std::move(packet), Message::Control));
    return true;
}

} // namespace rtc
