// Protocol 3 on the server's shared endpoint, spoken by raw clients: rooms and receipts, relays both
// ways, departures, a host that drops and resumes, a room that closes, and refusals of bad input.
#include "ServerTestSupport.h"

#include <QJsonDocument>
#include <QTest>

using quor::SignalingServerOptions;

namespace {

// A literal that is not a JSON object parses to an empty object, so a mistyped literal shows up as
// a failed comparison.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Taking the message by value lets callers pass a braced initializer and get a stamped copy.
// insert overwrites any protocol already set.
QJsonObject star(QJsonObject message) {
    message.insert(QStringLiteral("protocol"), 3);
    return message;
}

const QJsonObject kCreate =
    json(R"({"type":"create-room","protocol":3,"role":"host","requestedQuality":"720p30"})");
// The hello carries a non-ASCII display name, and the tests compare it unchanged where the host
// receives it.
const QJsonObject kHello = json(R"({"type":"hello","protocol":3,"role":"viewer","client":"Quorvane",
    "mediaTransport":"webrtc","displayName":"小明"})");
// An opaque payload: tests only check that it arrives unchanged on the other side.
const QJsonObject kOffer = json(R"({"type":"webrtc-description","descriptionType":"offer","sdp":"v=0\r\n"})");

QJsonObject join(const QString& code, const QJsonObject& hello = kHello) {
    return star({{"type", "join-room"}, {"role", "viewer"}, {"roomCode", code}, {"hello", hello}});
}

// viewerId is written only when given. The host names the target viewer and receives relays tagged
// with the sender's id, while the viewer side sends and receives relays with no id.
QJsonObject relay(const QJsonObject& payload, std::optional<qint64> viewerId = std::nullopt) {
    QJsonObject message = star({{"type", "relay"}, {"payload", payload}});
    if (viewerId)
        message.insert(QStringLiteral("viewerId"), *viewerId);
    return message;
}

} // namespace

class StarSignalingTest : public QObject {
    Q_OBJECT

private:
    // Replaced in init and destroyed in cleanup, so no room or connection outlives its test
    // function.
    std::unique_ptr<ServerUnderTest> server_;

    // Returns null when no room-created arrives within next()'s default deadline, leaving *receipt
    // untouched, so callers verify the pointer before reading the receipt.
    std::unique_ptr<SignalingTestClient> starHost(QJsonObject* receipt) {
        auto host = server_->connect();
        host->send(kCreate);
        const auto created = host->next(QStringLiteral("room-created"));
        if (!created)
            return nullptr;
        *receipt = *created;
        return host;
    }
    // Only room-joined is taken here. The host's viewer-joined announcement stays queued on the
    // host for callers that check it.
    std::unique_ptr<SignalingTestClient> starViewer(const QString& code) {
        auto viewer = server_->connect();
        viewer->send(join(code));
        if (!viewer->next(QStringLiteral("room-joined")))
            return nullptr;
        return viewer;
    }

private Q_SLOTS:
    // A 30 s grace keeps a dropped host's room alive for the whole test. The cap of three is what
    // the room-full check reaches with a host and two viewers.
    void init() {
        SignalingServerOptions options = ServerUnderTest::plainOptions();
        options.resumeGraceMs = 30000;
        options.maxNodesPerRoom = 3;
        server_ = std::make_unique<ServerUnderTest>(options);
    }
    void cleanup() { server_.reset(); }

    void relaysBetweenTheHostAndItsViewers() {
        QJsonObject receipt;
        auto host = starHost(&receipt);
        QVERIFY(host);
        const QString code = receipt.value("roomCode").toString();
        QCOMPARE(receipt.value("protocol"), 3);
        QVERIFY(code.size() == 6 && code.toInt() >= 0);
        QVERIFY(!receipt.value("resumeToken").toString().isEmpty());
        // The room appears only among protocol 3 rooms; the protocol 4 list stays empty.
        QCOMPARE(server_->server().starRoomCodes(), QStringList({code}));
        QVERIFY(server_->server().roomCodes().isEmpty());

        auto viewer = server_->connect();
        viewer->send(join(code));
        const auto joined = viewer->next(QStringLiteral("room-joined"));
        QVERIFY(joined);
        // The viewer's receipt holds exactly type, protocol and room code, with no id and no
        // resume token.
        QCOMPARE(
            *joined,
            json(
                QStringLiteral(R"({"type":"room-joined","protocol":3,"roomCode":"%1"})").arg(code).toUtf8()));
        const auto announced = host->next(QStringLiteral("viewer-joined"));
        QVERIFY(announced);
        // The first viewer gets id 1, and the host receives that viewer's hello exactly as sent.
        QCOMPARE(*announced, star({{"type", "viewer-joined"}, {"viewerId", 1}, {"hello", kHello}}));

        // The host names viewer 1. The viewer receives the payload without an id, and its reply
        // reaches the host tagged with id 1.
        host->send(relay(kOffer, 1));
        const auto toViewer = viewer->next(QStringLiteral("relay"));
        QVERIFY(toViewer);
        QCOMPARE(*toViewer, relay(kOffer));
        viewer->send(relay(kOffer));
        const auto toHost = host->next(QStringLiteral("relay"));
        QVERIFY(toHost);
        QCOMPARE(*toHost, relay(kOffer, 1));

        // A payload for a viewer that is not there is dropped without an error: in this protocol
        // every error ends the client's session.
        host->send(relay(kOffer, 9));
        // Waiting for the log first means the 100 ms quiet window starts only after the server has
        // handled the frame.
        QVERIFY(server_->waitLog(QStringLiteral("dropped, no recipient")));
        QVERIFY(host->noneWithin(QStringLiteral("error"), 100));

        auto second = starViewer(code);
        QVERIFY(second);
        const auto secondAnnounced = host->next(QStringLiteral("viewer-joined"));
        QVERIFY(secondAnnounced);
        QCOMPARE(secondAnnounced->value("viewerId"), 2);
        // The host counts as one of the room's three places.
        auto third = server_->connect();
        third->send(join(code));
        const auto full = third->next(QStringLiteral("error"));
        QVERIFY(full);
        QCOMPARE(full->value("code"), "room-full");
        QCOMPARE(full->value("protocol"), 3);

        // A clean close of viewer 1 reaches the host as viewer-left naming id 1.
        viewer->socket().close();
        const auto left = host->next(QStringLiteral("viewer-left"));
        QVERIFY(left);
        QCOMPARE(*left, star({{"type", "viewer-left"}, {"viewerId", 1}}));
    }

    void aDroppedHostResumesAndHearsOfItsViewersAgain() {
        QJsonObject receipt;
        auto host = starHost(&receipt);
        QVERIFY(host);
        const QString code = receipt.value("roomCode").toString();
        const QString token = receipt.value("resumeToken").toString();
        auto viewer = starViewer(code);
        QVERIFY(viewer);
        QVERIFY(host->next(QStringLiteral("viewer-joined")));

        // abort drops the connection with no close frame. Here the room stays open for a resume,
        // unlike the close row of the room-closing test.
        host->socket().abort();
        QVERIFY(server_->waitLog(QStringLiteral("host dropped")));
        // A wrong token takes nothing over.
        auto impostor = server_->connect();
        impostor->send(
            star({{"type", "create-room"}, {"role", "host"}, {"roomCode", code}, {"resumeToken", "x"}}));
        const auto rejected = impostor->next(QStringLiteral("error"));
        QVERIFY(rejected);
        QCOMPARE(rejected->value("code"), "resume-rejected");
        // A refused resume is fatal: the impostor gets the error and is then disconnected.
        QVERIFY(impostor->waitClosed());

        auto back = server_->connect();
        back->send(
            star({{"type", "create-room"}, {"role", "host"}, {"roomCode", code}, {"resumeToken", token}}));
        const auto resumed = back->next(QStringLiteral("room-resumed"));
        QVERIFY(resumed);
        QCOMPARE(resumed->value("roomCode").toString(), code);
        QVERIFY(!resumed->value("resumeToken").toString().isEmpty());
        // The resumed connection is told again of each viewer still present, with the original
        // hello.
        const auto again = back->next(QStringLiteral("viewer-joined"));
        QVERIFY(again);
        QCOMPARE(*again, star({{"type", "viewer-joined"}, {"viewerId", 1}, {"hello", kHello}}));
        // The viewer was never disturbed and still reaches the host.
        QVERIFY(viewer->noneWithin(QStringLiteral("room-closed"), 50));
        viewer->send(relay(kOffer));
        QVERIFY(back->next(QStringLiteral("relay")));
    }

    void theRoomClosesWhenTheHostLeavesOrDoesNotReturn_data() {
        QTest::addColumn<bool>("goodbye");
        QTest::newRow("host closes") << true;
        QTest::newRow("grace runs out") << false;
    }
    void theRoomClosesWhenTheHostLeavesOrDoesNotReturn() {
        QFETCH(bool, goodbye);
        SignalingServerOptions options = ServerUnderTest::plainOptions();
        // Grace shortened to 100 ms, so the abort row reaches room-closed well within next()'s 5 s
        // deadline.
        options.resumeGraceMs = 100;
        server_ = std::make_unique<ServerUnderTest>(options);
        QJsonObject receipt;
        auto host = starHost(&receipt);
        QVERIFY(host);
        auto viewer = starViewer(receipt.value("roomCode").toString());
        QVERIFY(viewer);
        if (goodbye)
            host->socket().close();
        else
            host->socket().abort();
        const auto closed = viewer->next(QStringLiteral("room-closed"));
        QVERIFY(closed);
        QCOMPARE(*closed, star({{"type", "room-closed"}}));
        QVERIFY(viewer->waitClosed());
        // Polled rather than checked once, so the result does not hinge on whether the room leaves
        // the list before or after the viewer's socket closes.
        QTRY_VERIFY_WITH_TIMEOUT(server_->server().starRoomCodes().isEmpty(), 5000);
    }

    // Each row: what a protocol 3 connection sends (after its room, when "inRoom" names one), and
    // the fatal error it gets before the server closes it.
    void badInputIsRefused_data() {
        QTest::addColumn<QString>("inRoom");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        auto text = [](const QJsonObject& message) {
            return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
        };
        QTest::newRow("unknown type") << "" << text(star({{"type", "viewer-joined"}})) << "unknown-type";
        QTest::newRow("join without hello")
            << "" << text(star({{"type", "join-room"}, {"role", "viewer"}, {"roomCode", "1"}}))
            << "invalid-message";
        QTest::newRow("join as host")
            << ""
            << text(star({{"type", "join-room"}, {"role", "host"}, {"roomCode", "1"}, {"hello", kHello}}))
            << "invalid-message";
        QTest::newRow("create as viewer")
            << "" << text(star({{"type", "create-room"}, {"role", "viewer"}})) << "invalid-message";
        QTest::newRow("no such room") << "" << text(join(QStringLiteral("999999"))) << "room-not-found";
        QTest::newRow("relay outside a room") << "" << text(relay(kOffer)) << "not-in-room";
        // Rows 286–289: a host's relay must name a viewer id above 0, and a viewer's relay must
        // name none.
        QTest::newRow("host relay without viewer") << "host" << text(relay(kOffer)) << "invalid-message";
        QTest::newRow("host relay to viewer 0") << "host" << text(relay(kOffer, 0)) << "invalid-message";
        QTest::newRow("viewer relay naming a viewer")
            << "viewer" << text(relay(kOffer, 1)) << "invalid-message";
        QTest::newRow("empty payload") << "viewer" << text(relay(QJsonObject())) << "invalid-message";
        QTest::newRow("payload of text")
            << "viewer" << text(star({{"type", "relay"}, {"payload", "x"}})) << "invalid-message";
        // Once a connection speaks protocol 3, a message with another protocol or with none is
        // refused rather than handled as protocol 4.
        QTest::newRow("then protocol 4")
            << "viewer" << text(json(R"({"type":"join-room","protocol":4})")) << "unsupported-protocol";
        QTest::newRow("then no protocol")
            << "host" << text(json(R"({"type":"relay"})")) << "unsupported-protocol";
        QTest::newRow("then not JSON") << "host" << QStringLiteral("{") << "invalid-json";
        // A host already in a room may neither create another nor join one. The code "000000"
        // plays no part because already-in-room is expected whatever it names.
        QTest::newRow("second create") << "host" << text(kCreate) << "already-in-room";
        QTest::newRow("join after create")
            << "host" << text(join(QStringLiteral("000000"))) << "already-in-room";
    }
    // A host room is always created first, so viewer rows have a room to join. In host rows the
    // host's own connection sends the bad text.
    void badInputIsRefused() {
        QFETCH(QString, inRoom);
        QFETCH(QString, text);
        QFETCH(QString, code);
        QJsonObject receipt;
        auto host = starHost(&receipt);
        QVERIFY(host);
        std::unique_ptr<SignalingTestClient> client;
        if (inRoom == QStringLiteral("host")) {
            client = std::move(host);
        } else if (inRoom == QStringLiteral("viewer")) {
            client = starViewer(receipt.value("roomCode").toString());
            QVERIFY(client);
        } else {
            client = server_->connect();
        }
        // Sent raw so that malformed text such as a lone "{" reaches the server untouched.
        client->sendRaw(text);
        const auto error = client->next(QStringLiteral("error"));
        QVERIFY2(error, qPrintable(code));
        QCOMPARE(error->value("code").toString(), code);
        QCOMPARE(error->value("protocol"), 3);
        QVERIFY(!error->value("message").toString().isEmpty());
        QVERIFY(client->waitClosed());
        // The server logs each refusal as "refused: " followed by the code.
        QVERIFY(server_->waitLog(QStringLiteral("refused: ") + code));
    }

    void binaryFramesAreRefused() {
        QJsonObject receipt;
        auto host = starHost(&receipt);
        QVERIFY(host);
        host->socket().sendBinaryMessage("\x01\x02");
        const auto error = host->next(QStringLiteral("error"));
        QVERIFY(error);
        QCOMPARE(error->value("code"), "binary-not-supported");
        QVERIFY(host->waitClosed());
        // After the JSON error, the close carries the WebSocket close code for an unsupported data
        // type.
        QCOMPARE(host->socket().closeCode(), QWebSocketProtocol::CloseCodeDatatypeNotSupported);
    }

    // Both protocols on one endpoint: a protocol 4 room works beside a protocol 3 one.
    void bothProtocolsShareTheEndpoint() {
        QJsonObject receipt;
        auto starRoomHost = starHost(&receipt);
        QVERIFY(starRoomHost);
        auto treeHost = server_->host();
        QVERIFY(treeHost);
        // Each room is counted only in its own protocol's list.
        QCOMPARE(server_->server().roomCodes().size(), 1);
        QCOMPARE(server_->server().starRoomCodes().size(), 1);
    }
};

// Runs the slots under a QCoreApplication, whose event loop the sockets need.
QTEST_GUILESS_MAIN(StarSignalingTest)
#include "StarSignalingTest.moc"
