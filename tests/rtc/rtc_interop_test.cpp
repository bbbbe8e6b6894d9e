// Interop with RTP stacks nobody here wrote: ffmpeg and GStreamer take our packetizers' RTP over
// loopback UDP and give back the source byte for byte; our depacketizer takes their RTP (FU-A from
// ffmpeg, STAP-A from GStreamer) through a relay that reorders and duplicates, and ffprobe accepts
// what it assembles. Runs inside a private network namespace.
#include "rtc/audiortppacketizer.h"
#include "rtc/h264rtpdepacketizer.h"
#include "rtc/h264rtppacketizer.h"
#include "rtc/pacinghandler.h"
#include "rtc/rtp.h"
#include "support/mediafiles.h"
#include "support/subprocess.h"
#include "support/udpsocket.h"

#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

using namespace rtc;
using namespace rtc::test;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kMediaPort = 40000; // RTCP on kMediaPort + 1, as plain RTP/AVP expects
// Twelve frames with -g 6 in the encoder settings give key frames at frames 0 and 6.
constexpr int kFrames = 12;

// "size,md5" of every packet of a framemd5 listing.
std::vector<std::string> frameHashes(const std::string& listing) {
    // Empty lines and '#' header lines are skipped, leading spaces are trimmed from each
    // comma-separated column, and only lines with at least six columns are kept.
    std::vector<std::string> hashes;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> columns;
        std::istringstream fields(line);
        std::string column;
        while (std::getline(fields, column, ','))
            columns.push_back(column.substr(column.find_first_not_of(' ')));
        if (columns.size() >= 6)
            hashes.push_back(columns[4] + "," + columns[5]);
    }
    return hashes;
}

std::vector<std::string> framemd5Of(const std::string& input,
                                    const std::vector<std::string>& inputOptions = {}) {
    // inputOptions are placed before -i so that they apply to the input. The first stream is
    // copied without re-encoding, and the framemd5 listing goes to standard output.
    std::vector<std::string> command{"ffmpeg", "-hide_banner", "-loglevel", "error"};
    command.insert(command.end(), inputOptions.begin(), inputOptions.end());
    command.insert(command.end(), {"-i", input, "-map", "0:0", "-c", "copy", "-f", "framemd5", "-"});
    auto result = run(command, 60s);
    // A non-zero exit is recorded as a failure, but the parsed hashes are still returned.
    EXPECT_EQ(result.status, 0) << result.errors;
    return frameHashes(result.output);
}

binary concatenate(const std::vector<binary>& parts) {
    binary out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The frame data is copied into the message, and the FrameInfo carries the presentation time in
// seconds.
message_ptr frameAt(const binary& data, double seconds) {
    auto info = std::make_shared<FrameInfo>(0, 0);
    info->timestampSeconds = std::chrono::duration<double>(seconds);
    return make_message(binary(data), Message::Binary, 0, info);
}

// Sends frames through a packetizer and a pacer to 127.0.0.1:port.
void sendStream(const std::shared_ptr<RtpPacketizer>& packetizer, const std::vector<binary>& frames,
                double frameSeconds, uint16_t port) {
    UdpSocket socket;
    auto pacer = std::make_shared<PacingHandler>(40'000'000, 5ms);
    // setNext links the pacer behind the packetizer. The loop then calls RtpPacketizer::outgoing
    // by its qualified name and feeds the pacer itself, so the packet count can be added to queued
    // in between.
    packetizer->setNext(pacer);
    std::atomic<size_t> queued{0};
    std::atomic<size_t> sent{0};
    std::promise<void> allSent;
    std::atomic<bool> submitted{false};
    auto send = [&](message_ptr message) {
        socket.sendTo(port, *message);
        // sent is bumped on the pacer's thread, and the promise completes only when it has caught
        // up with queued after the last frame was submitted.
        if (++sent == queued && submitted)
            allSent.set_value();
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        message_vector batch{frameAt(frames[i], double(i) * frameSeconds)};
        packetizer->RtpPacketizer::outgoing(batch, send);
        queued += batch.size();
        // submitted is set before the last frame's packets reach the pacer, so the callback for
        // the final packet can complete the promise.
        if (i + 1 == frames.size())
            submitted = true;
        pacer->outgoing(batch, send);
    }
    if (sent == queued) // the pacer may have finished before the last count was known
        allSent.set_value();
    ASSERT_EQ(allSent.get_future().wait_for(30s), std::future_status::ready);
    // Unlinking the pacer once everything is sent leaves the packetizer without a next handler.
    packetizer->setNext(nullptr);
}

std::string sdpFile(const std::string& media, int payloadType, const std::string& rtpmap) {
    // The SDP describes one RTP/AVP media line on kMediaPort with an rtpmap. For video it adds
    // packetization-mode=1, which allows FU-A and STAP-A.
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=quor\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=" + media + " " +
           std::to_string(kMediaPort) + " RTP/AVP " + std::to_string(payloadType) +
           "\r\na=rtpmap:" + std::to_string(payloadType) + " " + rtpmap + "\r\n" +
           (media == "video" ? "a=fmtp:" + std::to_string(payloadType) + " packetization-mode=1\r\n" : "");
}

// ffmpeg stops by itself once it has written the expected number of frames; a stream that lost
// any of them leaves it waiting, so it is interrupted after a deadline.
void finishFfmpegReceiver(Subprocess& ffmpeg) {
    // ffmpeg gets 30 s to exit on its own, then SIGINT and 20 s more. Failing to exit after that
    // counts as a failure.
    if (!ffmpeg.wait(30s))
        ffmpeg.signal(SIGINT);
    EXPECT_TRUE(ffmpeg.wait(20s));
}

// Waits for the file to reach size octets, while the process runs, then stops the process with
// SIGINT (GStreamer's -e turns it into end-of-stream, so everything buffered is written out).
void stopWhenFileReaches(Subprocess& process, const std::string& path, size_t size) {
    // file_size is called with an error_code, so a missing file sets error instead of throwing.
    // The loop ends on size reached, on process exit or on the 30 s deadline.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (std::filesystem::file_size(path, error) >= size && !error)
            break;
        if (process.wait(20ms))
            break;
    }
    process.signal(SIGINT);
    EXPECT_TRUE(process.wait(30s)) << "the receiver stops";
}

// The suite-level setup encodes the video and audio sources once and shares them across every test
// in the fixture.
class RtpInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory is a heap object behind a static pointer and is deleted in
        // TearDownTestSuite.
        sDir = new TempDir;
        // A 2560x1440 source whose key frames are far larger than one packet, so they need FU-A.
        auto video = run({"ffmpeg",
                          "-hide_banner",
                          "-loglevel",
                          "error",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=2560x1440:rate=30",
                          "-frames:v",
                          std::to_string(kFrames),
                          "-c:v",
                          "libx264",
                          "-preset",
                          "ultrafast",
                          "-threads",
                          "1",
                          "-bf",
                          "0",
                          "-g",
                          "6",
                          "-pix_fmt",
                          "yuv420p",
                          "-f",
                          "h264",
                          sDir->file("source.h264")},
                         120s);
        ASSERT_EQ(video.status, 0) << video.errors;
        // The encoded stream is split into access units, and each is rewritten with long start
        // codes. normalised.h264 is their concatenation, the byte form that receivers are compared
        // against.
        sAccessUnits = splitAccessUnits(fromString(readFile(sDir->file("source.h264"))));
        for (auto& unit : sAccessUnits)
            unit = withLongStartCodes(unit);
        writeFile(sDir->file("normalised.h264"), toText(concatenate(sAccessUnits)));

        // One second of audio in 20 ms frames gives about 50 Opus packets, enough for the later
        // check of more than 40.
        auto audio = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=1:sample_rate=48000", "-ac", "2", "-c:a", "libopus",
                          "-b:a", "64k", "-frame_duration", "20", "-f", "ogg", sDir->file("source.ogg")},
                         60s);
        ASSERT_EQ(audio.status, 0) << audio.errors;
        sOpusPackets = readOggOpusPackets(fromString(readFile(sDir->file("source.ogg"))));
    }
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }

    static std::shared_ptr<H264RtpPacketizer> videoPacketizer() {
        auto config = std::make_shared<RtpPacketizationConfig>(0x1235, "quor-video", 102, 90000);
        // The last argument is the 1220 that the first test multiplies by 10 to be sure the key
        // frame needs FU-A.
        return std::make_shared<H264RtpPacketizer>(H264RtpPacketizer::Separator::StartSequence, config, 1220);
    }
    static std::shared_ptr<OpusRtpPacketizer> audioPacketizer() {
        return std::make_shared<OpusRtpPacketizer>(
            std::make_shared<RtpPacketizationConfig>(0x2223, "quor-audio", 111, 48000));
    }

    // Inline static members let the fixture define its shared state inside the class.
    static inline TempDir* sDir = nullptr;
    static inline std::vector<binary> sAccessUnits;
    static inline std::vector<binary> sOpusPackets;
};

// Receives RTP from a tool until it ends and the socket stays quiet, then replays the packets to
// the depacketizer through a relay that swaps neighbours and repeats every fifth packet.
struct RelayResult {
    std::vector<binary> frames;
    // fuA and stapA count the received packets whose first payload octet has NAL type 28 or 24.
    size_t fuA = 0;
    size_t stapA = 0;
};

RelayResult receiveThroughRelay(Subprocess& sender, UdpSocket& socket) {
    std::vector<message_ptr> packets;
    for (;;) {
        // While the sender runs the socket is given 5 s per datagram. After it exits, 300 ms of
        // silence ends the loop, which drains what is still buffered.
        auto datagram = socket.receive(sender.running() ? 5000ms : 300ms);
        if (!datagram) {
            if (!sender.running())
                break;
            continue;
        }
        // RTCP datagrams from the tool are dropped, and only RTP goes on to the relay.
        if (!looksLikeRtcp(*datagram))
            packets.push_back(make_message(std::move(*datagram)));
    }
    RelayResult result;
    for (const auto& packet : packets) {
        auto parsed = RtpPacket::parse(*packet);
        if (parsed && !parsed->payload.empty()) {
            const uint8_t type = nalUnitType(parsed->payload[0]);
            result.fuA += type == 28;
            result.stapA += type == 24;
        }
    }
    message_vector relayed;
    // A pair starting at an even index is swapped and i moves to its second packet before the
    // duplicate check. The trace is p1 p0, p3 p2, then p5 p4 p5 because i is then 5.
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i + 1 < packets.size() && i % 2 == 0) {
            relayed.push_back(packets[i + 1]);
            relayed.push_back(packets[i]);
            ++i;
        } else {
            relayed.push_back(packets[i]);
        }
        if (i % 5 == 0)
            relayed.push_back(packets[i]);
    }
    H264RtpDepacketizer depacketizer;
    // The depacketizer gets three packets at a time. After incoming each batch holds the access
    // units it completed, which are collected in order.
    for (size_t i = 0; i < relayed.size(); i += 3) {
        message_vector batch(relayed.begin() + static_cast<ptrdiff_t>(i),
                             relayed.begin() + static_cast<ptrdiff_t>(std::min(relayed.size(), i + 3)));
        depacketizer.incoming(batch, nullptr);
        for (const auto& frame : batch)
            result.frames.emplace_back(frame->begin(), frame->end());
    }
    return result;
}

// ffprobe prints one line per decoded frame, and the text before the first comma is its key_frame
// flag, "1" or "0". Empty stderr counts as a clean decode.
std::vector<std::string> keyFrameFlagsByFfprobe(const std::string& path) {
    auto probe = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames", "-show_entries",
                      "frame=key_frame", "-of", "csv=p=0", path},
                     60s);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.errors, "") << "the decoder finds nothing wrong";
    std::vector<std::string> flags;
    std::istringstream lines(probe.output);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            flags.push_back(line.substr(0, line.find(',')));
    return flags;
}

} // namespace

TEST_F(RtpInterop, FfmpegDepacketizesOurH264ByteForByte) {
    ASSERT_EQ(sAccessUnits.size(), size_t(kFrames));
    ASSERT_GT(sAccessUnits.front().size(), 10u * 1220) << "the key frame needs FU-A";
    // The expected hashes come from the normalised file, the same bytes the packetizer is about to
    // send.
    const auto expected = framemd5Of(sDir->file("normalised.h264"));
    ASSERT_EQ(expected.size(), size_t(kFrames));

    writeFile(sDir->file("video.sdp"), sdpFile("video", 102, "H264/90000"));
    // -frames:v makes ffmpeg exit after kFrames frames, which finishFfmpegReceiver relies on.
    // Received frames are written as a framemd5 listing for comparison.
    Subprocess ffmpeg({"ffmpeg",
                       "-hide_banner",
                       "-loglevel",
                       "error",
                       "-protocol_whitelist",
                       "file,udp,rtp",
                       "-buffer_size",
                       "33554432",
                       "-reorder_queue_size",
                       "0",
                       "-analyzeduration",
                       "200000",
                       "-i",
                       sDir->file("video.sdp"),
                       "-c",
                       "copy",
                       "-frames:v",
                       std::to_string(kFrames),
                       "-f",
                       "framemd5",
                       sDir->file("received.md5")},
                      "", sDir->file("ffmpeg.log"));
    // Sending waits until ffmpeg has bound the media port, so no early packet is lost.
    ASSERT_TRUE(waitForUdpPort(ffmpeg, kMediaPort, 30s)) << readFile(sDir->file("ffmpeg.log"));
    // ffmpeg's parser writes an access unit once it sees the next one start: one more unit after
    // the last lets it finish at once.
    auto units = sAccessUnits;
    // The extra unit is beyond kFrames, so it is never written; it only lets the last real unit
    // end.
    units.push_back(sAccessUnits[1]);
    // 1/30 s between frames matches the 30 fps source.
    sendStream(videoPacketizer(), units, 1.0 / 30, kMediaPort);
    finishFfmpegReceiver(ffmpeg);
    EXPECT_EQ(frameHashes(readFile(sDir->file("received.md5"))), expected)
        << readFile(sDir->file("ffmpeg.log"));
}

TEST_F(RtpInterop, GstreamerDepacketizesOurH264ByteForByte) {
    const auto expected = concatenate(sAccessUnits);
    Subprocess gst({"gst-launch-1.0", "-q", "-e", "udpsrc", "address=127.0.0.1",
                    "port=" + std::to_string(kMediaPort), "buffer-size=33554432",
                    "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=102", "!",
                    "rtph264depay", "!", "video/x-h264,stream-format=byte-stream,alignment=au", "!",
                    "filesink", "buffer-mode=unbuffered", "location=" + sDir->file("gst.h264")},
                   "", sDir->file("gst.log"));
    ASSERT_TRUE(waitForUdpPort(gst, kMediaPort, 30s)) << readFile(sDir->file("gst.log"));
    sendStream(videoPacketizer(), sAccessUnits, 1.0 / 30, kMediaPort);
    // The loop waits until every unit but the last has been written. The SIGINT then becomes
    // end-of-stream, which flushes the last one.
    stopWhenFileReaches(gst, sDir->file("gst.h264"), expected.size() - sAccessUnits.back().size());
    const auto received = fromString(readFile(sDir->file("gst.h264")));
    EXPECT_EQ(received.size(), expected.size()) << readFile(sDir->file("gst.log"));
    EXPECT_TRUE(received == expected) << "the depayloaded stream equals the source";
    // The framemd5 listings of the received and normalised streams must also match.
    EXPECT_EQ(framemd5Of(sDir->file("gst.h264")), framemd5Of(sDir->file("normalised.h264")));
}

TEST_F(RtpInterop, FfmpegAndGstreamerDepacketizeOurOpus) {
    ASSERT_GT(sOpusPackets.size(), 40u);
    writeFile(sDir->file("audio.sdp"), sdpFile("audio", 111, "opus/48000/2"));
    {
        // -frames:a is set to the number of Opus packets, so ffmpeg stops after the last one.
        Subprocess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                           "file,udp,rtp", "-analyzeduration", "200000", "-i", sDir->file("audio.sdp"), "-c",
                           "copy", "-frames:a", std::to_string(sOpusPackets.size()), "-f", "framemd5",
                           sDir->file("opus.md5")},
                          "", sDir->file("ffmpeg-opus.log"));
        ASSERT_TRUE(waitForUdpPort(ffmpeg, kMediaPort, 30s));
        // 0.02 s per packet matches the 20 ms frame duration of the encoded audio.
        sendStream(audioPacketizer(), sOpusPackets, 0.02, kMediaPort);
        finishFfmpegReceiver(ffmpeg);
        EXPECT_EQ(frameHashes(readFile(sDir->file("opus.md5"))), framemd5Of(sDir->file("source.ogg")))
            << readFile(sDir->file("ffmpeg-opus.log"));
    }
    {
        // rtpopusdepay writes bare packets with no container, so the file must equal the packets
        // joined end to end.
        const auto expected = concatenate(sOpusPackets);
        Subprocess gst({"gst-launch-1.0", "-q", "-e", "udpsrc", "address=127.0.0.1",
                        "port=" + std::to_string(kMediaPort), "buffer-size=33554432",
                        "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111",
                        "!", "rtpopusdepay", "!", "filesink", "buffer-mode=unbuffered",
                        "location=" + sDir->file("gst.opus")},
                       "", sDir->file("gst-opus.log"));
        ASSERT_TRUE(waitForUdpPort(gst, kMediaPort, 30s));
        sendStream(audioPacketizer(), sOpusPackets, 0.02, kMediaPort);
        stopWhenFileReaches(gst, sDir->file("gst.opus"), expected.size());
        EXPECT_TRUE(fromString(readFile(sDir->file("gst.opus"))) == expected)
            << readFile(sDir->file("gst-opus.log"));
    }
}

TEST_F(RtpInterop, OurDepacketizerTakesFfmpegFuAThroughAReorderingRelay) {
    // The socket is bound before the sender starts, so its first packets are caught.
    UdpSocket socket(kMediaPort);
    // A 1200-octet packet limit is far below the key frame's size, so ffmpeg must fragment it with
    // FU-A.
    Subprocess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", sDir->file("normalised.h264"),
                       "-c", "copy", "-payload_type", "102", "-f", "rtp",
                       "rtp://127.0.0.1:" + std::to_string(kMediaPort) + "?pkt_size=1200"},
                      "", sDir->file("ffmpeg-send.log"));
    auto result = receiveThroughRelay(ffmpeg, socket);
    EXPECT_EQ(ffmpeg.wait(0ms), 0) << readFile(sDir->file("ffmpeg-send.log"));
    EXPECT_GT(result.fuA, 0u);
    ASSERT_EQ(result.frames.size(), size_t(kFrames));
    // Every assembled access unit must equal the source unit of the same index byte for byte.
    for (size_t i = 0; i < result.frames.size(); ++i)
        EXPECT_TRUE(result.frames[i] == sAccessUnits[i]) << "access unit " << i;
    writeFile(sDir->file("from-ffmpeg.h264"), toText(concatenate(result.frames)));
    std::vector<std::string> expectedFlags;
    for (const auto& unit : sAccessUnits)
        expectedFlags.push_back(isKeyFrame(unit) ? "1" : "0");
    EXPECT_EQ(keyFrameFlagsByFfprobe(sDir->file("from-ffmpeg.h264")), expectedFlags);
}

TEST_F(RtpInterop, OurDepacketizerTakesGstreamerStapAThroughAReorderingRelay) {
    UdpSocket socket(kMediaPort);
    // config-interval=-1 has rtph264pay send parameter sets with each key frame, and
    // aggregate-mode=zero-latency lets them travel as STAP-A. sync=false sends without waiting for
    // timestamps.
    Subprocess gst({"gst-launch-1.0", "-q", "filesrc", "location=" + sDir->file("normalised.h264"), "!",
                    "video/x-h264,stream-format=byte-stream", "!", "h264parse", "!", "rtph264pay", "pt=102",
                    "mtu=1200", "config-interval=-1", "aggregate-mode=zero-latency", "!", "udpsink",
                    "host=127.0.0.1", "port=" + std::to_string(kMediaPort), "sync=false"},
                   "", sDir->file("gst-send.log"));
    auto result = receiveThroughRelay(gst, socket);
    EXPECT_EQ(gst.wait(0ms), 0) << readFile(sDir->file("gst-send.log"));
    EXPECT_GT(result.stapA, 0u) << "parameter sets travel aggregated";
    EXPECT_GT(result.fuA, 0u);
    ASSERT_EQ(result.frames.size(), size_t(kFrames));
    writeFile(sDir->file("from-gst.h264"), toText(concatenate(result.frames)));
    std::vector<std::string> expectedFlags;
    // For this sender each unit's key-frame status is compared against the source, not its bytes.
    for (size_t i = 0; i < result.frames.size(); ++i) {
        expectedFlags.push_back(isKeyFrame(sAccessUnits[i]) ? "1" : "0");
        EXPECT_EQ(isKeyFrame(result.frames[i]), isKeyFrame(sAccessUnits[i])) << "access unit " << i;
    }
    EXPECT_EQ(keyFrameFlagsByFfprobe(sDir->file("from-gst.h264")), expectedFlags);
}
