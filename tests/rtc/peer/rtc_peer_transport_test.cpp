// The layer interface, first-octet demultiplexing and certificates.
#include "links.h"
#include "recorder.h"
#include "rtc/certificate.h"
#include "rtc/configuration.h"
#include "rtc/demux.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

using test::MemoryLink;
using test::Recorder;

// Each case pairs the leading octets of a packet with the kind classifyPacket must report, and the
// first octets sit on both sides of every range edge: 0 to 3 is STUN, 16 to 19 and 64 to 79 are
// ZrtpOrTurnChannel, 20 to 63 is DTLS, and 128 to 191 is RTP or RTCP. Everything in between and
// above is Unknown.
TEST(Demux, EveryRangeEdge) {
    struct Case {
        std::vector<int> octets;
        PacketKind kind;
    };
    // For first octets 128 to 191 the second octet decides. 192 to 223 gives RTCP, while values on
    // either side (96, 191, 224) give RTP. A lone octet is Unknown because that second octet is
    // missing.
    const std::vector<Case> cases = {
        {{}, PacketKind::Unknown},
        {{0, 1}, PacketKind::Stun},
        {{3, 0}, PacketKind::Stun},
        {{4, 0}, PacketKind::Unknown},
        {{15, 0}, PacketKind::Unknown},
        {{16, 0}, PacketKind::ZrtpOrTurnChannel},
        {{19, 0}, PacketKind::ZrtpOrTurnChannel},
        {{20, 254}, PacketKind::Dtls},
        {{22, 254}, PacketKind::Dtls},
        {{63, 0}, PacketKind::Dtls},
        {{64, 0}, PacketKind::ZrtpOrTurnChannel},
        {{79, 0}, PacketKind::ZrtpOrTurnChannel},
        {{80, 0}, PacketKind::Unknown},
        {{127, 0}, PacketKind::Unknown},
        {{128, 96}, PacketKind::Rtp},
        {{128, 191}, PacketKind::Rtp},
        {{128, 192}, PacketKind::Rtcp},
        {{129, 200}, PacketKind::Rtcp},
        {{128, 223}, PacketKind::Rtcp},
        {{128, 224}, PacketKind::Rtp},
        {{191, 102}, PacketKind::Rtp},
        {{128}, PacketKind::Unknown}, // too short to tell RTP from RTCP
        {{192, 200}, PacketKind::Unknown},
        {{255, 0}, PacketKind::Unknown},
    };
    for (const auto& c : cases) {
        binary data;
        // Each int is converted to std::byte, so the table must hold values 0 to 255.
        for (int octet : c.octets)
            data.push_back(std::byte(octet));
        // The failure message names the first octet, or -1 for the empty case, so a failing row
        // can be found in the table.
        EXPECT_EQ(classifyPacket(data.data(), data.size()), c.kind)
            << "first octet " << (c.octets.empty() ? -1 : c.octets[0]);
    }
    // A null buffer must be rejected even when the size claims four octets.
    EXPECT_EQ(classifyPacket(nullptr, 4), PacketKind::Unknown);
}

// An upper layer that registers late still gets, in order, what arrived before it.
TEST(Transport, HoldsEarlyMessagesUntilTheUpperLayerRegisters) {
    // The two links are joined, so what a sends arrives at b, and b serves as the lower layer of
    // the new Transport.
    auto [a, b] = MemoryLink::makePair();
    auto upper = std::make_shared<Transport>(b);
    // All three sends happen before the upper layer has started, so they must be held below it
    // rather than dropped.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(a->send(make_message(toBinary("m" + std::to_string(i)))));
    upper->start(); // registers with b, which has been queueing
    Recorder<std::string> received;
    // Nothing is lost between registration and the callback being set.
    ASSERT_TRUE(a->send(make_message(toBinary("m3"))));
    // Setting the callback must first deliver everything held, m0 to m3 in arrival order, and then
    // carry on with live messages.
    upper->onRecv([&](message_ptr message) { received.add(toString(*message)); });
    // The wait is asserted so that a timeout ends the test before the values are compared.
    ASSERT_TRUE(received.waitForCount(4));
    EXPECT_EQ(received.values(), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));

    // Sending goes down through the lower layer.
    Recorder<std::string> atA;
    // Recording at a shows what the upper Transport sends down through b.
    a->onRecv([&](message_ptr message) { atA.add(toString(*message)); });
    ASSERT_TRUE(upper->send(make_message(toBinary("up"))));
    ASSERT_TRUE(atA.waitForCount(1));
    EXPECT_EQ(atA.values().front(), "up");
    upper->stop();
    // A Transport built without a lower layer has nowhere to send, so send reports false.
    EXPECT_FALSE(std::make_shared<Transport>()->send(make_message(toBinary("x")))); // no lower layer
}

// Both the callback and the return value of changeState report only real transitions, and state()
// keeps the last one.
TEST(Transport, StateCallbackFiresOnChangeOnly) {
    // changeState is not public on Transport; the using-declaration makes it callable from the
    // test.
    class Probe : public Transport {
    public:
        using Transport::changeState;
    };
    auto probe = std::make_shared<Probe>();
    std::vector<Transport::State> seen;
    probe->onStateChange([&](Transport::State state) { seen.push_back(state); });
    EXPECT_TRUE(probe->changeState(Transport::State::Connecting));
    // Setting the current state again returns false and does not fire the callback, so seen ends
    // with two entries.
    EXPECT_FALSE(probe->changeState(Transport::State::Connecting));
    EXPECT_TRUE(probe->changeState(Transport::State::Connected));
    EXPECT_EQ(seen, (std::vector{Transport::State::Connecting, Transport::State::Connected}));
    EXPECT_EQ(probe->state(), Transport::State::Connected);
}

TEST(Certificate, FingerprintAndPemRoundTrip) {
    auto certificate = Certificate::generate();
    ASSERT_TRUE(certificate);
    const std::string& fingerprint = certificate->fingerprint();
    // 95 characters is 32 octets written as two hex digits each, joined by 31 colons.
    ASSERT_EQ(fingerprint.size(), 95u);
    // normalizeFingerprint returns an optional, and a freshly generated fingerprint must come back
    // unchanged, meaning it is already in normal form.
    EXPECT_EQ(normalizeFingerprint(fingerprint), fingerprint);

    // Reloading from both PEM texts must reproduce the same certificate, which the matching
    // fingerprint shows.
    auto reloaded = Certificate::fromPem(certificate->certificatePem(), certificate->privateKeyPem());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->fingerprint(), fingerprint);

    auto other = Certificate::generate();
    ASSERT_TRUE(other);
    // Two generations must not produce the same certificate.
    EXPECT_NE(other->fingerprint(), fingerprint);
    // A certificate with someone else's key is refused, as is garbage.
    EXPECT_FALSE(Certificate::fromPem(certificate->certificatePem(), other->privateKeyPem()));
    EXPECT_FALSE(Certificate::fromPem("not a certificate", "nor a key"));
}

// Lowercased input must normalize to a form without lowercase hex letters, so the normal form is
// uppercase.
TEST(Certificate, NormalizesFingerprintsFromDescriptions) {
    std::string lower = Certificate::generate()->fingerprint();
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto normalized = normalizeFingerprint(lower);
    ASSERT_TRUE(normalized);
    EXPECT_EQ(normalized->find_first_of("abcdef"), std::string::npos);

    // Each text must give an empty optional. The non-hex and no-colon cases keep the length at 95,
    // so the shape itself is checked and not just the length. The separator case swaps only the
    // first colon.
    const std::vector<std::string> invalid = {
        "",
        "AB:CD",                                    // too short
        lower.substr(0, 94) + "G",                  // not hexadecimal
        std::string(95, 'A'),                       // no colons
        lower.substr(0, 2) + "-" + lower.substr(3), // wrong separator
        lower + ":00",                              // too long (SHA-512 is not what we announce)
    };
    for (const auto& text : invalid)
        EXPECT_FALSE(normalizeFingerprint(text)) << text;
}

TEST(Configuration, IceServerUrls) {
    struct Case {
        std::string url;
        IceServer::Type type;
        std::string host;
        uint16_t port;
        std::string username, password;
    };
    // The parser fills in port 3478 when none is given and strips the brackets from an IPv6 host.
    // Credentials split at their first colon, so "u:p:w" yields user "u" and password "p:w".
    const std::vector<Case> valid = {
        {"stun:stun.example.org", IceServer::Type::Stun, "stun.example.org", 3478, "", ""},
        {"stun:127.0.0.1:19302", IceServer::Type::Stun, "127.0.0.1", 19302, "", ""},
        {"stun:[::1]:3479", IceServer::Type::Stun, "::1", 3479, "", ""},
        {"turn:user:pass@127.0.0.1:3480", IceServer::Type::Turn, "127.0.0.1", 3480, "user", "pass"},
        {"turn:u:p:w@relay.example.org?transport=udp", IceServer::Type::Turn, "relay.example.org", 3478, "u",
         "p:w"},
    };
    for (const auto& c : valid) {
        const IceServer server(c.url);
        EXPECT_EQ(server.type, c.type) << c.url;
        EXPECT_EQ(server.hostname, c.host) << c.url;
        EXPECT_EQ(server.port, c.port) << c.url;
        EXPECT_EQ(server.username, c.username) << c.url;
        EXPECT_EQ(server.password, c.password) << c.url;
        // Every valid URL here, STUN entries included, ends up with relayType TurnUdp, either
        // because transport=udp is named or because none is given.
        EXPECT_EQ(server.relayType, IceServer::RelayType::TurnUdp) << c.url;
    }
    // Only an explicit transport=tcp selects the TCP relay type.
    EXPECT_EQ(IceServer("turn:u:p@h:1?transport=tcp").relayType, IceServer::RelayType::TurnTcp);
    // Each bad URL must throw invalid_argument. The cases are an unknown scheme, an empty host,
    // port 0, a port above 65535, a non-numeric port, an unclosed bracket and an unknown
    // transport.
    for (const std::string bad : {"http://example.org", "stun:", "stun:host:0", "stun:host:65536",
                                  "stun:host:x", "stun:[::1", "turn:host?transport=sctp"})
        EXPECT_THROW(IceServer{bad}, std::invalid_argument) << bad;
}

} // namespace
} // namespace rtc
