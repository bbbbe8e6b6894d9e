// The receiving side's RTCP for one incoming stream (RFC 3550 6.4.2, appendix A): learns the
// remote SSRC (from RTP, or beforehand from the description's a=ssrc), tracks sequence numbers,
// loss and interarrival jitter, takes in the sender's reports, and about once per report interval
// sends a receiver report with LSR/DLSR plus an SDES CNAME straight to the transport. RTCP
// messages end here; RTP passes on unchanged. requestKeyframe sends a picture loss indication.
//
// Threads: incoming() and requestKeyframe() may be called from any thread; state is guarded by an
// internal mutex and `send` is called after it is released.
#pragma once

#include "rtc/clock.h"
#include "rtc/mediahandler.h"

namespace rtc {

class RtcpReceivingSession : public MediaHandler {
public:
    static constexpr std::chrono::milliseconds kDefaultReportInterval{1000};

    // clockRate is the media clock, used for the jitter; the description may set it later.
    explicit RtcpReceivingSession(uint32_t clockRate = 90000);

    // Takes the remote SSRC from the section's a=ssrc lines and the clock rate from its first format,
    // so that a PLI sent before any RTP names the right source.
    void media(const Description::Media& description) override;
    void incoming(message_vector& messages, const message_callback& send) override;
    bool requestKeyframe(const message_callback& send) override;
    // Sends a REMB asking the sender to stay below bitrate (bits per second).
    bool requestBitrate(uint64_t bitrate, const message_callback& send);

    void setRemoteSsrc(uint32_t ssrc);
    void setClockRate(uint32_t clockRate);
    void setReportInterval(steady_clock::duration interval);
    uint32_t localSsrc() const { return mLocalSsrc; }
    std::optional<uint32_t> remoteSsrc() const;

private:
    struct SourceStats {
        bool started = false;
        uint16_t maxSequence = 0;
        uint32_t cycles = 0; // count of wraps, shifted by 16
        uint32_t baseSequence = 0;
        uint32_t badSequence = 0;
        uint32_t received = 0;
        uint32_t expectedPrior = 0;
        uint32_t receivedPrior = 0;
        bool haveTransit = false;
        int64_t transit = 0;
        double jitter = 0;
    };

    void onRtp(uint16_t sequenceNumber, uint32_t timestamp, uint32_t ssrc, steady_clock::time_point now);
    void onRtcp(const Message& message, steady_clock::time_point now);
    message_ptr makeReport(steady_clock::time_point now);

    const uint32_t mLocalSsrc;
    const std::string mCname;
    const steady_clock::time_point mEpoch;

    mutable std::mutex mMutex; // guards the fields below
    uint32_t mClockRate;
    steady_clock::duration mInterval = kDefaultReportInterval;
    std::optional<uint32_t> mRemoteSsrc;
    SourceStats mStats;
    uint32_t mLastSrNtpMiddle = 0;
    std::optional<steady_clock::time_point> mLastSrArrival;
    std::optional<steady_clock::time_point> mLastReportTime;
};

} // namespace rtc
