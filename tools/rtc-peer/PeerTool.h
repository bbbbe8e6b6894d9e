// The command-line peer: one PeerConnection whose descriptions and candidates travel as JSON lines on
// standard output (local) and standard input (remote), with an optional H.264 sender and receiver
// and the "quor-stats" channel that answers "ping:" with "pong:". State changes and the final
// statistics are JSON lines on standard error.
//
// Threads: run() on the main thread; a reader thread for standard input and a sender thread for
// video; library callbacks on the library's threads. Output lines are written under mOutputMutex.
#pragma once

#include "AccessUnitReader.h"
#include "rtc/peerconnection.h"

#include <QJsonObject>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace quor::rtcpeer {

struct Options {
    bool offer = true;
    std::string sendH264;
    std::string receiveH264;
    int fps = 30;
    double durationSeconds = 10;
    double pliIntervalSeconds = 0; // 0: never ask the remote sender for key frames
    bool stopOnEof = false;        // end early, with the statistics, once standard input closes
    std::string bindAddress;
    std::vector<std::string> iceServers; // "stun:host:port", "turn:user:pass@host:port"
};

// Parses the command line; false (and a message in error) on bad usage.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);
const char* usage();

class PeerTool {
public:
    explicit PeerTool(Options options);
    ~PeerTool();
    PeerTool(const PeerTool&) = delete;
    PeerTool& operator=(const PeerTool&) = delete;

    // Runs for the configured duration; the exit status (0 once the peer connected).
    int run();

private:
    void setUp();
    void readInput();
    void handleLine(const std::string& line);
    void attachChannel(const std::shared_ptr<rtc::DataChannel>& channel);
    void attachIncomingTrack(const std::shared_ptr<rtc::Track>& track);
    void sendVideo();
    void sendPing();
    void requestKeyframe();
    void emitStdout(const QJsonObject& object);
    void emitEvent(const QJsonObject& object);

    const Options mOptions;
    std::vector<AccessUnit> mUnits;
    std::shared_ptr<rtc::PeerConnection> mPeer;
    std::shared_ptr<rtc::Track> mVideo;
    std::shared_ptr<rtc::Track> mAudio;

    std::mutex mOutputMutex; // guards standard output and standard error
    std::mutex mMutex;       // guards mChannel, mReceived and mStopping
    std::condition_variable mWake;
    std::shared_ptr<rtc::DataChannel> mChannel;
    std::shared_ptr<rtc::Track> mIncomingVideo;
    std::ofstream mReceived;
    bool mStopping = false;

    std::atomic<bool> mConnected{false};
    std::atomic<bool> mEverConnected{false};
    std::atomic<bool> mVideoOpen{false};
    std::atomic<uint64_t> mFramesSent{0}, mBytesSent{0}, mFramesReceived{0}, mBytesReceived{0},
        mKeyFramesReceived{0}, mPingsSent{0}, mPongsReceived{0}, mPingsAnswered{0}, mPlisReceived{0},
        mPlisSent{0};
    std::atomic<int64_t> mLastRttUs{-1};
    std::thread mSender;
};

} // namespace quor::rtcpeer
