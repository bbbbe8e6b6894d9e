// The host session against a scripted endpoint, which sends what a correct server would and what it
// never would: receipts in the wrong state or of the wrong kind, viewers with foreign hellos, stray
// relays, malformed frames. The same session against the real server is in StarSessionServerTest.
#include "ScriptedSignalingServer.h"
#include "StarSessionRecorder.h"
#include "signaling/star/RoomHostSession.h"

#include <QJsonDocument>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace quor::test {
namespace {

// Drives a RoomHostSession against a ScriptedSignalingServer, which records every frame the host
// sends and lets the test push any frame back, while a StarSessionRecorder turns the host's
// signals and logs into comparable strings. Each test slot gets a fresh server, host and recorder
// from init, and cleanup tears them down again. The helpers in the anonymous namespace build
// protocol-3 frames. start and startActive bring the host to CreatingRoom or Active, sendAndSettle
// acts as a barrier before checks that something did not happen, and expectFatal checks the shared
// shape of every fatal ending.
constexpr int kWaitMs = 5000;
// Viewer id of the barrier join in sendAndSettle; no test lists a viewer with this id, so a relay
// carrying it can only be the marker's refusal.
constexpr qint64 kMarkerId = 99;

// A text that fails to parse, or parses to something other than an object, gives an empty object,
// since QJsonDocument::object returns one in both cases.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Taken by value, so the caller's object is untouched; insert replaces any protocol the message
// already had.
QJsonObject star(QJsonObject message) {
    message.insert("protocol", 3);
    return message;
}

// All three fields are strings here; rows that need a non-text code or token build the frame with
// star directly.
QJsonObject receipt(const char* type, const char* code, const char* token) {
    return star({{"type", type}, {"roomCode", code}, {"resumeToken", token}});
}

// A hello the host accepts; its displayName is what the recorder reports in the "readyHello:1:小明"
// event.
const QJsonObject kHello = json(R"({"type":"hello","protocol":3,"role":"viewer","client":"Quorvane",
    "mediaTransport":"webrtc","displayName":"小明"})");
// Protocol 2 and no mediaTransport, so the host refuses any join carrying it with an error relay
// to that viewer, which sendAndSettle relies on.
const QJsonObject kForeignHello = json(R"({"type":"hello","protocol":2,"role":"viewer"})");
// A WebRTC candidate payload, used for relays in both directions.
const QJsonObject kCandidate =
    json(R"({"type":"webrtc-candidate","candidate":"a=candidate:1 1 udp 1 ::1 9 typ host",
    "mid":"0"})");

// The id is a QJsonValue so tests can send strings, null and non-positive numbers; the default
// hello is the accepted one.
QJsonObject viewerJoined(const QJsonValue& id, const QJsonObject& hello = kHello) {
    return star({{"type", "viewer-joined"}, {"viewerId", id}, {"hello", hello}});
}

QJsonObject relayFrom(const QJsonValue& id, const QJsonObject& payload) {
    return star({{"type", "relay"}, {"viewerId", id}, {"payload", payload}});
}

} // namespace

// Each test slot runs between init and cleanup, so no state carries over between tests.
class RoomHostSessionScriptedTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedSignalingServer> m_server;
    std::unique_ptr<RoomHostSession> m_host;
    std::unique_ptr<StarSessionRecorder> m_recorder;

    // Waits for the first frame, the create-room request, and checks the host now waits for the
    // room receipt rather than being Active.
    void start(const RoomNodeSession::HostSettings& settings = {}) {
        m_host->startHost(QStringLiteral("127.0.0.1"), m_server->port(), settings, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 1, kWaitMs);
        QCOMPARE(m_host->state(), RoomHostSession::State::CreatingRoom);
    }
    // Room code 482913 and token token-1 are the values later tests expect to see again in resume
    // requests.
    void startActive(const RoomNodeSession::HostSettings& settings = {}) {
        start(settings);
        m_server->send(receipt("room-created", "482913", "token-1"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Active, kWaitMs);
    }
    // Sends the message, then a join with a foreign hello that the host answers with a refusal: once
    // that refusal arrives, the message before it has been handled too.
    void sendAndSettle(const QJsonObject& message) {
        // Counting frames first matters: after an earlier sendAndSettle the last frame already
        // carries the marker id, and only a frame arriving after this point proves the new marker
        // was handled.
        const qsizetype before = m_server->received().size();
        m_server->send(message);
        m_server->send(viewerJoined(kMarkerId, kForeignHello));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->received().size() > before &&
                                     lastSent().value("viewerId").toInteger() == kMarkerId,
                                 kWaitMs);
    }
    // QList::constLast needs a non-empty list, so callers wait for at least one frame first.
    QJsonObject lastSent() const { return m_server->received().constLast(); }
    // The two final events must be state:Disconnected then running:false, and an empty retry list
    // shows no reconnect was scheduled after the fatal error.
    void expectFatal(const QString& text) {
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Disconnected, kWaitMs);
        QCOMPARE(m_host->lastError(), text);
        QVERIFY(m_recorder->logs.contains(text));
        QCOMPARE(m_recorder->lastLog(), QStringLiteral("信令会话已进入致命错误状态，停止自动重连"));
        QCOMPARE(m_recorder->events.mid(m_recorder->events.size() - 2),
                 QStringList({"state:Disconnected", "running:false"}));
        QVERIFY(m_recorder->retryDelays().isEmpty());
    }

private Q_SLOTS:
    void init() {
        m_server = std::make_unique<ScriptedSignalingServer>();
        QVERIFY(m_server->listen());
        m_host = std::make_unique<RoomHostSession>();
        // A 5 ms base keeps reconnects quick; with doubling the delays run 5, 10, 20, 40, 80 ms.
        m_host->setReconnectBaseDelay(5ms);
        m_recorder = std::make_unique<StarSessionRecorder>(*m_host);
    }
    // The recorder is built over the host, so it goes first, then the host, then the server it was
    // connected to.
    void cleanup() {
        m_recorder.reset();
        m_host.reset();
        m_server.reset();
    }

    void createsRoomWelcomesViewersAndRelays() {
        RoomNodeSession::HostSettings settings;
        settings.quality = QStringLiteral("1080p60");
        settings.bitrateKbps = 9000;
        // Quality 1080p60 shows up as requestedQuality in create-room and as quality in the
        // welcome; bitrate 9000 shows up only in the welcome.
        start(settings);
        QCOMPARE(m_server->received().first(),
                 json(R"({"type":"create-room","protocol":3,"role":"host","requestedQuality":"1080p60"})"));
        QVERIFY(m_recorder->logs.contains(QStringLiteral("测试用 WS 连接已建立")));
        QVERIFY(m_recorder->logs.contains(QStringLiteral("已连接信令服务器，正在创建房间")));

        // Viewers announced before the room stands are stale and stay unlisted.
        m_server->send(viewerJoined(3));
        // Six zeros is still a valid room code.
        m_server->send(receipt("room-created", "000000", "token-1"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Active, kWaitMs);
        QCOMPARE(m_host->roomCode(), QStringLiteral("000000"));
        QCOMPARE(m_recorder->events, QStringList({"state:Connecting", "running:true", "state:CreatingRoom",
                                                  "state:Active", "roomCreated:000000"}));
        QVERIFY(m_recorder->logs.contains(QStringLiteral("房间创建成功，房间号：000000")));
        // Cleared so the next comparison sees only what the join of viewer 1 produced.
        m_recorder->clear();

        // An accepted join gives three events in order: the new count, the hello with its display
        // name, and readiness.
        m_server->send(viewerJoined(1));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 1, kWaitMs);
        QCOMPARE(m_recorder->events, QStringList({"count:1", "readyHello:1:小明", "ready:1"}));
        QCOMPARE(m_recorder->logs, QStringList({"Viewer 1 已通过房间加入"}));
        // Frame two is the welcome relayed to viewer 1, after create-room.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 2, kWaitMs);
        QCOMPARE(lastSent(), json(R"({"type":"relay","protocol":3,"viewerId":1,"payload":{"type":"welcome",
            "protocol":3,"quality":"1080p60","videoBitrateKbps":9000,"mediaTransport":"webrtc",
            "videoCodec":"h264","audioCodec":"opus","audioSampleRate":48000,"audioChannels":2}})"));
        m_recorder->clear();

        // A repeated join is ignored; a foreign hello is refused, even for a listed viewer.
        qsizetype before = m_server->received().size();
        sendAndSettle(viewerJoined(1));
        QCOMPARE(m_server->received().size(), before + 1); // only the marker's refusal went out
        sendAndSettle(viewerJoined(1, kForeignHello));
        // The refusal to viewer 1 is second from last because the marker's refusal follows it.
        QCOMPARE(m_server->received().at(m_server->received().size() - 2),
                 json(R"({"type":"relay","protocol":3,"viewerId":1,
                          "payload":{"type":"error","message":"客户端协议不兼容"}})"));
        // An empty hello for the unlisted viewer 2 is refused as well; the count stays at 1 and no
        // event fires.
        sendAndSettle(viewerJoined(2, QJsonObject()));
        QCOMPARE(m_server->received().at(m_server->received().size() - 2).value("viewerId"), 2);
        QCOMPARE(m_host->viewerCount(), 1);
        QCOMPARE(m_recorder->events, QStringList());

        // Ids of 0 or less, or not numbers, get nothing at all, not even a refusal.
        for (const QJsonValue& id : {QJsonValue(0), QJsonValue(-5), QJsonValue("4"), QJsonValue()}) {
            before = m_server->received().size();
            sendAndSettle(viewerJoined(id, kForeignHello));
            // Only the marker's refusal went out, so the bad id got no reply at all.
            QCOMPARE(m_server->received().size(), before + 1);
        }

        // Only WebRTC payloads of listed viewers reach the WebRTC side.
        m_server->send(relayFrom(1, json(R"({"type":"welcome","protocol":3})")));
        m_server->send(relayFrom(9, kCandidate));
        m_server->send(relayFrom("1", kCandidate));
        m_server->send(relayFrom(1, kCandidate));
        // Frames are handled in order, so once the candidate for viewer 1 shows up the three
        // before it have already been dropped.
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events, QStringList({"signal:1:webrtc-candidate"}), kWaitMs);
        QCOMPARE(m_recorder->signalPayloads, QList<QJsonObject>({kCandidate}));
        // Dropped relays leave no log line either.
        QVERIFY(m_recorder->logs.isEmpty());

        // Outgoing payloads: only WebRTC ones, only to listed viewers.
        before = m_server->received().size();
        // Viewer 9 is not listed and a welcome is not a WebRTC payload, so of these three calls
        // only the restart is sent.
        m_host->sendWebRtcSignal(9, kCandidate);
        m_host->sendWebRtcSignal(1, json(R"({"type":"welcome","protocol":3})"));
        m_host->sendWebRtcSignal(1, json(R"({"type":"webrtc-restart"})"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), before + 1, kWaitMs);
        QCOMPARE(lastSent(),
                 json(R"({"type":"relay","protocol":3,"viewerId":1,"payload":{"type":"webrtc-restart"}})"));

        m_server->send(star({{"type", "viewer-left"}, {"viewerId", 9}}));
        m_server->send(star({{"type", "viewer-left"}, {"viewerId", 1}}));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 0, kWaitMs);
        // The signal event is still there because the recorder was not cleared after the relay
        // checks; leaving viewer 9 adds nothing.
        QCOMPARE(m_recorder->events, QStringList({"signal:1:webrtc-candidate", "disconnected:1", "count:0"}));
        QVERIFY(m_recorder->logs.contains(QStringLiteral("Viewer 1 已离开房间")));
        m_host->sendWebRtcSignal(1, kCandidate); // has left: dropped
        m_recorder->clear();

        // Leaving reports the (already empty) count first, then the closed room, then the state.
        m_host->leave();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Disconnected, kWaitMs);
        QCOMPARE(m_recorder->events,
                 QStringList({"count:0", "roomClosed", "state:Disconnected", "running:false"}));
        QCOMPARE(m_recorder->lastLog(), QStringLiteral("已关闭信令房间"));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), kWaitMs);
        QCOMPARE(m_server->lastCloseCode(), QWebSocketProtocol::CloseCodeNormal);
        QCOMPARE(m_host->roomCode(), QString());
        // before was taken ahead of the outgoing-signal checks, so the one extra frame is the
        // restart: neither the dropped signal nor leave sent a frame.
        QCOMPARE(m_server->received().size(), before + 1);
    }

    void lostConnectionDropsViewersAndResumesTheRoom() {
        startActive();
        for (int id : {4, 5, 6})
            m_server->send(viewerJoined(id));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 3, kWaitMs);
        m_recorder->clear();

        m_server->dropClient();
        // A second connection shows the host reconnected on its own after the drop.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 5, kWaitMs); // create-room, 3 welcomes, resume
        // The resume request carries the held code and token in place of requestedQuality.
        QCOMPARE(lastSent(), json(R"({"type":"create-room","protocol":3,"role":"host","roomCode":"482913",
            "resumeToken":"token-1"})"));
        // The order in which the three viewers are dropped is not fixed, so the first three events
        // are sorted before comparing.
        QStringList dropped = m_recorder->events.mid(0, 3);
        dropped.sort();
        QCOMPARE(dropped, QStringList({"disconnected:4", "disconnected:5", "disconnected:6"}));
        QCOMPARE(m_recorder->events.mid(3, 2), QStringList({"count:0", "state:Connecting"}));
        QVERIFY(m_recorder->logs.contains(QStringLiteral("信令连接中断，正在自动重连")));
        // The first retry waits the bare base delay.
        QCOMPARE(m_recorder->retryDelays().value(0), 5);
        // A lost connection keeps the room; only a leave or a fatal error closes it.
        QVERIFY(!m_recorder->events.contains("roomClosed"));

        m_server->send(receipt("room-resumed", "482913", "token-2"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Active, kWaitMs);
        QVERIFY(m_recorder->logs.contains(QStringLiteral("房间连接已恢复，房间号：482913")));
        // A resume receipt is not reported as a new room.
        QVERIFY(!m_recorder->events.join(' ').contains("roomCreated"));
        // Viewers are not restored by a resume; they have to join again.
        QCOMPARE(m_host->viewerCount(), 0);

        // The new token is the one presented next time.
        m_server->dropClient();
        // Six frames: the earlier five plus a second resume request.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 6, kWaitMs);
        QCOMPARE(lastSent().value("resumeToken"), "token-2");
        // A resume answered with another room's code is not our room.
        m_recorder->clear();
        // Code 482914 differs from the held 482913, so the receipt is rejected as fatal.
        m_server->send(receipt("room-resumed", "482914", "token-3"));
        expectFatal(QStringLiteral("信令服务器返回无效房间回执"));
        // Unlike the receipt failures at start, a room was held here, so roomClosed is reported.
        QCOMPARE(m_recorder->events,
                 QStringList({"count:0", "roomClosed", "state:Disconnected", "running:false"}));
    }

    void backOffDoublesFourTimesAndResetsOnAReceipt() {
        startActive();
        const quint16 port = m_server->port();
        // With listening stopped and the client dropped, every reconnect attempt fails and
        // schedules the next delay.
        m_server->stopListening();
        m_server->dropClient();
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->retryDelays().size() >= 7, kWaitMs);
        // From the 5 ms base the delay doubles four times to 80 ms and then stays there.
        QCOMPARE(m_recorder->retryDelays().mid(0, 7), QList<int>({5, 10, 20, 40, 80, 80, 80}));
        QCOMPARE(m_host->state(), RoomHostSession::State::Connecting);
        QVERIFY(m_recorder->hasLogContaining(QStringLiteral("信令服务器连接错误：")));
        // Failed connection attempts keep the host Connecting; they never count as fatal.
        QVERIFY(!m_recorder->events.contains("state:Disconnected"));

        // Listening again on the same port, since the host keeps retrying the same address.
        QVERIFY(m_server->listen(port));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::CreatingRoom, kWaitMs);
        // room-resumed is accepted here because the host still holds code 482913 and its token.
        m_server->send(receipt("room-resumed", "482913", "token-1"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Active, kWaitMs);
        m_recorder->clear();
        m_server->dropClient();
        // After the receipt the attempt count starts over, so the next drop waits only the 5 ms
        // base again.
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->retryDelays(), QList<int>({5}), kWaitMs);
    }

    // Each row is the first receipt after create-room; a resume with no room held fails on the
    // stage, every other row fails the content checks.
    void receiptFailures_data() {
        QTest::addColumn<QJsonObject>("receipt");
        QTest::addColumn<QString>("fatal");
        const QString invalid = QStringLiteral("信令服务器返回无效房间回执");
        QTest::newRow("resumed without a room")
            << receipt("room-resumed", "482913", "t") << QStringLiteral("信令服务器返回的房间回执阶段不匹配");
        QTest::newRow("five digits") << receipt("room-created", "48291", "t") << invalid;
        QTest::newRow("seven digits") << receipt("room-created", "4829130", "t") << invalid;
        QTest::newRow("letter") << receipt("room-created", "48a913", "t") << invalid;
        QTest::newRow("full-width digits") << receipt("room-created", "４８２９１３", "t") << invalid;
        QTest::newRow("empty token") << receipt("room-created", "482913", "") << invalid;
        QTest::newRow("token not text")
            << star({{"type", "room-created"}, {"roomCode", "482913"}, {"resumeToken", 7}}) << invalid;
        QTest::newRow("code as number")
            << star({{"type", "room-created"}, {"roomCode", 482913}, {"resumeToken", "t"}}) << invalid;
    }
    void receiptFailures() {
        QFETCH(QJsonObject, receipt);
        QFETCH(QString, fatal);
        start();
        m_server->send(receipt);
        expectFatal(fatal);
        QVERIFY(!m_recorder->events.contains("roomClosed")); // no room was held
    }

    // Rows are sent as raw text through sendText, so broken JSON can be sent; errorEvents holds
    // what a server error message reports before the teardown.
    void serverMessageFailures_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("fatal");
        QTest::addColumn<QStringList>("errorEvents");
        QTest::newRow("not json") << QStringLiteral("{\"type\":") << QStringLiteral("信令服务器返回无效消息")
                                  << QStringList();
        QTest::newRow("array") << QStringLiteral("[]") << QStringLiteral("信令服务器返回无效消息")
                               << QStringList();
        QTest::newRow("error without protocol")
            << QStringLiteral(R"({"type":"error","code":"x","message":"m"})")
            << QStringLiteral("信令服务器协议不兼容") << QStringList();
        QTest::newRow("protocol as text")
            << QStringLiteral(R"({"type":"viewer-left","protocol":"3","viewerId":1})")
            << QStringLiteral("信令服务器协议不兼容") << QStringList();
        QTest::newRow("protocol 3.5") << QStringLiteral(R"({"type":"viewer-left","protocol":3.5})")
                                      << QStringLiteral("信令服务器协议不兼容") << QStringList();
        QTest::newRow("error, no code")
            << QStringLiteral(R"({"type":"error","protocol":3,"code":"","message":"服务器维护"})")
            << QStringLiteral("信令服务器错误：服务器维护") << QStringList({"error::服务器维护"});
        // Protocol 3.0 counts as 3, so this row fails on the error itself, not on the protocol.
        QTest::newRow("error with code, no message")
            << QStringLiteral(R"({"type":"error","protocol":3.0,"code":"busy"})")
            << QStringLiteral("信令服务器错误 [busy]：信令服务器拒绝请求")
            << QStringList({"error:busy:信令服务器拒绝请求"});
        // Sent while Active, so a second room-created is unexpected here.
        QTest::newRow("second room-created")
            << QStringLiteral(R"({"type":"room-created","protocol":3,"roomCode":"123456","resumeToken":"x"})")
            << QStringLiteral("信令服务器返回了意外的房间回执") << QStringList();
    }
    void serverMessageFailures() {
        QFETCH(QString, text);
        QFETCH(QString, fatal);
        QFETCH(QStringList, errorEvents);
        startActive();
        m_server->send(viewerJoined(1));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 1, kWaitMs);
        m_recorder->clear();
        m_server->sendText(text);
        expectFatal(fatal);
        // The teardown order is fixed: any error event, then each viewer dropped, the empty count,
        // the closed room, and the state.
        QCOMPARE(m_recorder->events, errorEvents + QStringList({"disconnected:1", "count:0", "roomClosed",
                                                                "state:Disconnected", "running:false"}));
        // Unknown types are ignored, but nothing further arrives after a fatal failure anyway.
        QCOMPARE(m_host->roomCode(), QString());
    }

    // room-joined and topology-snapshot are types the host does not handle; the barrier makes sure
    // each was processed before checking that nothing happened.
    void unknownTypesAreIgnored() {
        startActive();
        m_server->send(viewerJoined(1));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 1, kWaitMs);
        m_recorder->clear();
        sendAndSettle(star({{"type", "room-joined"}, {"roomCode", "482913"}}));
        sendAndSettle(star({{"type", "topology-snapshot"}}));
        QCOMPARE(m_host->state(), RoomHostSession::State::Active);
        QVERIFY(m_recorder->events.isEmpty());
        QVERIFY(m_recorder->logs.isEmpty());
    }

    // A receiver that closes the room while the host drops its viewers after a lost connection: the
    // host must end there, not reconnect and open a new room.
    void leaveFromADisconnectReceiverEndsTheSession() {
        startActive();
        m_server->send(viewerJoined(1));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 1, kWaitMs);
        // Receiver runs inside the host's own handling of the lost connection.
        connect(m_host.get(), &RoomHostSession::viewerDisconnected, m_host.get(), &RoomHostSession::leave);
        m_recorder->clear();
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Disconnected, kWaitMs);
        // The leave runs the whole ending inside the receiver; the interrupted handling then only
        // finishes reporting the empty list.
        QCOMPARE(m_recorder->events, QStringList({"disconnected:1", "count:0", "roomClosed",
                                                  "state:Disconnected", "running:false", "count:0"}));
        QCOMPARE(m_recorder->lastLog(), QStringLiteral("已关闭信令房间"));
        QVERIFY(m_recorder->retryDelays().isEmpty());
        // Still one connection: no reconnect was tried.
        QCOMPARE(m_server->connectionCount(), 1);
    }

    void leaveFromAStateReceiverEndsTheSession() {
        startActive();
        connect(m_host.get(), &RoomHostSession::stateChanged, m_host.get(),
                [this](RoomHostSession::State state) {
                    // Connecting is entered when the host starts reconnecting after the drop.
                    if (state == RoomHostSession::State::Connecting)
                        m_host->leave();
                });
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Disconnected, kWaitMs);
        QVERIFY(m_recorder->retryDelays().isEmpty());
        // The room was held when leave ran, so it is reported closed.
        QVERIFY(m_recorder->events.contains("roomClosed"));
    }

    void leaveWhileConnectingAndRestart() {
        // Listening stops first so the host stays in Connecting.
        m_server->stopListening();
        m_host->startHost(QStringLiteral("127.0.0.1"), m_server->port(), {}, false);
        // startHost enters Connecting before returning.
        QCOMPARE(m_host->state(), RoomHostSession::State::Connecting);
        m_host->leave();
        // leave takes effect before returning, with no event loop needed.
        QCOMPARE(m_host->state(), RoomHostSession::State::Disconnected);
        // No roomClosed: no room was ever created.
        QCOMPARE(m_recorder->events, QStringList({"state:Connecting", "running:true", "count:0",
                                                  "state:Disconnected", "running:false"}));
        // Leaving again changes nothing.
        m_host->leave();
        QCOMPARE(m_recorder->events.size(), 5);
    }
};

} // namespace quor::test

QTEST_GUILESS_MAIN(quor::test::RoomHostSessionScriptedTest)
#include "RoomHostSessionScriptedTest.moc"
