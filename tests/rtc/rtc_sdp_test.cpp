// Session descriptions and ICE candidates.
#include "rtc/description.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace rtc;

namespace {

// Splits generated SDP at CRLF. A trailing piece with no CRLF records a test failure and is
// dropped, so every check made through hasLine also demands CRLF line endings.
std::vector<std::string> lines(const std::string& sdp) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < sdp.size()) {
        const size_t end = sdp.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "every line ends with CRLF";
        if (end == std::string::npos)
            break;
        out.push_back(sdp.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// Matches whole lines only, so "a=rtcp-fb:102 nack" does not match "a=rtcp-fb:102 nack pli".
bool hasLine(const std::string& sdp, const std::string& line) {
    const auto all = lines(sdp);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// std::get throws if the section at index is the data channel rather than media.
const Description::Media& mediaAt(const Description& description, size_t index) {
    return *std::get<const Description::Media*>(description.media(index));
}

// A browser-style offer: several video codecs with retransmission formats, audio codecs beside
// Opus, a data channel and a section of a kind this library does not know.
const char* kBrowserOffer =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1 2 3\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=candidate:1 1 udp 2122260223 10.77.0.1 40000 typ host generation 0\n"
    "a=ice-ufrag:AbCd\n"
    "a=ice-pwd:0123456789abcdefghijklmn\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:SHA-256 ab:cd:EF:01\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
    "a=sendrecv\n"
    "a=rtcp-mux\n"
    "a=rtpmap:111 opus/48000/2\n"
    "a=rtcp-fb:111 transport-cc\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\n"
    "a=rtpmap:63 red/48000/2\n"
    "a=rtpmap:9 G722/8000\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=ssrc:1001 cname:browser\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 127\n"
    "c=IN IP4 0.0.0.0\n"
    "a=mid:1\n"
    "a=recvonly\n"
    "a=rtcp-mux\n"
    "a=rtcp-rsize\n"
    "a=rtpmap:96 VP8/90000\n"
    "a=rtcp-fb:96 nack\n"
    "a=rtpmap:97 rtx/90000\n"
    "a=fmtp:97 apt=96\n"
    "a=rtpmap:102 H264/90000\n"
    "a=rtcp-fb:102 goog-remb\n"
    "a=rtcp-fb:102 nack\n"
    "a=rtcp-fb:102 nack pli\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtpmap:103 rtx/90000\n"
    "a=fmtp:103 apt=102\n"
    "a=rtpmap:127 H264/90000\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=mid:2\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\n"
    "c=IN IP4 0.0.0.0\n"
    "a=mid:3\n"
    "a=sendonly\n"
    "a=rtpmap:96 VP8/90000\n";

} // namespace

// Each case lists what parsing and a simple resolve should give. The expanded IPv6 form comes back
// as "::1", and TCP without tcptype is TcpUnknown. sctp and an unknown typ both map to Unknown. A
// .local host name stays Unresolved, with neither address nor port.
TEST(Candidate, ParsesTypesTransportsAndAddresses) {
    struct Case {
        std::string text;
        Candidate::Type type;
        Candidate::TransportType transport;
        Candidate::Family family;
        std::optional<std::string> address;
        uint16_t port;
        uint32_t priority;
    } cases[] = {
        {"a=candidate:1 1 UDP 2122260223 192.168.1.5 54321 typ host generation 0 network-id 1",
         Candidate::Type::Host, Candidate::TransportType::Udp, Candidate::Family::Ipv4, "192.168.1.5", 54321,
         2122260223},
        {"candidate:2 1 tcp 1518280447 0:0:0:0:0:0:0:1 9 typ host tcptype active", Candidate::Type::Host,
         Candidate::TransportType::TcpActive, Candidate::Family::Ipv6, "::1", 9, 1518280447},
        {"candidate:3 1 TCP 1 10.0.0.1 443 typ relay raddr 1.2.3.4 rport 5 tcptype passive",
         Candidate::Type::Relayed, Candidate::TransportType::TcpPassive, Candidate::Family::Ipv4, "10.0.0.1",
         443, 1},
        {"candidate:4 1 tcp 1 10.0.0.1 443 typ prflx tcptype so", Candidate::Type::PeerReflexive,
         Candidate::TransportType::TcpSo, Candidate::Family::Ipv4, "10.0.0.1", 443, 1},
        {"candidate:5 1 tcp 1 10.0.0.1 443 typ srflx raddr 0.0.0.0 rport 0", Candidate::Type::ServerReflexive,
         Candidate::TransportType::TcpUnknown, Candidate::Family::Ipv4, "10.0.0.1", 443, 1},
        {"candidate:6 1 udp 2113937151 4f0c3a52-8b1d-4d3c-9f3e-1a2b3c4d5e6f.local 56789 typ host generation "
         "0",
         Candidate::Type::Host, Candidate::TransportType::Udp, Candidate::Family::Unresolved, std::nullopt,
         56789, 2113937151},
        {"candidate:7 1 sctp 1 10.0.0.1 1 typ weird", Candidate::Type::Unknown,
         Candidate::TransportType::Unknown, Candidate::Family::Ipv4, "10.0.0.1", 1, 1},
    };
    for (const auto& c : cases) {
        // The second argument sets the mid directly.
        Candidate candidate(c.text, "0");
        EXPECT_EQ(candidate.type(), c.type) << c.text;
        EXPECT_EQ(candidate.transportType(), c.transport) << c.text;
        EXPECT_EQ(candidate.priority(), c.priority) << c.text;
        EXPECT_EQ(candidate.mid(), "0");
        // Construction alone does not resolve; resolve must be called before family, address and
        // port are known.
        EXPECT_FALSE(candidate.isResolved());
        // Simple mode succeeds for the literal addresses and returns false for the .local name.
        EXPECT_EQ(candidate.resolve(Candidate::ResolveMode::Simple),
                  c.family != Candidate::Family::Unresolved);
        EXPECT_EQ(candidate.family(), c.family) << c.text;
        EXPECT_EQ(candidate.address(), c.address) << c.text;
        if (c.address)
            EXPECT_EQ(candidate.port(), c.port);
        else
            EXPECT_FALSE(candidate.port());
    }
}

// Everything after the type, including raddr, rport and extensions the parser does not interpret,
// must come back verbatim.
TEST(Candidate, RendersBackWithItsExtensions) {
    const std::string text =
        "candidate:1 1 UDP 2122260223 192.168.1.5 54321 typ srflx raddr 10.0.0.2 rport 9 "
        "generation 0 ufrag AbCd network-cost 10";
    Candidate candidate("a=" + text);
    // candidate() omits the "a=" prefix while the string conversion adds it; the equality check
    // below ignores whether the input had it.
    EXPECT_EQ(candidate.candidate(), text);
    EXPECT_EQ(std::string(candidate), "a=" + text);
    EXPECT_EQ(Candidate(text), candidate);
    EXPECT_FALSE(candidate.hasMid());
    // A hint only fills a missing mid, so the second hint is ignored.
    candidate.hintMid("video");
    candidate.hintMid("audio");
    EXPECT_EQ(candidate.mid(), "video") << "a hint does not replace a mid";
}

TEST(Candidate, RefusesMalformedText) {
    // Each text breaks one rule: empty, no fields, no typ keyword, non-numeric priority, port
    // above 65535, component 0, typ without a value, non-numeric rport, wrong attribute name, and
    // text before the attribute.
    for (const char* text :
         {"", "candidate:", "a=candidate:1 1 UDP 1 1.2.3.4 5 host", "candidate:1 1 UDP x 1.2.3.4 5 typ host",
          "candidate:1 1 UDP 1 1.2.3.4 70000 typ host", "candidate:1 0 UDP 1 1.2.3.4 5 typ host",
          "candidate:1 1 UDP 1 1.2.3.4 5 typ", "candidate:1 1 UDP 1 1.2.3.4 5 typ host rport x",
          "a=foo:1 1 UDP 1 1.2.3.4 5 typ host", "x candidate:1 1 UDP 1 1.2.3.4 5 typ host"})
        EXPECT_THROW(Candidate{text}, std::invalid_argument) << text;
}

// Builds the kind of send-only offer a downstream link makes, checks the lines browsers rely on,
// then parses it back.
TEST(Description, GeneratesTheSendOfferWithEverythingBrowsersNeed) {
    Description offer("", Description::Type::Offer);
    offer.setIceAttributes("ufrag", "passwordpasswordpassword");
    offer.setFingerprint("sha-256 AB:CD");
    Description::Video video("video", Description::Direction::SendOnly);
    video.addH264Codec(102, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    video.setBitrate(4000);
    video.addSSRC(0x1235, "quor-video", "quor-stream", "quor-video-track");
    offer.addMedia(video);
    Description::Audio audio("audio", Description::Direction::SendOnly);
    audio.addOpusCodec(111, "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
    audio.addSSRC(0x2223, "quor-audio", "quor-stream", "quor-audio-track");
    offer.addMedia(audio);
    offer.addApplication("data");
    // No mid is given; after parsing, the candidate belongs to the section it was written under.
    offer.addCandidate(Candidate("candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host"));
    // Adds a=end-of-candidates, which makes ended() true after parsing.
    offer.endCandidates();

    const std::string sdp = offer;
    EXPECT_EQ(offer.typeString(), "offer");
    // BUNDLE lists the mids in the order the sections were added. SSRCs are written in decimal, so
    // 0x1235 becomes 4661. The nack and nack pli lines appear without being requested, and
    // setBitrate(4000) becomes b=AS:4000.
    for (const char* line :
         {"v=0",
          "a=group:BUNDLE video audio data",
          "m=video 9 UDP/TLS/RTP/SAVPF 102",
          "b=AS:4000",
          "a=mid:video",
          "a=sendonly",
          "a=rtcp-mux",
          "a=setup:actpass",
          "a=ice-ufrag:ufrag",
          "a=fingerprint:sha-256 AB:CD",
          "a=rtpmap:102 H264/90000",
          "a=rtcp-fb:102 nack",
          "a=rtcp-fb:102 nack pli",
          "a=fmtp:102 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
          "a=ssrc:4661 cname:quor-video",
          "a=ssrc:4661 msid:quor-stream quor-video-track",
          "a=msid:quor-stream quor-video-track",
          "m=audio 9 UDP/TLS/RTP/SAVPF 111",
          "a=rtpmap:111 opus/48000/2",
          "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1",
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
          "a=sctp-port:5000",
          "a=max-message-size:262144",
          "a=candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host",
          "a=end-of-candidates"})
        EXPECT_TRUE(hasLine(sdp, line)) << line << "\n" << sdp;

    // Parsing what we generate gives the same description back.
    Description parsed(sdp, "offer");
    // Generating from the parsed description must give the same text, so generation is a fixed
    // point for its own output.
    EXPECT_EQ(parsed.generateSdp(), sdp);
    ASSERT_EQ(parsed.mediaCount(), 3u);
    const auto& parsedVideo = mediaAt(parsed, 0);
    EXPECT_EQ(parsedVideo.mid(), "video");
    EXPECT_EQ(parsedVideo.direction(), Description::Direction::SendOnly);
    EXPECT_EQ(parsedVideo.bitrate(), 4000);
    EXPECT_EQ(parsedVideo.getSSRCs(), std::vector<uint32_t>{0x1235});
    EXPECT_EQ(parsedVideo.getCNameForSsrc(0x1235), "quor-video");
    EXPECT_EQ(parsed.iceUfrag(), "ufrag");
    EXPECT_EQ(parsed.candidates().size(), 1u);
    // The candidate was written in the first section, so its mid is "video".
    EXPECT_EQ(parsed.candidates()[0].mid(), "video");
    EXPECT_TRUE(parsed.ended());
}

TEST(Description, ParsesABrowserOfferWithItsCandidatesAndAttributes) {
    Description offer(kBrowserOffer, "offer");
    ASSERT_EQ(offer.mediaCount(), 4u);
    EXPECT_EQ(offer.iceUfrag(), "AbCd");
    // The hash name is lowercased and the hex uppercased: "SHA-256 ab:cd:EF:01" comes back as
    // "sha-256 AB:CD:EF:01".
    EXPECT_EQ(offer.fingerprint(), "sha-256 AB:CD:EF:01");
    EXPECT_EQ(offer.role(), Description::Role::ActPass);
    ASSERT_EQ(offer.candidates().size(), 1u);
    // The candidate line comes before a=mid:0 in its section yet still takes that mid.
    EXPECT_EQ(offer.candidates()[0].mid(), "0");
    const auto& video = mediaAt(offer, 1);
    // Payload types keep the order of the m= line, rtx formats included.
    EXPECT_EQ(video.payloadTypes(), (std::vector<int>{96, 97, 102, 103, 127}));
    ASSERT_TRUE(video.rtpMap(102));
    // Feedback lines are kept per payload type, in the order they appear.
    EXPECT_EQ(video.rtpMap(102)->rtcpFeedback, (std::vector<std::string>{"goog-remb", "nack", "nack pli"}));
    // Only rtcp-rsize is listed here; the mid, direction, rtcp-mux and codec lines of the section
    // are not.
    EXPECT_EQ(video.attributes(), std::vector<std::string>{"rtcp-rsize"});
    // Index 1 is the variant alternative for the data channel section.
    EXPECT_EQ(offer.media(2).index(), 1u) << "the data channel section";
    // Attributes this library does not interpret survive a round trip.
    const std::string again = offer;
    EXPECT_TRUE(hasLine(again, "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level"));
    EXPECT_TRUE(hasLine(again, "a=extmap-allow-mixed"));
    EXPECT_TRUE(hasLine(again, "a=fmtp:103 apt=102"));
}

// The browser offer is answered: codecs are filtered, directions mirrored, and the VP8-only
// section rejected.
TEST(Description, AnswerKeepsOnlyH264ModeOneAndOpusAndRejectsTheRest) {
    Description answer = Description(kBrowserOffer, "offer").createAnswer();
    EXPECT_EQ(answer.type(), Description::Type::Answer);
    // The answer to actpass takes the active role.
    EXPECT_EQ(answer.role(), Description::Role::Active);
    ASSERT_EQ(answer.mediaCount(), 4u);

    const auto& audio = mediaAt(answer, 0);
    // Of 111, 63, 9 and 0, only Opus is kept; RED, G722 and PCMU are dropped.
    EXPECT_EQ(audio.payloadTypes(), std::vector<int>{111});
    // A sendrecv section is answered with sendrecv.
    EXPECT_EQ(audio.direction(), Description::Direction::SendRecv);
    EXPECT_TRUE(audio.getSSRCs().empty()) << "the offerer's sources are not ours";
    EXPECT_TRUE(audio.rtpMap(111)->rtcpFeedback.empty()) << "transport-cc is not implemented";

    const auto& video = mediaAt(answer, 1);
    // Of the five video formats only 102, H.264 with packetization-mode=1, is kept. VP8, both rtx
    // formats and the mode 0 H.264 at 127 are dropped.
    EXPECT_EQ(video.payloadTypes(), std::vector<int>{102});
    EXPECT_EQ(video.direction(), Description::Direction::SendOnly) << "recvonly is answered with sendonly";
    // goog-remb is dropped from the offered feedback, while nack and nack pli stay.
    EXPECT_EQ(video.rtpMap(102)->rtcpFeedback, (std::vector<std::string>{"nack", "nack pli"}));
    // rtcp-rsize is not carried into the answer.
    EXPECT_TRUE(video.attributes().empty());

    EXPECT_TRUE(mediaAt(answer, 3).isRemoved()) << "a video section with only VP8 is rejected";

    const std::string sdp = answer;
    // The rejected section 3 is left out of the bundle group.
    EXPECT_TRUE(hasLine(sdp, "a=group:BUNDLE 0 1 2"));
    // Port 0 marks the rejected section, which still lists its one offered format and keeps its
    // mid.
    EXPECT_TRUE(hasLine(sdp, "m=video 0 UDP/TLS/RTP/SAVPF 96"));
    EXPECT_TRUE(hasLine(sdp, "a=mid:3"));
    EXPECT_TRUE(hasLine(sdp, "a=setup:active"));
    // The data channel section is accepted with a nonzero port.
    EXPECT_TRUE(hasLine(sdp, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"));
    EXPECT_FALSE(hasLine(sdp, "a=rtpmap:127 H264/90000")) << "packetization-mode=0 is not kept";
    Description reparsed(sdp, "answer");
    // The answer is also a fixed point of parsing and then generating.
    EXPECT_EQ(reparsed.generateSdp(), sdp);
}

// Each text breaks one rule: non-numeric port, no formats, port above 65535, and payload type 200
// (beyond the 7-bit range). The rest have a non-numeric rtpmap payload type, a non-numeric clock
// rate, a non-numeric SSRC, a fingerprint without a value, no v= line, a candidate cut short, or a
// mid used twice.
TEST(Description, RefusesMalformedLines) {
    for (const char* sdp :
         {"v=0\r\nm=video x UDP/TLS/RTP/SAVPF 96\r\n", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF\r\n",
          "v=0\r\nm=video 70000 UDP/TLS/RTP/SAVPF 96\r\n", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 200\r\n",
          "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:abc H264/90000\r\n",
          "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/fast\r\n",
          "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ssrc:x cname:a\r\n", "v=0\r\na=fingerprint:sha-256\r\n",
          "hello\r\n", "v=0\r\nm=audio 9 RTP/AVP 0\r\na=candidate:1 1 UDP 1 1.2.3.4\r\n",
          "v=0\r\nm=audio 9 RTP/AVP 0\r\na=mid:a\r\nm=video 9 RTP/AVP 96\r\na=mid:a\r\n"})
        EXPECT_THROW(Description(sdp, "offer"), std::invalid_argument) << sdp;
}

// The first candidate precedes its section's a=mid line, so a candidate must take the mid of its
// section wherever the a=mid line falls.
TEST(Description, CandidatesBelongToTheirSectionWhateverTheLineOrder) {
    Description offer(
        "v=0\r\nm=audio 9 RTP/AVP 0\r\na=candidate:1 1 UDP 1 1.2.3.4 5 typ host\r\na=mid:first\r\n"
        "m=video 9 RTP/AVP 96\r\na=mid:second\r\na=candidate:2 1 UDP 1 1.2.3.4 6 typ host\r\n",
        "offer");
    const auto candidates = offer.candidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].mid(), "first");
    EXPECT_EQ(candidates[1].mid(), "second");
    const std::string again = offer;
    // Re-emitting writes each candidate once, under its own section.
    EXPECT_EQ(Description(again, "offer").candidates().size(), 2u) << "each written once, in its own section";
}

TEST(Description, TypeStrings) {
    for (const char* type : {"offer", "answer", "pranswer", "rollback"})
        EXPECT_EQ(Description("", type).typeString(), type);
    // An unknown type string gives Unspec instead of throwing.
    EXPECT_EQ(Description("", "bogus").type(), Description::Type::Unspec);
}
