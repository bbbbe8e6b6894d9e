// SCTP over DTLS with usrsctp and data channels opened in band: two of ours in one process over an
// in-memory pipe.
#include "links.h"
#include "recorder.h"
#include "rtc/datachannelset.h"
#include "rtc/dcep.h"

#include <deque>
#include <gtest/gtest.h>

namespace rtc {
namespace {

using test::MemoryLink;
using test::Recorder;
using State = Transport::State;
using Role = DtlsTransport::Role;

// Members are destroyed in reverse order of declaration, so the channel set goes first, then SCTP,
// then DTLS, and the recorders last, after every transport that could still call into them.
struct Side {
    // Recorders first: they outlive the transports whose callbacks fill them.
    Recorder<State> sctpStates;
    Recorder<std::shared_ptr<DataChannel>> accepted;
    std::shared_ptr<Certificate> certificate = Certificate::generate();
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    DataChannelSet channels;
};

// Records the open, close and message events of one channel. Its callbacks capture this, so an
// attached Inbox must stay at the same address for as long as the channel can fire.
struct Inbox {
    void attach(const std::shared_ptr<DataChannel>& channel) {
        channel->onOpen([this] { opened.add(true); });
        channel->onClosed([this] { closed.add(true); });
        channel->onMessage([this](message_variant message) { messages.add(std::move(message)); });
    }
    Recorder<bool> opened, closed;
    Recorder<message_variant> messages;
};

// Two peers whose DTLS comes up first and whose SCTP association starts on top of it, as in a
// peer connection.
struct Association : ::testing::Test {
    // Each side checks the other's certificate fingerprint. Both sides are fully wired, callbacks
    // included, before either DTLS transport starts, so no state change reaches a transport before
    // its handler is set.
    void SetUp() override {
        std::tie(clientLink, serverLink) = MemoryLink::makePair();
        wire(client, clientLink, Role::Client, server.certificate->fingerprint());
        wire(server, serverLink, Role::Server, client.certificate->fingerprint());
        server.dtls->start();
        client.dtls->start();
    }
    // Tears each side down from the top of its stack: channels, then SCTP, then DTLS. The links
    // are shut down only after both sides have stopped using them.
    void TearDown() override {
        for (Side* side : {&client, &server}) {
            side->channels.closeAll();
            if (side->sctp)
                side->sctp->stop();
            side->dtls->stop();
        }
        clientLink->shutdown();
        serverLink->shutdown();
    }
    // Builds the stack DTLS over the link and SCTP over DTLS, and binds the channel set with the
    // DTLS role, which decides whether its stream ids are even or odd. SCTP starts only once DTLS
    // reports Connected.
    void wire(Side& side, std::shared_ptr<MemoryLink> link, Role role, std::string fingerprint) {
        side.dtls = std::make_shared<DtlsTransport>(
            link, DtlsTransport::Options{role, side.certificate, std::move(fingerprint), false});
        side.sctp = std::make_shared<SctpTransport>(side.dtls, DtlsTransport::kDefaultMtu);
        side.channels.bind(side.sctp, role);
        side.channels.onDataChannel(
            [&side](std::shared_ptr<DataChannel> channel) { side.accepted.add(channel); });
        // The state callbacks reach the side through a plain pointer. The fixture owns both sides
        // for the whole test and stops their transports in TearDown.
        Side* raw = &side;
        side.sctp->onStateChange([raw](State state) {
            // The channel set is told before Connected is recorded, so by the time connected()
            // returns, channels created earlier have already been handed to the live association.
            if (state == State::Connected)
                raw->channels.transportConnected();
            raw->sctpStates.add(state);
        });
        side.dtls->onStateChange([raw](State state) {
            if (state == State::Connected)
                raw->sctp->start();
        });
    }
    // Each wait uses the recorder's 10 s default, so this can take up to 20 s before failing.
    bool connected() {
        return client.sctpStates.waitFor(State::Connected) && server.sctpStates.waitFor(State::Connected);
    }

    // Callbacks of the channels record here until the transports are torn down.
    Inbox& inboxFor(const std::shared_ptr<DataChannel>& channel) {
        // A deque's emplace_back never moves existing elements, so inboxes handed out earlier keep
        // the addresses their callbacks captured.
        inboxes.emplace_back().attach(channel);
        return inboxes.back();
    }

    std::deque<Inbox> inboxes; // declared first: outlives the sides whose callbacks fill it
    std::shared_ptr<MemoryLink> clientLink, serverLink;
    Side client, server;
};

TEST_F(Association, ChannelOpensInBandAndCarriesTextAndBinary) {
    // Created before the association exists, as the offerer does before its offer.
    auto local = client.channels.create("quor-stats", {});
    ASSERT_TRUE(local);
    Inbox& localInbox = inboxFor(local);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(localInbox.opened.waitForCount(1));
    EXPECT_TRUE(local->isOpen());
    EXPECT_EQ(local->stream(), 0); // DTLS client: even ids

    ASSERT_TRUE(server.accepted.waitForCount(1));
    auto remote = server.accepted.values().front();
    EXPECT_EQ(remote->label(), "quor-stats");
    // Both ends name the channel by the same SCTP stream id, 0 here, chosen by the client that
    // opened it.
    EXPECT_EQ(remote->stream(), 0);
    EXPECT_TRUE(remote->isOpen());
    Inbox& remoteInbox = inboxFor(remote); // the open event that came before is still delivered
    ASSERT_TRUE(remoteInbox.opened.waitForCount(1));

    const std::string large(100 * 1024, 'L'); // more than one SCTP packet: fragments are joined
    const binary bytes = {std::byte(0), std::byte(1), std::byte(255)};
    ASSERT_TRUE(local->send("ping:123"));
    // Empty text and empty binary messages must both arrive, each as its own empty message of the
    // right kind rather than being dropped.
    ASSERT_TRUE(local->send(std::string()));
    ASSERT_TRUE(local->send(bytes));
    ASSERT_TRUE(local->send(binary{}));
    ASSERT_TRUE(local->send(large));
    ASSERT_TRUE(remoteInbox.messages.waitForCount(5));
    const auto received = remoteInbox.messages.values();
    EXPECT_EQ(received[0], message_variant(std::string("ping:123")));
    EXPECT_EQ(received[1], message_variant(std::string()));
    EXPECT_EQ(received[2], message_variant(bytes));
    EXPECT_EQ(received[3], message_variant(binary{}));
    EXPECT_EQ(received[4], message_variant(large));

    ASSERT_TRUE(remote->send("pong:123"));
    ASSERT_TRUE(localInbox.messages.waitForCount(1));
    EXPECT_EQ(localInbox.messages.values().front(), message_variant(std::string("pong:123")));
}

TEST_F(Association, ManyMessagesArriveInOrder) {
    auto local = client.channels.create("bulk", {});
    Inbox& localInbox = inboxFor(local);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(localInbox.opened.waitForCount(1));
    ASSERT_TRUE(server.accepted.waitForCount(1));
    Inbox& remoteInbox = inboxFor(server.accepted.values().front());
    // 2000 messages of about 504 bytes each come to roughly 1 MB. Delivery must preserve order, so
    // received[i] is compared with the i-th message sent.
    constexpr int kCount = 2000;
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(local->send(std::to_string(i) + std::string(500, '.'))) << i;
    ASSERT_TRUE(remoteInbox.messages.waitForCount(kCount, std::chrono::seconds(30)));
    const auto received = remoteInbox.messages.values();
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(std::get<std::string>(received[i]), std::to_string(i) + std::string(500, '.'));
}

TEST_F(Association, ServerSideChannelsUseOddIdsAndCloseResetsTheStream) {
    ASSERT_TRUE(connected());
    auto fromServer = server.channels.create("from-server", {});
    auto fromClient = client.channels.create("from-client", {});
    ASSERT_TRUE(fromServer && fromClient);
    // The DTLS server allocates odd ids and the client even ones, so each side's first channel
    // takes 1 and 0.
    EXPECT_EQ(fromServer->stream(), 1);
    EXPECT_EQ(fromClient->stream(), 0);
    ASSERT_TRUE(client.accepted.waitForCount(1));
    ASSERT_TRUE(server.accepted.waitForCount(1));
    auto atClient = client.accepted.values().front();
    EXPECT_EQ(atClient->label(), "from-server");

    Inbox& closedAtClient = inboxFor(atClient);
    Inbox& closedAtServer = inboxFor(fromServer);
    // Closing resets the channel's stream. The peer closes its end and answers with its own reset,
    // so both inboxes see one close each.
    fromServer->close();
    EXPECT_FALSE(fromServer->send("after close"));
    ASSERT_TRUE(closedAtClient.closed.waitForCount(1)); // the peer's reset reached the other end
    ASSERT_TRUE(closedAtServer.closed.waitForCount(1)); // and the answering reset came back
    EXPECT_FALSE(atClient->isOpen());
    EXPECT_FALSE(atClient->send("to a closed channel"));

    // The other channel is untouched, and the freed id can be used again.
    Inbox& stillOpen = inboxFor(server.accepted.values().front());
    ASSERT_TRUE(fromClient->send("still here"));
    ASSERT_TRUE(stillOpen.messages.waitForCount(1));
    // Once both resets have completed, id 1 is free again, so the next server channel takes 1
    // instead of 3.
    auto again = server.channels.create("again", {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stream(), 1);
}

// Both sides create the channel themselves with the same id 7. No open message is exchanged, so
// the server's onDataChannel never fires, which the empty accepted list confirms.
TEST_F(Association, NegotiatedChannelsSkipTheOpenHandshake) {
    DataChannelInit init;
    init.negotiated = true;
    init.id = 7;
    auto a = client.channels.create("pre-agreed", init);
    auto b = server.channels.create("pre-agreed", init);
    ASSERT_TRUE(a && b);
    // Id 7 is already held on the client by "pre-agreed", so create returns null. A negotiated
    // channel without an id is refused the same way.
    EXPECT_FALSE(client.channels.create("clash", init)); // id taken
    DataChannelInit noId;
    noId.negotiated = true;
    EXPECT_FALSE(client.channels.create("no id", noId));
    Inbox& inboxB = inboxFor(b);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(inboxB.opened.waitForCount(1));
    ASSERT_TRUE(a->send("direct"));
    ASSERT_TRUE(inboxB.messages.waitForCount(1));
    EXPECT_TRUE(server.accepted.values().empty());
}

TEST_F(Association, LosingTheAssociationClosesChannels) {
    auto local = client.channels.create("quor-stats", {});
    Inbox& inbox = inboxFor(local);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(inbox.opened.waitForCount(1));
    client.channels.closeAll();
    ASSERT_TRUE(inbox.closed.waitForCount(1));
    EXPECT_FALSE(local->send("x"));
}

TEST(Dcep, OpenRoundTripAndMalformedInput) {
    DcepOpen open;
    // Both flag bits are set, so the round trip must carry the combined channel type unchanged.
    open.channelType = DcepOpen::kPartialRetransmit | DcepOpen::kUnorderedBit;
    open.priority = 256;
    open.reliabilityParameter = 0x01020304;
    open.label = "quor-stats";
    open.protocol = "proto";
    const binary encoded = encodeDcepOpen(open);
    // A 12-byte fixed header, followed by the 10 bytes of "quor-stats" and the 5 bytes of "proto".
    ASSERT_EQ(encoded.size(), 12u + 10u + 5u);
    const auto parsed = parseDcepOpen(encoded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->channelType, open.channelType);
    EXPECT_EQ(parsed->priority, 256);
    EXPECT_EQ(parsed->reliabilityParameter, 0x01020304u);
    EXPECT_EQ(parsed->label, "quor-stats");
    EXPECT_EQ(parsed->protocol, "proto");
    EXPECT_EQ(dcepType(encodeDcepAck()), DcepType::Ack);

    binary truncated(encoded.begin(), encoded.end() - 1); // protocol runs past the end
    // Eleven bytes, one short of the fixed header.
    binary shortHeader(encoded.begin(), encoded.begin() + 11);
    binary badType = encoded;
    badType[1] = std::byte(0x03); // no such channel type
    binary notOpen = encoded;
    // A different first byte, so the message is no longer an open and parsing must fail.
    notOpen[0] = std::byte(0x02);
    for (const auto& bad : {truncated, shortHeader, badType, notOpen, binary{}})
        EXPECT_FALSE(parseDcepOpen(bad));
    // Empty input carries no type at all, and a lone 0x04 byte is not a type dcepType recognises.
    EXPECT_FALSE(dcepType(binary{}));
    EXPECT_FALSE(dcepType(binary{std::byte(0x04)}));
}

} // namespace
} // namespace rtc
