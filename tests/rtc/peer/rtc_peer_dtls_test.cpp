// DTLS between two of our transports over an in-memory pipe, and SRTP over the keys it exports.
#include "links.h"
#include "recorder.h"
#include "rtc/dtlstransport.h"
#include "rtc/srtptransport.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

using test::MemoryLink;
using test::Recorder;
using State = Transport::State;
using Role = DtlsTransport::Role;

template <typename T = DtlsTransport>
struct End {
    Recorder<State> states; // first: outlives the transport whose callbacks fill it
    Recorder<std::string> received;
    std::shared_ptr<Certificate> certificate = Certificate::generate();
    std::shared_ptr<T> dtls;
};

// Two DTLS ends over one pipe; each checks the other's real fingerprint unless told otherwise.
template <typename T = DtlsTransport>
struct Pair {
    explicit Pair(bool clientSrtp = false, bool serverSrtp = false, std::string clientExpects = {},
                  MemoryLink::DropRule clientDrops = nullptr) {
        std::tie(clientLink, serverLink) = MemoryLink::makePair();
        if (clientDrops)
            clientLink->setDropRule(std::move(clientDrops));
        DtlsTransport::Options clientOptions{
            Role::Client, client.certificate,
            clientExpects.empty() ? server.certificate->fingerprint() : clientExpects, clientSrtp};
        DtlsTransport::Options serverOptions{Role::Server, server.certificate,
                                             client.certificate->fingerprint(), serverSrtp};
        client.dtls = std::make_shared<T>(clientLink, clientOptions);
        server.dtls = std::make_shared<T>(serverLink, serverOptions);
        for (End<T>* end : {&client, &server}) {
            end->dtls->onStateChange([end](State state) { end->states.add(state); });
            end->dtls->onRecv([end](message_ptr message) { end->received.add(toString(*message)); });
        }
        server.dtls->start();
        client.dtls->start();
    }
    ~Pair() {
        // Drop rules may point at the test's locals, which are gone by now.
        clientLink->setDropRule(nullptr);
        serverLink->setDropRule(nullptr);
        client.dtls->stop();
        server.dtls->stop();
        // Joining the pipe's delivery threads ends any callback still running into the recorders.
        clientLink->shutdown();
        serverLink->shutdown();
    }
    std::shared_ptr<MemoryLink> clientLink, serverLink;
    End<T> client, server;
};

TEST(Dtls, HandshakeExportsTheSameKeysAndCarriesData) {
    Pair<> pair(true, true);
    ASSERT_TRUE(pair.client.states.waitFor(State::Connected));
    ASSERT_TRUE(pair.server.states.waitFor(State::Connected));
    EXPECT_EQ(pair.client.states.values().front(), State::Connecting);

    const auto clientKeys = pair.client.dtls->srtpKeys();
    const auto serverKeys = pair.server.dtls->srtpKeys();
    ASSERT_TRUE(clientKeys && serverKeys);
    EXPECT_EQ(clientKeys->profile, "SRTP_AES128_CM_SHA1_80");
    EXPECT_EQ(clientKeys->material.size(), 60u);
    EXPECT_EQ(clientKeys->material, serverKeys->material);
    EXPECT_EQ(pair.client.dtls->exportKeyingMaterial("EXTRACTOR-test", 32),
              pair.server.dtls->exportKeyingMaterial("EXTRACTOR-test", 32));

    // Application data both ways, including one that needs a record near the DTLS maximum.
    const std::string large(8000, 'x');
    ASSERT_TRUE(pair.client.dtls->send(make_message(toBinary("hello"))));
    ASSERT_TRUE(pair.server.dtls->send(make_message(toBinary(large))));
    ASSERT_TRUE(pair.server.received.waitForCount(1));
    ASSERT_TRUE(pair.client.received.waitForCount(1));
    EXPECT_EQ(pair.server.received.values().front(), "hello");
    EXPECT_EQ(pair.client.received.values().front(), large);

    // Every datagram respects the MTU: no handshake flight exceeded it.
    // close_notify tells the peer at once.
    pair.client.dtls->stop();
    EXPECT_TRUE(pair.server.states.waitFor(State::Disconnected));
    EXPECT_FALSE(pair.client.dtls->send(make_message(toBinary("late"))));
}

TEST(Dtls, DatagramsStayWithinTheMtu) {
    size_t largest = 0;
    std::mutex mutex;
    Pair<> pair(false, false, {}, [&](size_t, const Message& message) {
        std::lock_guard lock(mutex);
        largest = std::max(largest, message.size());
        return false;
    });
    ASSERT_TRUE(pair.client.states.waitFor(State::Connected));
    ASSERT_TRUE(pair.client.dtls->send(make_message(toBinary(std::string(1100, 'y')))));
    ASSERT_TRUE(pair.server.received.waitForCount(1));
    pair.clientLink->setDropRule(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, DtlsTransport::kDefaultMtu);
}

TEST(Dtls, WrongFingerprintFailsBothEnds) {
    const std::string stranger = Certificate::generate()->fingerprint();
    Pair<> pair(false, false, stranger);
    EXPECT_TRUE(pair.client.states.waitFor(State::Failed));
    EXPECT_TRUE(pair.server.states.waitFor(State::Failed)); // the client's alert ends the server too
    EXPECT_FALSE(pair.client.dtls->srtpKeys());
    EXPECT_FALSE(pair.client.dtls->send(make_message(toBinary("secret"))));
}

TEST(Dtls, MissingFingerprintIsNeverTrusted) {
    Recorder<State> clientStates, serverStates; // first: outlive the transports
    auto [clientLink, serverLink] = MemoryLink::makePair();
    auto client = std::make_shared<DtlsTransport>(
        clientLink, DtlsTransport::Options{Role::Client, Certificate::generate(), "", false});
    auto server = std::make_shared<DtlsTransport>(
        serverLink, DtlsTransport::Options{Role::Server, Certificate::generate(), "garbage", false});
    client->onStateChange([&](State s) { clientStates.add(s); });
    server->onStateChange([&](State s) { serverStates.add(s); });
    server->start();
    client->start();
    EXPECT_TRUE(clientStates.waitFor(State::Failed));
    EXPECT_TRUE(serverStates.waitFor(State::Failed));
    client->stop();
    server->stop();
    clientLink->shutdown(); // no callback runs into the recorders after this
    serverLink->shutdown();
}

// The ClientHello and the client's second flight are lost once each; the retransmission timers
// recover both.
TEST(Dtls, RetransmitsLostFlights) {
    Pair<> pair(false, false, {}, [](size_t index, const Message&) { return index == 0; });
    pair.serverLink->setDropRule([](size_t index, const Message&) { return index == 0; });
    ASSERT_TRUE(pair.client.states.waitFor(State::Connected, std::chrono::seconds(20)));
    ASSERT_TRUE(pair.server.states.waitFor(State::Connected, std::chrono::seconds(20)));
    EXPECT_GT(pair.clientLink->sentCount(), 2u);
}

TEST(Dtls, HandshakeGivesUpAtItsDeadline) {
    Recorder<State> states; // first: outlives the transport
    auto [clientLink, serverLink] = MemoryLink::makePair();
    clientLink->setDropRule([](size_t, const Message&) { return true; }); // a black hole
    auto certificate = Certificate::generate();
    DtlsTransport::Options options{Role::Client, certificate, certificate->fingerprint(), false};
    options.handshakeTimeout = std::chrono::milliseconds(300);
    auto client = std::make_shared<DtlsTransport>(clientLink, options);
    client->onStateChange([&](State s) { states.add(s); });
    client->start();
    EXPECT_TRUE(states.waitFor(State::Failed));
    client->stop();
    clientLink->shutdown();
}

// A peer that requires SRTP must not report success with a peer that has no SRTP to offer.
TEST(Dtls, MediaPeerRefusesAPeerWithoutSrtp) {
    Pair<> pair(true, false);
    EXPECT_TRUE(pair.client.states.waitFor(State::Failed));
    EXPECT_TRUE(pair.server.states.waitFor(State::Disconnected)); // told by close_notify
    Pair<> plain(false, false);                                   // and plain DTLS for a data-only peer works
    EXPECT_TRUE(plain.client.states.waitFor(State::Connected));
    EXPECT_TRUE(plain.server.states.waitFor(State::Connected));
    EXPECT_FALSE(plain.client.dtls->srtpKeys());
}

// Garbage and media before the handshake are dropped without harm.
TEST(Dtls, IgnoresStrayDatagrams) {
    Pair<DtlsSrtpTransport> pair(true, true);
    for (int first : {0, 22, 23, 128, 200, 255})
        pair.clientLink->send(make_message(binary(40, std::byte(first))));
    ASSERT_TRUE(pair.client.states.waitFor(State::Connected));
    ASSERT_TRUE(pair.server.states.waitFor(State::Connected));
}

binary rtpPacket(uint16_t sequence, uint32_t ssrc, size_t payload) {
    binary packet(12 + payload, std::byte(0xAB));
    packet[0] = std::byte(0x80);
    packet[1] = std::byte(96);
    packet[2] = std::byte(sequence >> 8);
    packet[3] = std::byte(sequence & 0xFF);
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = std::byte(0);
        packet[8 + i] = std::byte((ssrc >> (24 - 8 * i)) & 0xFF);
    }
    return packet;
}

binary rtcpReceiverReport(uint32_t ssrc) {
    binary packet(8, std::byte(0));
    packet[0] = std::byte(0x80);
    packet[1] = std::byte(201);
    packet[3] = std::byte(1);
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = std::byte((ssrc >> (24 - 8 * i)) & 0xFF);
    return packet;
}

uint16_t sequenceOf(const Message& message) {
    return static_cast<uint16_t>(std::to_integer<unsigned>(message[2]) << 8 |
                                 std::to_integer<unsigned>(message[3]));
}

struct SrtpFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(pair.client.states.waitFor(State::Connected));
        ASSERT_TRUE(pair.server.states.waitFor(State::Connected));
        pair.server.dtls->onMedia([this](message_ptr message) { media.add(message); });
    }
    Recorder<message_ptr> media; // outlives the pair, whose callbacks fill it
    Pair<DtlsSrtpTransport> pair{true, true};
};

TEST_F(SrtpFixture, RtpAndRtcpRoundTripEncrypted) {
    const binary original = rtpPacket(1, 0x1234, 200);
    auto message = make_message(binary(original));
    std::vector<binary> onWire;
    std::mutex mutex;
    pair.clientLink->setDropRule([&](size_t, const Message& m) {
        std::lock_guard lock(mutex);
        onWire.emplace_back(m.begin(), m.end());
        return false;
    });
    ASSERT_TRUE(pair.client.dtls->sendMedia(message));
    EXPECT_EQ(*message, original); // the caller's packet is left for its retransmission cache
    ASSERT_TRUE(pair.client.dtls->sendMedia(make_message(rtcpReceiverReport(0x1234), Message::Control)));
    ASSERT_TRUE(media.waitForCount(2));
    const auto received = media.values();
    EXPECT_EQ(static_cast<const binary&>(*received[0]), original);
    EXPECT_EQ(received[0]->type, Message::Binary);
    EXPECT_EQ(static_cast<const binary&>(*received[1]), rtcpReceiverReport(0x1234));
    EXPECT_EQ(received[1]->type, Message::Control);

    pair.clientLink->setDropRule(nullptr); // before taking the mutex the rule takes
    std::lock_guard lock(mutex);
    ASSERT_EQ(onWire.size(), 2u);
    EXPECT_EQ(onWire[0].size(), original.size() + 10); // 80-bit tag
    EXPECT_FALSE(std::equal(original.begin() + 12, original.end(), onWire[0].begin() + 12));
    // Not RTP nor RTCP: refused rather than sent in the clear.
    EXPECT_FALSE(pair.client.dtls->sendMedia(make_message(toBinary("plain text"))));
}

// A packet lost on the wire is retransmitted byte for byte after 1500 newer packets: the sender
// allows the repeat and the receiver's replay window still accepts it. A second copy is a replay.
TEST_F(SrtpFixture, LateRetransmissionAcceptedAndDuplicatesDropped) {
    constexpr uint16_t kLost = 5;
    constexpr uint16_t kCount = 1500;
    pair.clientLink->setDropRule([](size_t, const Message& m) {
        return m.size() > 12 && std::to_integer<unsigned>(m[0]) == 0x80 && sequenceOf(m) == kLost;
    });
    std::vector<message_ptr> sent;
    for (uint16_t sequence = 1; sequence <= kCount; ++sequence) {
        sent.push_back(make_message(rtpPacket(sequence, 0x5678, 100)));
        ASSERT_TRUE(pair.client.dtls->sendMedia(sent.back()));
    }
    ASSERT_TRUE(media.waitForCount(kCount - 1));
    pair.clientLink->setDropRule(nullptr);
    ASSERT_TRUE(pair.client.dtls->sendMedia(sent[kLost - 1])); // the retransmission
    ASSERT_TRUE(media.waitForCount(kCount));
    EXPECT_EQ(sequenceOf(*media.values().back()), kLost);

    const uint64_t droppedBefore = pair.server.dtls->droppedInbound();
    ASSERT_TRUE(pair.client.dtls->sendMedia(sent[kLost - 1])); // a duplicate
    ASSERT_TRUE(pair.client.dtls->sendMedia(make_message(rtpPacket(kCount + 1, 0x5678, 100))));
    ASSERT_TRUE(media.waitForCount(kCount + 1));
    EXPECT_EQ(sequenceOf(*media.values().back()), kCount + 1);
    EXPECT_EQ(media.values().size(), kCount + 1u);
    EXPECT_EQ(pair.server.dtls->droppedInbound(), droppedBefore + 1);
}

// A protected packet with one flipped bit fails authentication; the intact one then passes.
TEST_F(SrtpFixture, TamperedPacketsAreDropped) {
    std::mutex mutex;
    binary captured;
    pair.clientLink->setDropRule([&](size_t, const Message& m) {
        std::lock_guard lock(mutex);
        captured.assign(m.begin(), m.end());
        return true;
    });
    ASSERT_TRUE(pair.client.dtls->sendMedia(make_message(rtpPacket(7, 0x9999, 50))));
    pair.clientLink->setDropRule(nullptr); // the rule's locals must not be used after this test
    binary forged;
    {
        std::lock_guard lock(mutex);
        forged = captured;
    }
    ASSERT_EQ(forged.size(), 12u + 50u + 10u);
    forged[30] ^= std::byte(1);
    pair.clientLink->send(make_message(binary(forged)));
    forged[30] ^= std::byte(1);
    pair.clientLink->send(make_message(binary(forged)));
    ASSERT_TRUE(media.waitForCount(1));
    EXPECT_EQ(sequenceOf(*media.values().front()), 7);
    EXPECT_EQ(pair.server.dtls->droppedInbound(), 1u);
}

TEST(Srtp, RejectsUnknownProfilesAndWrongKeySizes) {
    std::string error;
    EXPECT_FALSE(SrtpSession::create("SRTP_NULL_NULL", std::vector<uint8_t>(60), true, &error));
    EXPECT_NE(error.find("profile"), std::string::npos);
    EXPECT_FALSE(SrtpSession::create("SRTP_AES128_CM_SHA1_80", std::vector<uint8_t>(59), true, &error));
    auto session = SrtpSession::create("SRTP_AES128_CM_SHA1_80", std::vector<uint8_t>(60, 1), true, &error);
    ASSERT_TRUE(session);
    binary tooShort(8, std::byte(0x80));
    EXPECT_FALSE(session->protectRtp(tooShort));
    EXPECT_FALSE(session->unprotectRtp(tooShort));
}

} // namespace
} // namespace rtc
