// Session descriptions against peers nobody here wrote: offers and answers captured from headless
// Chromium, aiortc and GStreamer webrtcbin (sdp-captures/capture-sdp.sh) parse and re-emit, and
// Chromium and aiortc accept the offer this library builds for a downstream link. Runs inside a
// private network namespace.
#include "rtc/description.h"
#include "support/subprocess.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace rtc;
using namespace rtc::test;
using namespace std::chrono_literals;

namespace {

// Resolves the capture directory from QUOR_TEST_SOURCE_DIR, or from the working directory when the
// variable is unset.
std::string capturesDir() {
    const char* source = std::getenv("QUOR_TEST_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/rtc/sdp-captures";
}

// Counts lines that start with prefix, since rfind(prefix, 0) can only match at position 0. An
// empty prefix matches every line, which makes this a plain line count. Lines end at '\n', so a
// trailing '\r' from CRLF text stays on the line without affecting the prefix test.
size_t countLines(const std::string& text, const std::string& prefix) {
    size_t count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        count += line.rfind(prefix, 0) == 0;
    return count;
}

// The generic lambda accepts whichever section pointer the variant holds, so media and data
// channel sections both contribute their mid, in order.
std::vector<std::string> mids(const Description& description) {
    std::vector<std::string> out;
    for (size_t i = 0; i < description.mediaCount(); ++i)
        std::visit([&](const auto* entry) { out.push_back(entry->mid()); }, description.media(i));
    return out;
}

// The offer a downstream link makes: send-only H.264 and Opus, the statistics channel.
std::string ourOffer() {
    Description offer("", Description::Type::Offer);
    offer.setIceAttributes("q7Rf", "Zt3pLw9xVb2sNc5mKd8hJq4y");
    std::string fingerprint = "sha-256 ";
    // Produces 32 colon-separated groups, one per SHA-256 octet: i = 0 gives "A0", i = 1 gives
    // ":A1", and i = 10 wraps back to ":A0".
    for (int i = 0; i < 32; ++i)
        fingerprint += (i ? ":" : "") + std::string("A") + std::to_string(i % 10);
    offer.setFingerprint(fingerprint);
    Description::Video video("video", Description::Direction::SendOnly);
    video.addH264Codec(102, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    video.setBitrate(4000);
    video.addSSRC(0x2468ACE1, "quor-video", "quor-stream", "quor-video-track");
    offer.addMedia(video);
    Description::Audio audio("audio", Description::Direction::SendOnly);
    audio.addOpusCodec(111, "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
    audio.addSSRC(0x13579BDF, "quor-audio", "quor-stream", "quor-audio-track");
    offer.addMedia(audio);
    offer.addApplication("data");
    offer.addCandidate(Candidate("candidate:1 1 UDP 2122260223 10.77.0.1 40000 typ host", "video"));
    return offer;
}

// aiortc gathers no loopback addresses: a namespace with nothing but loopback gets a veth pair.
// Only a namespace that holds nothing but "lo" is touched, never the machine's own.
void giveNamespaceAnAddress() {
    auto links = run({"ip", "-o", "link", "show"}, 10s);
    // With -o each link prints on one line. A single line naming lo therefore means the namespace
    // has only loopback; anything else returns untouched.
    if (countLines(links.output, "") != 1 || links.output.find(": lo:") == std::string::npos)
        return;
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
             {"ip", "addr", "add", "10.77.0.1/24", "dev", "qv0"},
             {"ip", "addr", "add", "10.77.0.2/24", "dev", "qv1"},
             {"ip", "link", "set", "qv0", "up"},
             {"ip", "link", "set", "qv1", "up"}})
        run(command, 10s);
}

} // namespace

TEST(SdpCaptures, EveryCapturedDescriptionParsesAndReEmits) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(capturesDir())) {
        if (entry.path().extension() != ".sdp")
            continue;
        ++files;
        const std::string name = entry.path().filename();
        const std::string text = readFile(entry.path());
        // The description type comes from the file name: any name containing "answer" is an
        // answer, and every other is an offer.
        const std::string type = name.find("answer") != std::string::npos ? "answer" : "offer";
        SCOPED_TRACE(name);

        Description description(text, type);
        EXPECT_EQ(description.typeString(), type);
        // Each m= line must become one section and each a=candidate line one candidate, so nothing
        // may be dropped or merged.
        EXPECT_EQ(description.mediaCount(), countLines(text, "m="));
        EXPECT_EQ(description.candidates().size(), countLines(text, "a=candidate:"));
        EXPECT_TRUE(description.iceUfrag() && description.icePwd() && description.fingerprint());

        // The first emission may differ from the capture, so stability is checked by parsing it
        // again and requiring the same text.
        const std::string emitted = description;
        Description again(emitted, type);
        EXPECT_EQ(again.generateSdp(), emitted) << "re-emitting is stable";
        EXPECT_EQ(mids(again), mids(description));
        EXPECT_EQ(again.candidates().size(), description.candidates().size());
        for (size_t i = 0; i < description.mediaCount(); ++i) {
            const auto before = std::visit([](const auto* e) { return e->formats(); }, description.media(i));
            const auto after = std::visit([](const auto* e) { return e->formats(); }, again.media(i));
            EXPECT_EQ(after, before) << "section " << i;
        }
    }
    // Stops a missing or wrong directory from passing with zero files checked.
    EXPECT_EQ(files, 6u) << "offer and answer from each of Chromium, aiortc and GStreamer";
}

TEST(SdpCaptures, OurAnswerToChromiumKeepsOnlyH264ModeOneAndOpus) {
    const Description offer(readFile(capturesDir() + "/chromium-offer.sdp"), "offer");
    const Description answer = offer.createAnswer();
    ASSERT_EQ(answer.mediaCount(), offer.mediaCount());
    size_t video = 0;
    size_t audio = 0;
    for (size_t i = 0; i < answer.mediaCount(); ++i) {
        const auto section = answer.media(i);
        // get_if skips the data channel section, which holds no payload types.
        const auto* media = std::get_if<const Description::Media*>(&section);
        if (!media)
            continue;
        for (int payloadType : (*media)->payloadTypes()) {
            const auto* map = (*media)->rtpMap(payloadType);
            ASSERT_TRUE(map);
            if ((*media)->type() == "video") {
                ++video;
                EXPECT_TRUE(Description::Media::isH264PacketizationMode1(*map)) << payloadType;
            } else {
                ++audio;
                EXPECT_EQ(map->format, "opus");
            }
        }
    }
    EXPECT_GE(video, 1u);
    // Exactly one audio format survives, and it is Opus.
    EXPECT_EQ(audio, 1u);
    const std::string text = answer;
    EXPECT_EQ(text.find("VP8"), std::string::npos);
    EXPECT_EQ(text.find("rtx/"), std::string::npos);
    EXPECT_EQ(text.find("packetization-mode=0"), std::string::npos);
    // When answering an offer, the library takes the active DTLS role.
    EXPECT_NE(text.find("a=setup:active"), std::string::npos);
}

TEST(SdpCaptures, ChromiumAndAiortcAcceptOurOffer) {
    giveNamespaceAnAddress();
    TempDir dir;
    writeFile(dir.file("offer.sdp"), ourOffer());
    for (const std::string peer : {"chromium_peer.py", "aiortc_peer.py"}) {
        SCOPED_TRACE(peer);
        auto result =
            run({"/usr/bin/python3", capturesDir() + "/" + peer, "answer", dir.file("offer.sdp")}, 120s);
        // On failure the script's error output is shown.
        ASSERT_EQ(result.status, 0) << result.errors;
        // Their answer is a description we read, and it takes H.264 and Opus back, receive-only.
        Description answer(result.output, "answer");
        ASSERT_GE(answer.mediaCount(), 3u);
        // std::as_const selects the media() overload that yields const pointers. std::get throws
        // if section 0 is not a media section.
        const auto* video = std::get<const Description::Media*>(std::as_const(answer).media(0));
        EXPECT_EQ(video->direction(), Description::Direction::RecvOnly);
        ASSERT_FALSE(video->payloadTypes().empty());
        EXPECT_EQ(video->rtpMap(video->payloadTypes().front())->format, "H264");
        const auto* audio = std::get<const Description::Media*>(std::as_const(answer).media(1));
        ASSERT_FALSE(audio->payloadTypes().empty());
        EXPECT_EQ(audio->rtpMap(audio->payloadTypes().front())->format, "opus");
    }
}
