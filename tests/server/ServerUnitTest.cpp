// The server's pure parts: the reader of client messages, the command line and the rate limiter.
#include "server/ClientMessage.h"
#include "server/MessageRateLimiter.h"
#include "server/ServerCommandLine.h"

#include <QTest>

using quor::ClientMessage;
using quor::ServerCommandLine;

// Registers ClientMessage::Type with Qt's meta-type system.
Q_DECLARE_METATYPE(ClientMessage::Type)

namespace {

// Wraps the given fields in an object that also carries protocol 4, a room code and a topology
// revision. For example, stamped(R"("type":"link-ready")") gives
// {"protocol":4,"roomCode":"123456","topologyRevision":9,"type":"link-ready"}. The fields must not
// end with a comma.
QByteArray stamped(const QByteArray& fields) {
    return QByteArray(R"({"protocol":4,"roomCode":"123456","topologyRevision":9,)") + fields + "}";
}

} // namespace

class ServerUnitTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsIdsExactly_data();
    void readsIdsExactly();
    void readsEachMessageType();
    void refusesMalformedMessages_data();
    void refusesMalformedMessages();
    void parsesCommandLines_data();
    void parsesCommandLines();
    void rateLimiterRefillsOverTime();
};

// The rows bound the accepted ids at 2^63-1 and accept a zero fraction part. A fractional,
// negative, textual or null id is refused.
void ServerUnitTest::readsIdsExactly_data() {
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("zero") << QByteArray("0") << true << quint64(0);
    // 2^53+1 is the first integer a double cannot hold: as a double it becomes 9007199254740992.
    // Getting it back exactly shows the id is not read through a double.
    QTest::newRow("2^53+1") << QByteArray("9007199254740993") << true << quint64(9007199254740993ull);
    QTest::newRow("2^63-1") << QByteArray("9223372036854775807") << true << quint64(9223372036854775807ull);
    QTest::newRow("whole with fraction part") << QByteArray("5.0") << true << quint64(5);
    QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << quint64(0);
    QTest::newRow("fraction") << QByteArray("5.5") << false << quint64(0);
    QTest::newRow("negative") << QByteArray("-1") << false << quint64(0);
    QTest::newRow("text") << QByteArray("\"5\"") << false << quint64(0);
    QTest::newRow("null") << QByteArray("null") << false << quint64(0);
}

void ServerUnitTest::readsIdsExactly() {
    QFETCH(QByteArray, id);
    QFETCH(bool, valid);
    QFETCH(quint64, expected);
    // The id is pasted in as raw JSON, so "\"5\"" is a JSON string and "null" is JSON null.
    const auto read = quor::readClientMessage(stamped(
        R"("type":"peer-signal","connectionId":"c","purpose":"probe","payload":{"a":1},"targetNodeId":)" +
        id));
    QCOMPARE(read.message.has_value(), valid);
    if (valid) {
        QCOMPARE(read.message->targetNodeId, expected);
    } else {
        // A bad id still leaves valid JSON, so the code is invalid-message rather than
        // invalid-json.
        QCOMPARE(read.errorCode, QStringLiteral("invalid-message"));
    }
}

void ServerUnitTest::readsEachMessageType() {
    // Without a room code and resume token, create-room is a fresh room.
    auto create = quor::readClientMessage(
        R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"1080p60","requestedBitrateKbps":8000})");
    QVERIFY(create.message);
    QCOMPARE(create.message->type, ClientMessage::Type::CreateRoom);
    QVERIFY(!create.message->isResume());
    QCOMPARE(create.message->requestedQuality, QStringLiteral("1080p60"));
    QCOMPARE(create.message->requestedBitrateKbps, 8000);

    auto resume = quor::readClientMessage(
        R"({"type":"create-room","protocol":4,"role":"host","roomCode":" 123456 ","resumeToken":"tok"})");
    QVERIFY(resume.message);
    QVERIFY(resume.message->isResume());
    QCOMPARE(resume.message->resumeRoomCode, QStringLiteral("123456"));
    QCOMPARE(resume.message->resumeToken, QStringLiteral("tok"));

    auto join = quor::readClientMessage(
        R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"654321","hello":{"displayName":"  Ann  "}})");
    QVERIFY(join.message);
    QCOMPARE(join.message->joinRoomCode, QStringLiteral("654321"));
    QCOMPARE(join.message->displayName, QStringLiteral("Ann"));
    auto anonymous = quor::readClientMessage(
        R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"654321","hello":{}})");
    QVERIFY(anonymous.message);
    // An empty hello is accepted with an empty name.
    QVERIFY(anonymous.message->displayName.isEmpty());
    // A name reaches every node and the log: no line breaks, and not longer than 64 characters.
    const QByteArray longName =
        QByteArray(
            R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"1","hello":{"displayName":"a\nb)") +
        QByteArray(100, 'c') + "\"}}";
    auto unruly = quor::readClientMessage(longName);
    QVERIFY(unruly.message);
    QCOMPARE(unruly.message->displayName, QStringLiteral("a?b") + QString(61, QLatin1Char('c')));

    auto select = quor::readClientMessage(
        stamped(R"("type":"select-parent","selectionId":"s1","parentNodeId":3,"measuredRttMs":12.25)"));
    QVERIFY(select.message);
    QCOMPARE(select.message->selectionId, QStringLiteral("s1"));
    QCOMPARE(select.message->parentNodeId, 3u);
    QCOMPARE(select.message->measuredRttMs, 12.25);
    QCOMPARE(select.message->stampRoomCode, QStringLiteral("123456"));
    QCOMPARE(select.message->stampRevision, 9u);

    auto failed = quor::readClientMessage(
        stamped(R"("type":"link-failed","parentNodeId":0,"connectionId":"c1","reason":"ice-failed")"));
    QVERIFY(failed.message);
    QCOMPARE(failed.message->type, ClientMessage::Type::LinkFailed);
    QCOMPARE(failed.message->reason, QStringLiteral("ice-failed"));

    auto signal = quor::readClientMessage(stamped(
        R"("type":"peer-signal","targetNodeId":2,"connectionId":"c","purpose":" media ","payload":{"sdp":"x"},"selectionId":"s")"));
    QVERIFY(signal.message);
    QCOMPARE(signal.message->purpose, QStringLiteral("media"));
    QCOMPARE(signal.message->selectionId, QStringLiteral("s"));
    QCOMPARE(
        signal.message->raw.value(QLatin1String("payload")).toObject().value(QLatin1String("sdp")).toString(),
        QStringLiteral("x"));
}

// Shows which code each fault gets: invalid-json for text that does not parse or is not an object,
// unsupported-protocol for any protocol but 4, unknown-type for a missing or non-text type, and
// invalid-message for bad fields.
void ServerUnitTest::refusesMalformedMessages_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("code");
    // Empty input counts as JSON that does not parse.
    QTest::newRow("empty") << QByteArray() << "invalid-json";
    QTest::newRow("truncated") << QByteArray(R"({"type":"join-room")") << "invalid-json";
    QTest::newRow("not an object") << QByteArray("\"create-room\"") << "invalid-json";
    QTest::newRow("protocol 5") << QByteArray(R"({"type":"create-room","protocol":5})")
                                << "unsupported-protocol";
    QTest::newRow("protocol 4.5") << QByteArray(R"({"type":"create-room","protocol":4.5})")
                                  << "unsupported-protocol";
    QTest::newRow("no type") << QByteArray(R"({"protocol":4})") << "unknown-type";
    QTest::newRow("type not text") << QByteArray(R"({"type":7,"protocol":4})") << "unknown-type";
    // A room code without a token is not a resume. It is read as a fresh create-room, which then
    // lacks requestedQuality.
    QTest::newRow("room code without token is a fresh pair missing its quality")
        << QByteArray(R"({"type":"create-room","protocol":4,"role":"host","roomCode":"123456"})")
        << "invalid-message";
    QTest::newRow("bitrate with fraction")
        << QByteArray(
               R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"q","requestedBitrateKbps":1.5})")
        << "invalid-message";
    // 3000000000 exceeds 2147483647, the largest signed 32-bit value.
    QTest::newRow("bitrate above 32 bits")
        << QByteArray(
               R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"q","requestedBitrateKbps":3000000000})")
        << "invalid-message";
    QTest::newRow("blank room code")
        << QByteArray(R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"  "})")
        << "invalid-message";
    // select-parent needs the stamp: roomCode and topologyRevision.
    QTest::newRow("select without stamp")
        << QByteArray(R"({"type":"select-parent","protocol":4,"selectionId":"s","parentNodeId":1})")
        << "invalid-message";
    QTest::newRow("blank selection") << stamped(
                                            R"("type":"select-parent","selectionId":" ","parentNodeId":1)")
                                     << "invalid-message";
    QTest::newRow("link-ready without connection")
        << stamped(R"("type":"link-ready","parentNodeId":1)") << "invalid-message";
    QTest::newRow("unknown purpose")
        << stamped(
               R"("type":"peer-signal","targetNodeId":1,"connectionId":"c","purpose":"control","payload":{})")
        << "invalid-message";
    QTest::newRow("payload not an object")
        << stamped(
               R"("type":"peer-signal","targetNodeId":1,"connectionId":"c","purpose":"probe","payload":"x")")
        << "invalid-message";
    // A negative revision is refused even though every other field is present.
    QTest::newRow("revision negative")
        << QByteArray(
               R"({"type":"link-ready","protocol":4,"roomCode":"1","topologyRevision":-3,"parentNodeId":0,"connectionId":"c"})")
        << "invalid-message";
}

void ServerUnitTest::refusesMalformedMessages() {
    QFETCH(QByteArray, text);
    QFETCH(QString, code);
    const auto read = quor::readClientMessage(text);
    QVERIFY(!read.message);
    QCOMPARE(read.errorCode, code);
    // Every refusal also carries a readable message, not just a code.
    QVERIFY(!read.errorMessage.isEmpty());
}

// The outcome is stored as int, and address and port are checked only for the Run outcome.
void ServerUnitTest::parsesCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    using O = ServerCommandLine::Outcome;
    QTest::newRow("defaults to loopback") << QStringList{"--plain"} << int(O::Run) << "127.0.0.1" << 8443;
    QTest::newRow("free port") << QStringList{"--listen", "127.0.0.1:0", "--plain"} << int(O::Run)
                               << "127.0.0.1" << 0;
    // An IPv6 address must be in brackets, and the parsed address is read without them.
    QTest::newRow("IPv6") << QStringList{"--listen", "[::1]:9000", "--plain"} << int(O::Run) << "::1" << 9000;
    QTest::newRow("all interfaces") << QStringList{"--listen", "0.0.0.0:443", "--cert", "c", "--key", "k"}
                                    << int(O::Run) << "0.0.0.0" << 443;
    QTest::newRow("help") << QStringList{"--help"} << int(O::Help) << "" << 0;
    // A sign before the port is refused.
    QTest::newRow("port with sign") << QStringList{"--listen", "127.0.0.1:+80", "--plain"} << int(O::Error)
                                    << "" << 0;
    QTest::newRow("no port") << QStringList{"--listen", "127.0.0.1", "--plain"} << int(O::Error) << "" << 0;
}

void ServerUnitTest::parsesCommandLines() {
    QFETCH(QStringList, arguments);
    QFETCH(int, outcome);
    QFETCH(QString, address);
    QFETCH(int, port);
    // parse expects the program name first, as in argv.
    arguments.prepend(QStringLiteral("quorvane-server"));
    const ServerCommandLine line = ServerCommandLine::parse(arguments);
    QCOMPARE(int(line.outcome()), outcome);
    // The address column is compared as a QHostAddress, so it must be a literal address.
    if (line.outcome() == ServerCommandLine::Outcome::Run) {
        QCOMPARE(line.address(), QHostAddress(address));
        QCOMPARE(int(line.port()), port);
    }
    if (line.outcome() == ServerCommandLine::Outcome::Error) {
        QVERIFY(!line.error().isEmpty());
    }

    // Every limit and duration reaches the options.
    const ServerCommandLine full = ServerCommandLine::parse({"quorvane-server",
                                                             "--plain",
                                                             "--host-fanout",
                                                             "5",
                                                             "--relay-fanout",
                                                             "2",
                                                             "--selection-watchdog-ms",
                                                             "11",
                                                             "--link-watchdog-ms",
                                                             "12",
                                                             "--resume-grace-ms",
                                                             "13",
                                                             "--reoffer-spacing-ms",
                                                             "14",
                                                             "--max-rooms",
                                                             "15",
                                                             "--max-nodes-per-room",
                                                             "16",
                                                             "--max-message-bytes",
                                                             "1700",
                                                             "--max-messages-per-second",
                                                             "18"});
    // Every value is distinct, so two options landing in each other's field show up as a mismatch.
    QCOMPARE(int(full.outcome()), int(ServerCommandLine::Outcome::Run));
    const quor::SignalingServerOptions o = full.options();
    QVERIFY(o.plain);
    QCOMPARE(QList<int>({o.hostFanOut, o.relayFanOut, o.selectionWatchdogMs, o.linkWatchdogMs,
                         o.resumeGraceMs, o.reofferSpacingMs, o.maxRooms, o.maxNodesPerRoom,
                         o.maxMessageBytes, o.maxMessagesPerSecond}),
             QList<int>({5, 2, 11, 12, 13, 14, 15, 16, 1700, 18}));
    // formatListen puts an IPv6 address in brackets, the same form --listen accepts.
    QCOMPARE(ServerCommandLine::formatListen(QHostAddress(QStringLiteral("::1")), 5),
             QStringLiteral("[::1]:5"));
}

// 10 tokens per second, with times in milliseconds. Ten calls at 0 ms empty the bucket. At 50 ms
// half a token is back and the call is refused. At 150 ms 1.5 tokens are back, one is spent and
// 0.5 remains, so a second call at 150 ms is refused.
void ServerUnitTest::rateLimiterRefillsOverTime() {
    quor::MessageRateLimiter limiter(10);
    for (int i = 0; i < 10; ++i) {
        QVERIFY(limiter.allow(0));
    }
    QVERIFY(!limiter.allow(0));
    QVERIFY(!limiter.allow(50)); // half a token back
    QVERIFY(limiter.allow(150)); // a token and a half back, one spent
    QVERIFY(!limiter.allow(150));
    // A long quiet spell refills the bucket, but never beyond one second's worth.
    int burst = 0;
    // 100 seconds later a refill would be 1000 tokens, but it is capped at 10, so exactly ten
    // calls pass.
    while (limiter.allow(100000)) {
        ++burst;
    }
    QCOMPARE(burst, 10);
    // 99000 ms is earlier than the last time seen, and the empty bucket stays empty.
    QVERIFY(!limiter.allow(99000)); // a clock that steps back gives nothing
}

QTEST_GUILESS_MAIN(ServerUnitTest)
#include "ServerUnitTest.moc"
