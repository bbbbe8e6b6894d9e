// Bad input reaching the signaling server: each is refused with a clear error (or the WebSocket layer's
// close for oversized frames), logged, and never disturbs a room that is working next door.
#include "ServerTestSupport.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using quor::SignalingServerOptions;

namespace {

// Frame size limit given to the server. The oversized row sends one byte more than this, so the
// WebSocket layer closes with too-much-data (1009) and no JSON error is awaited.
constexpr int kMaxMessageBytes = 4096;
// Per-second message allowance. The flood row sends three times this many signals right after its
// create-room, so the allowance runs out well before the loop ends.
constexpr int kMaxMessagesPerSecond = 20;

// How a row delivers its bad input: a text frame, a binary frame, a frame over the size limit, a
// burst past the rate limit, or a second create-room on a connection that already holds a room.
enum class Sent { Text, Binary, Oversized, Flood, TwiceCreated };

} // namespace

// Registers Sent as a Qt metatype so QTest::addColumn<Sent> and QFETCH can store and read it per
// row.
Q_DECLARE_METATYPE(Sent)

class SignalingInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void badInputIsRefusedAndOthersCarryOn_data();
    void badInputIsRefusedAndOthersCarryOn();
    void roomAndNodeLimitsAreEnforced();
    void clientThatStopsReadingIsCutOff();

private:
    // The server and host are built once in initTestCase and shared by every data row. This lets
    // each row check that the room next door still works after its own bad client is closed.
    std::unique_ptr<ServerUnderTest> server_;
    std::unique_ptr<SignalingTestClient> host_;
    // Code of host_'s room, read from the room-created reply. Each row joins a viewer to this
    // room.
    QString roomCode_;
};

// Runs once before all rows, so the size and rate limits set here apply to every row of
// badInputIsRefusedAndOthersCarryOn.
void SignalingInputTest::initTestCase() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    options.maxMessageBytes = kMaxMessageBytes;
    options.maxMessagesPerSecond = kMaxMessagesPerSecond;
    server_ = std::make_unique<ServerUnderTest>(options);
    QJsonObject created;
    host_ = server_->host(&created);
    QVERIFY(host_);
    roomCode_ = created.value(QLatin1String("roomCode")).toString();
}

void SignalingInputTest::badInputIsRefusedAndOthersCarryOn_data() {
    QTest::addColumn<Sent>("sent");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code"); // the error code expected; empty: only the close
    // The close code the server must leave on the bad client's socket, compared as an int once the
    // socket has closed.
    QTest::addColumn<int>("closeCode");

    // Two close codes pair with the refusals. Unparsable input and protocol-version problems
    // expect protocol-error. Well-formed messages that break a rule expect policy-violated.
    const int protocolError = QWebSocketProtocol::CloseCodeProtocolError;
    const int policy = QWebSocketProtocol::CloseCodePolicyViolated;
    // The text stops right after "type", so it cannot parse as JSON.
    QTest::newRow("not JSON") << Sent::Text << "{\"type\": "
                              << "invalid-json" << protocolError;
    // Valid JSON but not an object, so it is refused with the same code as unparsable text.
    QTest::newRow("JSON array") << Sent::Text << "[1,2,3]"
                                << "invalid-json" << protocolError;
    QTest::newRow("protocol 5") << Sent::Text
                                << R"({"type":"join-room","protocol":5,"role":"viewer","roomCode":"1"})"
                                << "unsupported-protocol" << protocolError;
    // The protocol must be a number: the string "4" is refused as unsupported even though other
    // rows use the number 4.
    QTest::newRow("protocol as text")
        << Sent::Text << R"({"type":"create-room","protocol":"4","role":"host"})"
        << "unsupported-protocol" << protocolError;
    QTest::newRow("no protocol") << Sent::Text << R"({"type":"create-room","role":"host"})"
                                 << "unsupported-protocol" << protocolError;
    QTest::newRow("unknown type") << Sent::Text << R"({"type":"dance","protocol":4})"
                                  << "unknown-type" << policy;
    // A type the server itself sends is not accepted from a client.
    QTest::newRow("server's own type") << Sent::Text << R"({"type":"room-created","protocol":4})"
                                       << "unknown-type" << policy;
    QTest::newRow("join without code") << Sent::Text << R"({"type":"join-room","protocol":4,"role":"viewer"})"
                                       << "invalid-message" << policy;
    QTest::newRow("create with the wrong role")
        << Sent::Text
        << R"({"type":"create-room","protocol":4,"role":"viewer","requestedQuality":"720p30","requestedBitrateKbps":1})"
        << "invalid-message" << policy;
    QTest::newRow("negative bitrate")
        << Sent::Text
        << R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"720p30","requestedBitrateKbps":-5})"
        << "invalid-message" << policy;
    QTest::newRow("id as text")
        << Sent::Text
        << R"({"type":"select-parent","protocol":4,"selectionId":"s","parentNodeId":"0","roomCode":"1","topologyRevision":1})"
        << "invalid-message" << policy;
    // link-ready needs room membership, and this fresh connection never joined or created a room.
    QTest::newRow("room message before joining")
        << Sent::Text
        << R"({"type":"link-ready","protocol":4,"parentNodeId":0,"connectionId":"c","roomCode":"123456","topologyRevision":1})"
        << "not-in-room" << policy;
    QTest::newRow("unknown room")
        << Sent::Text << R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"nope","hello":{}})"
        << "room-not-found" << policy;
    // The resume token names room "000000", which this server never created.
    QTest::newRow("resume of an unknown room")
        << Sent::Text
        << R"({"type":"create-room","protocol":4,"role":"host","roomCode":"000000","resumeToken":"t"})"
        << "resume-rejected" << policy;
    // The text "{}" goes out as bytes, so only the frame type causes the refusal.
    QTest::newRow("binary frame") << Sent::Binary << "{}"
                                  << "binary-not-supported"
                                  << int(QWebSocketProtocol::CloseCodeDatatypeNotSupported);
    // An empty code means no error message is awaited; only the close code and the log line are
    // checked.
    QTest::newRow("oversized frame") << Sent::Oversized << QString() << QString()
                                     << int(QWebSocketProtocol::CloseCodeTooMuchData);
    QTest::newRow("flood") << Sent::Flood << QString() << "rate-limited" << policy;
    QTest::newRow("second room on one connection")
        << Sent::TwiceCreated << QString() << "already-in-room" << policy;
}

// Each row opens its own connection, so closing the bad client never touches host_'s socket.
void SignalingInputTest::badInputIsRefusedAndOthersCarryOn() {
    QFETCH(Sent, sent);
    QFETCH(QString, text);
    QFETCH(QString, code);
    QFETCH(int, closeCode);

    auto client = server_->connect();
    QVERIFY(client);
    // The log size before sending. Only lines appended after this index are searched later, so a
    // refusal logged by an earlier row cannot satisfy this one.
    const qsizetype logBefore = server_->log().size();
    switch (sent) {
    case Sent::Text:
        client->sendRaw(text);
        break;
    case Sent::Binary:
        client->socket().sendBinaryMessage(text.toUtf8());
        break;
    case Sent::Oversized:
        // kMaxMessageBytes + 1 = 4097 'x' characters, which is 4097 bytes in UTF-8, one over the
        // limit.
        client->sendRaw(QString(kMaxMessageBytes + 1, QLatin1Char('x')));
        break;
    case Sent::Flood: {
        // A Host of its own room sends more than the bucket holds; every one would be answered otherwise.
        client->send(SignalingTestClient::createRoom());
        QVERIFY(client->next(QStringLiteral("room-created")));
        // 20 * 3 = 60 peer signals to node 42, sent back to back without reading replies.
        for (int i = 0; i < kMaxMessagesPerSecond * 3; ++i) {
            client->send(client->peerSignal(42, QStringLiteral("c"), QStringLiteral("probe")));
        }
        break;
    }
    case Sent::TwiceCreated:
        // The first create-room is awaited, so the second one reaches a connection that is already
        // in a room.
        client->send(SignalingTestClient::createRoom());
        QVERIFY(client->next(QStringLiteral("room-created")));
        client->send(SignalingTestClient::createRoom());
        break;
    }

    if (!code.isEmpty()) {
        std::optional<QJsonObject> error;
        // Recoverable refusals of the flood's messages may come first; the fatal one is the last.
        while ((error = client->next(QStringLiteral("error"))) &&
               error->value(QLatin1String("code")).toString() != code) {
        }
        // If no error with the expected code arrives, next returns nothing, the loop ends, and
        // this check fails naming the code.
        QVERIFY2(error, qPrintable(code));
        // Every refusal must also carry a non-empty human-readable message.
        QVERIFY(!error->value(QLatin1String("message")).toString().isEmpty());
    }
    // Every row, whether or not it gets an error message, ends with the server closing the socket.
    QVERIFY(client->waitClosed());
    QCOMPARE(int(client->socket().closeCode()), closeCode);

    // Logged: a refusal line, or for the oversized frame the close the WebSocket layer made.
    const QString expectedLog =
        code.isEmpty() ? QStringLiteral("close code 1009") : QStringLiteral("refused: ") + code;
    // Retried for up to 5000 ms, because the log line may be written after the client has already
    // seen the close.
    QTRY_VERIFY_WITH_TIMEOUT(server_->log().mid(logBefore).join(QLatin1Char('\n')).contains(expectedLog),
                             5000);

    // The room next door still works: a Viewer joins it and is offered its Host.
    QJsonObject receipt;
    auto viewer = server_->viewer(roomCode_, QStringLiteral("neighbour"), &receipt);
    QVERIFY(viewer);
    // The neighbour's receipt must offer exactly node 0, the host of roomCode_.
    QCOMPARE(candidateIds(receipt), QList<quint64>{0});
    // The host is told of the join, and after the viewer closes, of the leave. Both show host_'s
    // connection still gets events.
    QVERIFY(host_->next(QStringLiteral("node-joined")));
    viewer->socket().close();
    QVERIFY(host_->next(QStringLiteral("node-left")));
}

// One room at most and two nodes per room. The test expects the host plus one viewer to fill the
// room.
void SignalingInputTest::roomAndNodeLimitsAreEnforced() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    options.maxRooms = 1;
    options.maxNodesPerRoom = 2;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();

    auto secondHost = server.connect();
    QVERIFY(secondHost);
    // A second room would exceed maxRooms = 1, so this create-room is answered with server-full.
    secondHost->send(SignalingTestClient::createRoom());
    const auto serverFull = secondHost->next(QStringLiteral("error"));
    QVERIFY(serverFull);
    QCOMPARE(serverFull->value(QLatin1String("code")).toString(), QStringLiteral("server-full"));

    auto one = server.viewer(code, QStringLiteral("one"));
    QVERIFY(one);
    auto extra = server.connect();
    QVERIFY(extra);
    // The host and "one" already make two nodes, so "two" exceeds maxNodesPerRoom = 2 and is
    // refused, then closed.
    extra->send(SignalingTestClient::joinRoom(code, QStringLiteral("two")));
    const auto roomFull = extra->next(QStringLiteral("error"));
    QVERIFY(roomFull);
    QCOMPARE(roomFull->value(QLatin1String("code")).toString(), QStringLiteral("room-full"));
    QVERIFY(extra->waitClosed());
    QVERIFY(server.logContains(QStringLiteral("refused: room-full")));
}

void SignalingInputTest::clientThatStopsReadingIsCutOff() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    // The rate limit is set so high that the host's stream of signals is never refused. Only the
    // viewer's stalled reading can end the loop.
    options.maxMessagesPerSecond = 1000000;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    QJsonObject receipt;
    auto viewer =
        server.viewer(created.value(QLatin1String("roomCode")).toString(), QStringLiteral("V"), &receipt);
    QVERIFY(viewer);
    // The viewer takes node 0 as parent, creating the edge whose connection id the host signals
    // along.
    viewer->send(viewer->selectParent(selectionIdOf(receipt), 0));
    const auto selected = viewer->next(QStringLiteral("parent-selected"));
    QVERIFY(selected);
    const QString connection = selected->value(QLatin1String("connectionId")).toString();

    // The Viewer stops reading; the Host keeps sending large signals along the edge.
    viewer->socket().setReadBufferSize(1);
    // Addressed to node 1, the viewer, on the edge's connection id, so the server forwards every
    // copy to it.
    QJsonObject signal = host->peerSignal(1, connection, QStringLiteral("media"));
    QJsonObject payload;
    // 60000 's' characters make each signal roughly 60 KB, so bytes the viewer never reads pile up
    // quickly on the server.
    payload.insert(QLatin1String("sdp"), QString(60000, QLatin1Char('s')));
    signal.insert(QLatin1String("payload"), payload);
    // Sends only as fast as the Host's own socket drains, until the server gives up on the Viewer.
    QDeadlineTimer deadline(60000);
    // The loop ends when the server logs the cut-off, or after 60000 ms.
    while (!server.logContains(QStringLiteral("is not reading")) && !deadline.hasExpired()) {
        // Sends only while less than 1 MiB waits on the host's own socket, so the test never
        // queues data without bound; qWait(1) lets the event loop flush it.
        if (host->socket().bytesToWrite() < 1024 * 1024) {
            host->send(signal);
        }
        QTest::qWait(1);
    }
    // The full log line must name node 1, the viewer that stopped reading.
    QVERIFY(server.logContains(QStringLiteral("node 1 is not reading")));
    // The host is then told that node 1 left.
    const auto left = host->next(QStringLiteral("node-left"));
    QVERIFY(left);
    QCOMPARE(idOf(*left, "nodeId"), 1u);
}

QTEST_GUILESS_MAIN(SignalingInputTest)
#include "SignalingInputTest.moc"
