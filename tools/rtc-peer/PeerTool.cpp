/*
 * Drives one command-line WebRTC peer from parsed options to a final statistics line. run() loads
 * the access units to send and opens the receive file. setUp() then builds the PeerConnection with
 * all its callbacks and, for the offerer only, the send-only video and audio tracks and the
 * statistics channel. A detached thread feeds standard-input JSON lines to handleLine, a sender
 * thread paces video frames, and run() itself pings and requests key frames until the deadline or
 * a stop. mStopping, guarded by mMutex and signalled through mWake, is the stop flag that every
 * loop checks; the counters are atomics read once at the end.
 */
#include "PeerTool.h"

#include "rtc/h264rtpdepacketizer.h"
#include "rtc/h264rtppacketizer.h"
#include "rtc/plihandler.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpreceivingsession.h"
#include "rtc/rtcpsrreporter.h"

#include <QJsonDocument>
#include <cstdio>
#include <iostream>
#include <random>

namespace quor::rtcpeer {

namespace {

constexpr int kVideoPayloadType = 102;
constexpr int kAudioPayloadType = 111;
// Label of the ping/pong data channel; an incoming channel with any other label is never attached.
constexpr const char* kStatsLabel = "quor-stats";

// Ping payloads carry this steady-clock value and the pong handler subtracts it from the current
// one, so a round trip only makes sense for pongs that echo this process's own pings.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Setting the low bit makes every SSRC odd and therefore never zero; one is drawn per outgoing
// track.
uint32_t randomOddSsrc() {
    std::random_device device;
    return (static_cast<uint32_t>(device()) | 1u);
}

} // namespace

const char* usage() {
    return "usage: quorvane-rtc-peer (--offer | --answer) [--send-h264 FILE] [--fps N]\n"
           "                         [--receive-h264 FILE] [--duration S] [--pli-interval S]\n"
           "                         [--stop-on-eof] [--bind ADDRESS] [--ice-server URL]...\n"
           "Descriptions and candidates go out on standard output and come in on standard input as JSON "
           "lines:\n"
           "  {\"type\":\"description\",\"sdpType\":\"offer\",\"sdp\":\"...\"}\n"
           "  {\"type\":\"candidate\",\"candidate\":\"a=candidate:...\",\"mid\":\"0\"}\n"
           "State changes and the final statistics are JSON lines on standard error.\n";
}

// Walks argv once; a later role flag overrides an earlier one, and each --ice-server appends one
// URL. It stops at the first bad argument with options partly filled.
bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
    bool roleGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Consumes the following argument by advancing i, so the loop skips it; fails when the
        // option is the last word.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = argument + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string number;
        if (argument == "--offer" || argument == "--answer") {
            options->offer = argument == "--offer";
            roleGiven = true;
        } else if (argument == "--send-h264") {
            if (!value(&options->sendH264))
                return false;
        } else if (argument == "--receive-h264") {
            if (!value(&options->receiveH264))
                return false;
        } else if (argument == "--stop-on-eof") {
            options->stopOnEof = true;
        } else if (argument == "--bind") {
            if (!value(&options->bindAddress))
                return false;
        } else if (argument == "--ice-server") {
            if (!value(&number))
                return false;
            options->iceServers.push_back(number);
        } else if (argument == "--fps" || argument == "--duration" || argument == "--pli-interval") {
            if (!value(&number))
                return false;
            // All three numbers must parse in full and lie in (0, 1e6]: "30fps" fails because used
            // stops at 2, and "-1" fails the sign test.
            try {
                size_t used = 0;
                const double parsed = std::stod(number, &used);
                if (used != number.size() || parsed <= 0 || parsed > 1e6)
                    throw std::invalid_argument(number);
                if (argument == "--fps")
                    options->fps = static_cast<int>(parsed);
                else if (argument == "--duration")
                    options->durationSeconds = parsed;
                else
                    options->pliIntervalSeconds = parsed;
            } catch (const std::exception&) {
                *error = argument + " needs a positive number, not \"" + number + "\"";
                return false;
            }
            // Only a truncated fps can fall below 1 here: --fps 0.5 passes the positivity test,
            // casts to 0 and is rejected.
            if (options->fps < 1) {
                *error = "--fps must be at least 1";
                return false;
            }
        } else {
            *error = "unknown argument " + argument;
            return false;
        }
    }
    if (!roleGiven) {
        *error = "--offer or --answer is required";
        return false;
    }
    return true;
}

PeerTool::PeerTool(Options options)
    : mOptions(std::move(options)) {}

// mStopping wakes the sender's waits, and the sender is joined before the peer goes away.
// Callbacks are reset before close so no library thread calls into a half-destroyed object.
PeerTool::~PeerTool() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    if (mSender.joinable())
        mSender.join();
    if (mPeer) {
        mPeer->resetCallbacks();
        mPeer->close();
    }
}

// Each object becomes one compact line, written and flushed under mOutputMutex. Lines from library
// threads therefore never interleave, and whatever reads the pipe sees each line at once.
void PeerTool::emitStdout(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::lock_guard lock(mOutputMutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Same framing as emitStdout, on standard error and under the same mutex, so events and signaling
// lines never split each other.
void PeerTool::emitEvent(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::lock_guard lock(mOutputMutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Every callback is wired before any description exists, so no library event is missed. The
// answerer returns right after and receives its tracks and channel from the remote offer.
void PeerTool::setUp() {
    rtc::Configuration configuration;
    // With auto-negotiation off, setLocalDescription must be called explicitly: by run() for an
    // offer and by handleLine for an answer.
    configuration.disableAutoNegotiation = true;
    if (!mOptions.bindAddress.empty())
        configuration.bindAddress = mOptions.bindAddress;
    for (const auto& url : mOptions.iceServers)
        configuration.iceServers.emplace_back(url);
    mPeer = std::make_shared<rtc::PeerConnection>(configuration);

    mPeer->onLocalDescription([this](rtc::Description description) {
        emitStdout({{QStringLiteral("type"), QStringLiteral("description")},
                    {QStringLiteral("sdpType"), text(description.typeString())},
                    {QStringLiteral("sdp"), text(description.generateSdp())}});
    });
    mPeer->onLocalCandidate([this](rtc::Candidate candidate) {
        emitStdout({{QStringLiteral("type"), QStringLiteral("candidate")},
                    {QStringLiteral("candidate"), text(candidate.candidate())},
                    {QStringLiteral("mid"), text(candidate.mid())}});
    });
    // mConnected falls back to false on any later state, while mEverConnected stays true once set;
    // the exit status uses mEverConnected.
    mPeer->onStateChange([this](rtc::PeerConnection::State state) {
        mConnected = state == rtc::PeerConnection::State::Connected;
        mEverConnected = mEverConnected || mConnected;
        emitEvent({{QStringLiteral("event"), QStringLiteral("state")},
                   {QStringLiteral("state"), QString::fromLatin1(rtc::peerStateName(state))}});
    });
    mPeer->onIceStateChange([this](rtc::PeerConnection::IceState state) {
        emitEvent({{QStringLiteral("event"), QStringLiteral("iceState")},
                   {QStringLiteral("state"), QString::fromLatin1(rtc::iceStateName(state))}});
    });
    mPeer->onGatheringStateChange([this](rtc::PeerConnection::GatheringState state) {
        emitEvent({{QStringLiteral("event"), QStringLiteral("gatheringState")},
                   {QStringLiteral("state"), QString::fromLatin1(rtc::gatheringStateName(state))}});
    });
    mPeer->onSignalingStateChange([this](rtc::PeerConnection::SignalingState state) {
        emitEvent({{QStringLiteral("event"), QStringLiteral("signalingState")},
                   {QStringLiteral("state"), QString::fromLatin1(rtc::signalingStateName(state))}});
    });
    // The offerer attaches the channel it creates; the answerer attaches it here, matched by
    // label.
    mPeer->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
        if (channel->label() == kStatsLabel)
            attachChannel(channel);
    });
    mPeer->onTrack([this](std::shared_ptr<rtc::Track> track) { attachIncomingTrack(track); });

    if (!mOptions.offer)
        return;
    // The downstream-style offer: H.264 video, Opus audio and the statistics channel.
    const uint32_t videoSsrc = randomOddSsrc();
    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    video.addH264Codec(kVideoPayloadType);
    video.addSSRC(videoSsrc, "quor-video", "quor-stream", "quor-video-track");
    mVideo = mPeer->addTrack(video);
    auto videoConfig =
        std::make_shared<rtc::RtpPacketizationConfig>(videoSsrc, "quor-video", kVideoPayloadType, 90000);
    // Annex-B input is split on start codes into RTP packets at the 90 kHz clock. The frames then
    // pass the sender-report, NACK and PLI handlers; a remote PLI only increments mPlisReceived.
    auto chain = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnitSeparator::StartSequence, videoConfig);
    chain->addToChain(std::make_shared<rtc::RtcpSrReporter>(videoConfig));
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>());
    chain->addToChain(std::make_shared<rtc::PliHandler>([this] { ++mPlisReceived; }));
    mVideo->setMediaHandler(chain);
    // sendVideo waits for this flag, so no frame is sent before the track opens.
    mVideo->onOpen([this] {
        mVideoOpen = true;
        mWake.notify_all();
    });

    const uint32_t audioSsrc = randomOddSsrc();
    rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(kAudioPayloadType);
    audio.addSSRC(audioSsrc, "quor-audio", "quor-stream", "quor-audio-track");
    mAudio = mPeer->addTrack(audio);
    auto audioConfig =
        std::make_shared<rtc::RtpPacketizationConfig>(audioSsrc, "quor-audio", kAudioPayloadType, 48000);
    mAudio->setMediaHandler(std::make_shared<rtc::RtcpSrReporter>(audioConfig));

    // Created before run() calls setLocalDescription, so the channel is part of the offer.
    attachChannel(mPeer->createDataChannel(kStatsLabel));
}

// Keeps the channel for sendPing. A text "ping:X" is echoed as "pong:X", and a "pong:T" gives the
// round trip as now minus T; binary messages are ignored.
void PeerTool::attachChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
    {
        std::lock_guard lock(mMutex);
        mChannel = channel;
    }
    // A weak reference, so the channel's own callback does not keep the channel alive; once it is
    // gone, messages are dropped.
    std::weak_ptr<rtc::DataChannel> weak = channel;
    channel->onOpen([this] {
        emitEvent({{QStringLiteral("event"), QStringLiteral("channelOpen")},
                   {QStringLiteral("label"), QString::fromLatin1(kStatsLabel)}});
    });
    channel->onMessage([](rtc::binary) {},
                       [this, weak](std::string message) {
                           auto self = weak.lock();
                           if (!self)
                               return;
                           if (message.rfind("ping:", 0) == 0) {
                               if (self->send("pong:" + message.substr(5)))
                                   ++mPingsAnswered;
                           } else if (message.rfind("pong:", 0) == 0) {
                               try {
                                   // A non-numeric tail throws and is ignored; only the latest
                                   // round trip is kept, e.g. sent 1,000,000 and now 1,004,200
                                   // gives 4200 µs.
                                   const int64_t sent = std::stoll(message.substr(5));
                                   mLastRttUs = nowUs() - sent;
                                   ++mPongsReceived;
                               } catch (const std::exception&) {
                                   // A pong that is not ours: ignored.
                               }
                           }
                       });
}

// Every incoming track is reported, but only video gets a receiving chain: a depacketizer that
// hands onFrame whole frames, with an RTCP receiving session behind it. The track is stored for
// requestKeyframe.
void PeerTool::attachIncomingTrack(const std::shared_ptr<rtc::Track>& track) {
    emitEvent(
        {{QStringLiteral("event"), QStringLiteral("track")}, {QStringLiteral("mid"), text(track->mid())}});
    if (track->description().type() != "video")
        return;
    auto chain = std::make_shared<rtc::H264RtpDepacketizer>();
    chain->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
    track->setMediaHandler(chain);
    {
        std::lock_guard lock(mMutex);
        mIncomingVideo = track;
    }
    track->onFrame([this](rtc::binary data, rtc::FrameInfo) {
        // Counted and written together, and not at all once stopping: the final figures then describe
        // exactly what the output file holds.
        std::lock_guard lock(mMutex);
        if (mStopping)
            return;
        ++mFramesReceived;
        mBytesReceived += data.size();
        if (containsIdr(data))
            ++mKeyFramesReceived;
        // Flushed per frame so the file holds every counted frame even when the process ends
        // through _Exit without closing it.
        if (mReceived.is_open()) {
            mReceived.write(reinterpret_cast<const char*>(data.data()),
                            static_cast<std::streamsize>(data.size()));
            mReceived.flush();
        }
    });
}

// A description sets the remote side and, for an offer, produces the local answer; a candidate is
// added with its mid. A parse failure, an unknown type or a library exception becomes an error
// event and does not end the reader thread.
void PeerTool::handleLine(const std::string& line) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &parseError);
    if (!document.isObject()) {
        emitEvent(
            {{QStringLiteral("event"), QStringLiteral("error")},
             {QStringLiteral("message"), QStringLiteral("not a JSON object: ") + parseError.errorString()}});
        return;
    }
    const QJsonObject object = document.object();
    const QString type = object.value(QStringLiteral("type")).toString();
    try {
        if (type == QStringLiteral("description")) {
            const std::string sdpType = object.value(QStringLiteral("sdpType")).toString().toStdString();
            mPeer->setRemoteDescription(
                rtc::Description(object.value(QStringLiteral("sdp")).toString().toStdString(), sdpType));
            if (sdpType == "offer")
                mPeer->setLocalDescription();
        } else if (type == QStringLiteral("candidate")) {
            mPeer->addRemoteCandidate(
                rtc::Candidate(object.value(QStringLiteral("candidate")).toString().toStdString(),
                               object.value(QStringLiteral("mid")).toString().toStdString()));
        } else {
            throw std::invalid_argument("unknown message type \"" + type.toStdString() + "\"");
        }
    } catch (const std::exception& exception) {
        emitEvent({{QStringLiteral("event"), QStringLiteral("error")},
                   {QStringLiteral("message"), text(exception.what())}});
    }
}

// Runs on the detached reader thread; mStopping is checked only after a line arrives. End of input
// ends the run early only with --stop-on-eof; otherwise run() continues until its deadline.
void PeerTool::readInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
        {
            std::lock_guard lock(mMutex);
            if (mStopping)
                return;
        }
        if (!line.empty())
            handleLine(line);
    }
    if (mOptions.stopOnEof) {
        {
            std::lock_guard lock(mMutex);
            mStopping = true;
        }
        mWake.notify_all();
    }
}

// Waits for the track to open, then releases mMutex around each sendFrame so the network call
// holds up no other user of the lock. Deadlines count from start, so delays never accumulate: at
// 30 fps the interval is 1'000'000 / 30 = 33333 µs, and frame n waits until start + 33333·(n+1).
void PeerTool::sendVideo() {
    std::unique_lock lock(mMutex);
    mWake.wait(lock, [this] { return mStopping || mVideoOpen.load(); });
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::microseconds(1'000'000 / mOptions.fps);
    for (uint64_t n = 0; !mStopping; ++n) {
        lock.unlock();
        // Loops over the file: with 3 units, frames 0 to 5 send units 0, 1, 2, 0, 1, 2. mUnits is
        // non-empty because run() starts this thread only then.
        const AccessUnit& unit = mUnits[n % mUnits.size()];
        rtc::FrameInfo info(kVideoPayloadType, 0);
        // The timestamp follows the frame count, not the wall clock: frame 45 at 30 fps carries
        // 1.5 s.
        info.timestampSeconds = std::chrono::duration<double>(static_cast<double>(n) / mOptions.fps);
        if (mVideo->sendFrame(unit.data, info)) {
            ++mFramesSent;
            mBytesSent += unit.data.size();
        }
        lock.lock();
        mWake.wait_until(lock, start + interval * static_cast<int64_t>(n + 1), [this] { return mStopping; });
    }
}

// Copies the track under mMutex and calls the library without the lock; only requests the track
// reports as sent are counted.
void PeerTool::requestKeyframe() {
    std::shared_ptr<rtc::Track> track;
    {
        std::lock_guard lock(mMutex);
        track = mIncomingVideo;
    }
    if (track && track->isOpen() && track->requestKeyframe())
        ++mPlisSent;
}

// Same copy-then-call pattern as requestKeyframe; the ping carries the steady time that the pong
// handler later subtracts.
void PeerTool::sendPing() {
    std::shared_ptr<rtc::DataChannel> channel;
    {
        std::lock_guard lock(mMutex);
        channel = mChannel;
    }
    if (channel && channel->isOpen() && channel->send("ping:" + std::to_string(nowUs())))
        ++mPingsSent;
}

// Returns 2 on a file or setup error, otherwise 0 if the peer ever reached Connected and 1 if not.
// The receive file is opened before setUp so onFrame can write the very first frame.
int PeerTool::run() {
    std::string error;
    if (!mOptions.sendH264.empty() && !readAccessUnits(mOptions.sendH264, &mUnits, &error)) {
        std::cerr << "quorvane-rtc-peer: " << error << '\n';
        return 2;
    }
    if (!mOptions.receiveH264.empty()) {
        mReceived.open(mOptions.receiveH264, std::ios::binary | std::ios::trunc);
        if (!mReceived) {
            std::cerr << "quorvane-rtc-peer: cannot write " << mOptions.receiveH264 << '\n';
            return 2;
        }
    }
    try {
        setUp();
        if (mOptions.offer)
            mPeer->setLocalDescription();
    } catch (const std::exception& exception) {
        std::cerr << "quorvane-rtc-peer: " << exception.what() << '\n';
        return 2;
    }
    // Standard input may stay open after we are done; the reader is left to the process exit.
    std::thread(&PeerTool::readInput, this).detach();
    // Sending needs a video track, which only the offerer has, and at least one unit from
    // --send-h264.
    if (mVideo && !mUnits.empty())
        mSender = std::thread(&PeerTool::sendVideo, this);

    // --duration 10 gives 10,000,000 µs; the default --pli-interval 0 leaves pliInterval at zero
    // and disables key-frame requests.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(mOptions.durationSeconds * 1e6));
    const auto pliInterval =
        std::chrono::microseconds(static_cast<int64_t>(mOptions.pliIntervalSeconds * 1e6));
    auto nextPli = std::chrono::steady_clock::now() + pliInterval;
    std::unique_lock lock(mMutex);
    // Each round sleeps until the deadline or for at most one second, so a ping goes out about
    // once a second with the lock released. At most one key-frame request is made per round, and
    // nextPli advances by whole intervals.
    while (!mStopping) {
        const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (mWake.wait_until(lock, next, [this] { return mStopping; }))
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        lock.unlock();
        sendPing();
        if (pliInterval.count() > 0 && std::chrono::steady_clock::now() >= nextPli) {
            requestKeyframe();
            nextPli += pliInterval;
        }
        lock.lock();
    }
    // Set under the lock so the sender sees it; the sender is joined before the counters are read.
    mStopping = true;
    lock.unlock();
    mWake.notify_all();
    if (mSender.joinable())
        mSender.join();

    // rttMs is -1 until a pong has arrived, otherwise the last round trip in ms, e.g. 4200 µs
    // gives 4.2.
    emitEvent({{QStringLiteral("event"), QStringLiteral("stats")},
               {QStringLiteral("connected"), mEverConnected.load()},
               {QStringLiteral("state"), QString::fromLatin1(rtc::peerStateName(mPeer->state()))},
               {QStringLiteral("framesSent"), static_cast<qint64>(mFramesSent.load())},
               {QStringLiteral("bytesSent"), static_cast<qint64>(mBytesSent.load())},
               {QStringLiteral("framesReceived"), static_cast<qint64>(mFramesReceived.load())},
               {QStringLiteral("bytesReceived"), static_cast<qint64>(mBytesReceived.load())},
               {QStringLiteral("keyFramesReceived"), static_cast<qint64>(mKeyFramesReceived.load())},
               {QStringLiteral("plisReceived"), static_cast<qint64>(mPlisReceived.load())},
               {QStringLiteral("plisSent"), static_cast<qint64>(mPlisSent.load())},
               {QStringLiteral("pingsSent"), static_cast<qint64>(mPingsSent.load())},
               {QStringLiteral("pongsReceived"), static_cast<qint64>(mPongsReceived.load())},
               {QStringLiteral("pingsAnswered"), static_cast<qint64>(mPingsAnswered.load())},
               {QStringLiteral("rttMs"),
                mLastRttUs.load() < 0 ? -1.0 : static_cast<double>(mLastRttUs.load()) / 1000.0}});
    return mEverConnected ? 0 : 1;
}

} // namespace quor::rtcpeer
