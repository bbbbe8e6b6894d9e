// The session against a scripted endpoint that sends what a correct server never would: malformed
// frames, wrong protocol numbers, receipts for the wrong role, stale revisions, invalid events. The
// behaviour with the real server is in RoomNodeSessionServerTest.
#include "ScriptedSignalingServer.h"
#include "SessionRecorder.h"
#include "signaling/RoomNodeSession.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace quor::test {
namespace {

// Upper bound in ms for each QTRY wait; a wait that succeeds returns early, so only failures take
// this long.
constexpr int kWaitMs = 5000;

// Parses inline JSON text; text that fails to parse yields an empty object, which the comparisons
// would then reject.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Builds a room receipt with room 123456 and a 720p60 / 7000 Kbps media profile; the keys of extra
// are copied in afterwards, so a key in extra replaces one of these.
QJsonObject receipt(const QString& type, quint64 nodeId, quint64 revision, const QJsonObject& extra = {}) {
    QJsonObject message{{"type", type},
                        {"roomCode", "123456"},
                        {"nodeId", qint64(nodeId)},
                        {"topologyRevision", qint64(revision)},
                        {"mediaProfile", QJsonObject{{"quality", "720p60"}, {"videoBitrateKbps", 7000}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        message.insert(it.key(), it.value());
    return message;
}

// Host 0, relay 1 under it at depth 1, and the viewer's own node 4 with no parent yet, so the
// topology holds 3 nodes. The selection round sel-1 offers candidates 0 and 1, which appear in
// that order in the parentSelectionRequested event.
const QJsonObject kViewerRoom = json(R"({"nodes":[{"nodeId":0,"relayReady":true},
    {"nodeId":1,"parentNodeId":0,"depth":1,"relayReady":true},{"nodeId":4}],
    "selection":{"selectionId":"sel-1","candidates":[{"nodeId":0,"depth":0,"kind":"host"},{"nodeId":1,"depth":1}]}})");

} // namespace

class RoomNodeSessionScriptedTest : public QObject {
    Q_OBJECT

private:
    // User-scope QSettings are redirected here in initTestCase, so the nickname tests write only
    // into this temporary directory.
    QTemporaryDir m_settingsDir;
    // A new server, session and recorder are made in init for every test, so no state carries from
    // one test to the next.
    std::unique_ptr<ScriptedSignalingServer> m_server;
    std::unique_ptr<RoomNodeSession> m_session;
    SessionRecorder* m_recorder = nullptr;

    // The default code and host carry spaces, and the first message must show the trimmed room
    // code. Counting from before, not from zero, lets this also run after a leave on the same
    // server.
    void startViewer(const QString& code = QStringLiteral(" 123456 "),
                     const QString& name = QStringLiteral("小明")) {
        const qsizetype before = m_server->received().size();
        QVERIFY(m_session->joinRoom(QStringLiteral(" 127.0.0.1 "), m_server->port(), code, false, name));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), before + 1, kWaitMs);
        QCOMPARE(m_session->state(), RoomNodeSession::State::Joining);
    }
    // Moves the viewer to Active as node 4 at revision 7 with the full kViewerRoom model.
    void activateViewer() {
        startViewer();
        m_server->send(receipt("room-joined", 4, 7, kViewerRoom));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
    }
    // Waits for exactly one received message in total, so this only works as the first connection
    // of a test.
    void startHost(const QString& quality = QStringLiteral("1080p60"), int bitrate = 15000) {
        RoomNodeSession::HostSettings settings;
        settings.quality = quality;
        settings.bitrateKbps = bitrate;
        QVERIFY(m_session->startHost(QStringLiteral("127.0.0.1"), m_server->port(), settings, false));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 1, kWaitMs);
    }
    // Lets the server see every message sent so far: one more round trip through a recoverable error.
    void flush() {
        // Counting earlier flush errors lets several flushes in one test each wait for their own
        // reply. topology-stale is a recoverable code, so the session stays Active, and because
        // this frame follows the earlier ones on the same socket, its event means they were all
        // handled.
        const int before = int(m_recorder->eventsStartingWith("signalingError:topology-stale").size());
        m_server->send(json(R"({"type":"error","code":"topology-stale","message":"flush"})"));
        QTRY_COMPARE_WITH_TIMEOUT(int(m_recorder->eventsStartingWith("signalingError:topology-stale").size()),
                                  before + 1, kWaitMs);
    }
    // The newest message the server has received from the session.
    QJsonObject lastReceived() const { return m_server->received().constLast(); }

private Q_SLOTS:
    // Organization and application names give the default QSettings a scope, and setPath points
    // that scope at the temporary directory; this must run before any QSettings is used.
    void initTestCase() {
        QVERIFY(m_settingsDir.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
        QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    }
    // A 5 ms reconnect base makes the back-off sequence 5, 10, 20, 40, 80 ms, so reconnect tests
    // finish quickly.
    void init() {
        m_server = std::make_unique<ScriptedSignalingServer>();
        QVERIFY(m_server->listen());
        m_session = std::make_unique<RoomNodeSession>();
        m_session->setReconnectBaseDelay(5ms);
        m_recorder = new SessionRecorder(*m_session);
    }
    // The session is destroyed while the server still exists; the nickname is removed so it cannot
    // leak into the next test.
    void cleanup() {
        m_session.reset();
        m_server.reset();
        QSettings().remove(QStringLiteral("viewer/nickname"));
    }

    // Each attempt doubles the delay until the fifth value, then it stays flat: 500, 1000, 2000,
    // 4000, 8000, 8000, 8000 for the default base. The 5 ms base gives the 80 ms ceiling seen in
    // the back-off test.
    void defaultBackOffDelays() {
        const int expected[] = {500, 1000, 2000, 4000, 8000, 8000, 8000};
        for (int attempt = 0; attempt < 7; ++attempt)
            QCOMPARE(
                RoomNodeSession::reconnectDelay(RoomNodeSession::kDefaultReconnectBaseDelay, attempt).count(),
                expected[attempt]);
    }

    void viewerReceiptSignalOrder() {
        startViewer();
        // The join request carries protocol 4, the trimmed room code and the name under
        // hello.displayName.
        QCOMPARE(m_server->received().first(),
                 json(R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"123456",
                          "hello":{"displayName":"小明"}})"));
        m_server->send(receipt("room-joined", 4, 7, kViewerRoom));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);

        // The order matters: the state changes first, then the profile, the topology at revision
        // 7, roomReady with room and node, and last the selection round with candidate ids 0 and
        // 1.
        QCOMPARE(
            m_recorder->events,
            QStringList({"state:Connecting", "state:Joining", "state:Active", "mediaProfileChanged",
                         "topologyChanged:7", "roomReady:123456:4", "parentSelectionRequested:sel-1:0,1"}));
        // The first log names the trimmed host and the server's actual port.
        const QString port = QString::number(m_server->port());
        QCOMPARE(m_recorder->logs,
                 QStringList({"正在通过测试用 WS 连接信令服务器 127.0.0.1:" + port, "测试用 WS 连接已建立",
                              "已连接信令服务器，正在加入房间 123456",
                              "已加入房间 123456，本机 node 4，媒体参数 720p60 / 7000 Kbps"}));
        QCOMPARE(m_session->selfNodeId(), std::optional<quint64>(4));
        QCOMPARE(m_session->role(), RoomNodeSession::Role::Viewer);
        QCOMPARE(m_session->mediaProfile().videoBitrateKbps, 7000);
        QCOMPARE(m_session->topology().revision(), 7u);
        QCOMPARE(m_session->topology().sortedNodes().size(), 3);
        QVERIFY(m_session->lastError().isEmpty());
    }

    // A host receipt with no node list: the model must still hold node 0, and an empty candidate
    // list produces a log line and an event with nothing after the last colon.
    void hostReceiptWithoutNodes() {
        startHost();
        QCOMPARE(m_server->received().first(),
                 json(R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"1080p60",
                          "requestedBitrateKbps":15000})"));
        QVERIFY(m_recorder->logs.contains("已连接信令服务器，正在创建房间"));
        m_server->send(
            receipt("room-created", 0, 3, json(R"({"selection":{"selectionId":"s0","candidates":[]}})")));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);

        const QList<TopologyNode> nodes = m_session->topology().sortedNodes();
        QCOMPARE(nodes.size(), 1);
        // Node 0 only, with no name, no parent, depth 0 and not relay-ready.
        QCOMPARE(nodes.first(), (TopologyNode{0, QString(), std::nullopt, 0, false}));
        QCOMPARE(m_session->topology().revision(), 3u);
        QVERIFY(m_recorder->logs.contains("选择轮 s0 没有可用父节点候选"));
        QCOMPARE(m_recorder->events.constLast(), QStringLiteral("parentSelectionRequested:s0:"));
    }

    // A name of only spaces falls back to the saved nickname, trimmed. With no nickname and an
    // empty name, hello is sent as an empty object.
    void viewerNameFallsBackToSavedNickname() {
        QSettings().setValue(QStringLiteral("viewer/nickname"), QStringLiteral("  阿明  "));
        startViewer(QStringLiteral("123456"), QStringLiteral("   "));
        QCOMPARE(lastReceived().value("hello").toObject(), json(R"({"displayName":"阿明"})"));
        m_server->send(receipt("room-joined", 9, 2));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        // Without a node list the model knows only this node, under the name it joined with.
        QCOMPARE(m_session->topology().sortedNodes(),
                 QList<TopologyNode>(
                     {TopologyNode{9, QStringLiteral("阿明"), std::nullopt, std::nullopt, false}}));

        m_session->leave();
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Disconnected, kWaitMs);
        QSettings().remove(QStringLiteral("viewer/nickname"));
        startViewer(QStringLiteral("123456"), QString());
        QCOMPARE(lastReceived().value("hello").toObject(), QJsonObject());
    }

    // host and active choose the role and whether a receipt arrives before the frame. Frames go
    // out as raw text through sendText. errorEvent is empty except for server "error" frames,
    // which also raise signalingError.
    void fatalFailures_data() {
        QTest::addColumn<bool>("host");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("lastError");
        QTest::addColumn<QString>("errorEvent");

        // Text that does not parse and a JSON array both count as an invalid message, in either
        // phase.
        QTest::newRow("not json") << false << false << "{\"type\":"
                                  << "信令服务器返回无效消息"
                                  << "";
        QTest::newRow("json array") << false << true << "[{\"protocol\":4}]"
                                    << "信令服务器返回无效消息"
                                    << "";
        // Protocol 3, or no protocol on a raw frame, is an incompatible server even while still
        // Joining.
        QTest::newRow("protocol 3") << true << true << R"({"type":"node-left","protocol":3})"
                                    << "信令服务器协议不兼容"
                                    << "";
        QTest::newRow("no protocol") << false << false << R"({"type":"room-joined"})"
                                     << "信令服务器协议不兼容"
                                     << "";
        // Node 0 belongs to the host, so a viewer given 0, or a host given 5, is a role mismatch.
        QTest::newRow("viewer given node 0")
            << false << false
            << R"({"type":"room-joined","protocol":4,"roomCode":"1","nodeId":0,"topologyRevision":1,"mediaProfile":{}})"
            << "信令服务器返回的房间回执角色不匹配"
            << "";
        QTest::newRow("host given node 5")
            << true << false
            << R"({"type":"room-created","protocol":4,"roomCode":"1","nodeId":5,"topologyRevision":1,"mediaProfile":{}})"
            << "信令服务器返回的房间回执角色不匹配"
            << "";
        // Any receipt after Active is unexpected and ends the session.
        QTest::newRow("second receipt")
            << false << true
            << R"({"type":"room-resumed","protocol":4,"roomCode":"1","nodeId":4,"topologyRevision":9,"mediaProfile":{}})"
            << "信令服务器返回了意外的房间回执"
            << "";
        // Error codes outside the recoverable set are fatal in either phase; with no code and no
        // message, the code is empty and a default message is used.
        QTest::newRow("error with code")
            << false << true
            << R"({"type":"error","protocol":4,"code":"room-not-found","message":"没有这个房间"})"
            << "信令服务器错误 [room-not-found]：没有这个房间"
            << "signalingError:room-not-found:没有这个房间";
        QTest::newRow("error while joining")
            << true << false
            << R"({"type":"error","protocol":4,"code":"resume-rejected","message":"令牌无效"})"
            << "信令服务器错误 [resume-rejected]：令牌无效"
            << "signalingError:resume-rejected:令牌无效";
        QTest::newRow("error without code or message") << false << true << R"({"type":"error","protocol":4})"
                                                       << "信令服务器错误：信令服务器拒绝请求"
                                                       << "signalingError::信令服务器拒绝请求";
    }
    // The recorder is cleared after the setup phase, so only the failure's own events and logs are
    // compared.
    void fatalFailures() {
        QFETCH(bool, host);
        QFETCH(bool, active);
        QFETCH(QString, frame);
        QFETCH(QString, lastError);
        QFETCH(QString, errorEvent);

        if (host)
            startHost();
        else
            startViewer();
        if (active) {
            m_server->send(host ? receipt("room-created", 0, 1) : receipt("room-joined", 4, 1));
            QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        }
        m_recorder->clear();
        m_server->sendText(frame);
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Disconnected, kWaitMs);

        QCOMPARE(m_session->lastError(), lastError);
        QStringList expected;
        if (!errorEvent.isEmpty())
            expected << errorEvent;
        expected << "state:Disconnected";
        QCOMPARE(m_recorder->events, expected);
        // Each fatal failure writes exactly two logs: the error, then the line saying automatic
        // reconnect stops.
        QCOMPARE(m_recorder->logs, QStringList({lastError, "信令会话已进入致命错误状态，停止自动重连"}));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), kWaitMs);
        // Nothing more may follow: the session neither reconnects nor reports the socket's end.
        QCOMPARE(m_server->connectionCount(), 1);
        QCOMPARE(m_session->state(), RoomNodeSession::State::Disconnected);
    }

    // An error during Joining does not stop the join; the four codes in the loop are all
    // recoverable after Active.
    void recoverableErrorsKeepTheSession() {
        startViewer();
        m_server->send(json(R"({"type":"error","code":"no-parent-available","message":"稍后"})"));
        m_server->send(receipt("room-joined", 4, 7, kViewerRoom));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        QVERIFY(m_recorder->events.contains("signalingError:no-parent-available:稍后"));
        m_recorder->clear();
        for (const char* code :
             {"topology-stale", "candidate-unavailable", "signal-not-authorized", "no-parent-available"}) {
            QJsonObject error{{"type", "error"}, {"code", code}, {"message", ""}};
            m_server->send(error);
        }
        // Four events means each error raised exactly one signalingError, and an empty message is
        // replaced by the default text.
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.size(), 4, kWaitMs);
        QCOMPARE(m_recorder->events.constLast(),
                 QStringLiteral("signalingError:no-parent-available:信令服务器拒绝请求"));
        QCOMPARE(m_recorder->logs.first(),
                 QStringLiteral("信令服务器返回可恢复错误 [topology-stale]：信令服务器拒绝请求"));
        QCOMPARE(m_session->state(), RoomNodeSession::State::Active);
        QVERIFY(m_session->lastError().isEmpty());
    }

    // While Joining, anything that is not a valid receipt is dropped with one log per message,
    // including a room-joined without nodeId. The first three logs are the connect and join lines,
    // so 3 + 4 = 7.
    void messagesBeforeTheRoomAreDropped() {
        startViewer();
        m_server->send(
            json(R"({"type":"room-joined","roomCode":"123456","topologyRevision":1,"mediaProfile":{}})"));
        m_server->send(json(R"({"type":"node-joined","topologyRevision":2,"node":{"nodeId":5}})"));
        m_server->send(json(
            R"({"type":"peer-signal","sourceNodeId":1,"connectionId":"c","purpose":"media","payload":{}})"));
        m_server->send(json(R"({"type":"mystery"})"));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->logs.size(), 7, kWaitMs);
        QCOMPARE(m_recorder->logs.mid(3),
                 QStringList({"尚未加入房间，忽略消息：room-joined", "尚未加入房间，忽略消息：node-joined",
                              "尚未加入房间，忽略消息：peer-signal", "尚未加入房间，忽略消息：mystery"}));
        QCOMPARE(m_session->state(), RoomNodeSession::State::Joining);
        // Nothing dropped reached the model; its revision is still 0 until the real receipt
        // arrives.
        QCOMPARE(m_session->topology().revision(), 0u);
        m_server->send(receipt("room-joined", 4, 7, kViewerRoom));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
    }

    // Starting at revision 7: a snapshot at 7 is applied, while a snapshot at 6, a second join at
    // 8 and a second leave at 10 are stale and logged. So a snapshot may match the current
    // revision, but a join or leave must move past it.
    void topologyEvents() {
        activateViewer();
        m_recorder->clear();
        // Each line: a message, then what the session must show for it.
        m_server->send(
            json(R"({"type":"topology-snapshot","topologyRevision":7,"nodes":[{"nodeId":0},{"nodeId":4}]})"));
        m_server->send(json(R"({"type":"topology-snapshot","topologyRevision":6,"nodes":[]})"));
        m_server->send(
            json(R"({"type":"node-joined","topologyRevision":8,"node":{"nodeId":5,"displayName":"v5"}})"));
        m_server->send(json(R"({"type":"node-joined","topologyRevision":8,"node":{"nodeId":6}})"));
        // This join at revision 9 leaves neither an event nor a log, so the revision stays at 8
        // until the leave at 10.
        m_server->send(json(R"({"type":"node-joined","topologyRevision":9,"node":{"nodeId":6,"depth":1}})"));
        m_server->send(json(R"({"type":"node-left","topologyRevision":10,"nodeId":5})"));
        m_server->send(json(R"({"type":"node-left","topologyRevision":10,"nodeId":4})"));
        // A nodeId sent as a string is rejected without a log, like the unknown type after it.
        m_server->send(json(R"({"type":"node-left","topologyRevision":11,"nodeId":"4"})"));
        m_server->send(json(R"({"type":"what-is-this","topologyRevision":12})"));
        flush();
        QCOMPARE(m_recorder->events,
                 QStringList({"topologyChanged:7", "nodeJoined:5", "topologyChanged:8", "nodeLeft:5",
                              "topologyChanged:10", "signalingError:topology-stale:flush"}));
        QCOMPARE(m_recorder->logs.mid(0, 3),
                 QStringList({"忽略过期的拓扑快照（revision 6）", "忽略过期的节点加入事件（revision 8）",
                              "忽略过期的节点退出事件（revision 10）"}));
        QCOMPARE(m_recorder->logs.size(), 4); // the flush's own line; invalid and unknown messages are silent
        QCOMPARE(m_session->topology().revision(), 10u);
    }

    // Ends with this node 4 under relay 1 at depth 2 (one more than the relay's depth 1), with
    // profile 1080p30 and revision 8.
    void treeEvents() {
        activateViewer();
        m_recorder->clear();
        // This node (4) goes under relay 1 with a new profile; then node 1 is told about it as a parent.
        m_server->send(
            json(R"({"type":"parent-selected","topologyRevision":8,"parentNodeId":1,"childNodeId":4,
            "connectionId":" up-1 ","measuredRttMs":20,"mediaProfile":{"quality":"1080p30","videoBitrateKbps":8000}})"));
        // Another child, a profile without bitrate, a stale revision: the edge is refused and logged, the
        // signal still goes out and the profile stays.
        m_server->send(
            json(R"({"type":"parent-selected","topologyRevision":8,"parentNodeId":0,"childNodeId":1,
            "connectionId":"up-2","mediaProfile":{"quality":"720p30","videoBitrateKbps":0}})"));
        // A child-selected at the current revision is still forwarded.
        m_server->send(json(R"({"type":"child-selected","topologyRevision":8,"parentNodeId":4,"childNodeId":9,
            "connectionId":"down-1"})"));
        // A fractional revision makes the message invalid, so it is dropped without a log.
        m_server->send(
            json(R"({"type":"child-selected","topologyRevision":0.5,"parentNodeId":4,"childNodeId":9,
            "connectionId":"down-1"})"));
        // Revision 3 is older than the model, yet the reconnect request and its empty selection
        // round are still reported.
        m_server->send(json(R"({"type":"reconnect-required","topologyRevision":3,"reason":"parent-left",
            "previousParentNodeId":1,"selection":{"selectionId":"sel-2","candidates":[]}})"));
        // This one has no previousParentNodeId and produces no event and no log.
        m_server->send(json(R"({"type":"reconnect-required","topologyRevision":12,"reason":"x",
            "selection":{"selectionId":"sel-3","candidates":[{"nodeId":0,"depth":1}]}})"));
        flush();
        QCOMPARE(m_recorder->events,
                 QStringList({"topologyChanged:8", "mediaProfileChanged", "parentSelected:1:4:up-1",
                              "parentSelected:0:1:up-2", "childSelected:4:9:down-1",
                              "reconnectRequired:parent-left",
                              "parentSelectionRequested:sel-2:", "signalingError:topology-stale:flush"}));
        QCOMPARE(m_recorder->logs.mid(0, 3),
                 QStringList({"父子边未能写入本地拓扑（revision 8）", "服务端要求重建链路：parent-left",
                              "选择轮 sel-2 没有可用父节点候选"}));
        QCOMPARE(m_session->mediaProfile().quality, QStringLiteral("1080p30"));
        QCOMPARE(m_session->topology().revision(), 8u);
        const QList<TopologyNode> nodes = m_session->topology().sortedNodes();
        QCOMPARE(nodes.constLast().parentNodeId, std::optional<quint64>(1));
        QCOMPARE(nodes.constLast().depth, std::optional<int>(2));
    }

    // Connection id and purpose are trimmed before the event, whose format is
    // source:selection:connection:purpose; the payload object is passed on as received.
    void incomingPeerSignals() {
        activateViewer();
        m_recorder->clear();
        m_server->send(
            json(R"({"type":"peer-signal","sourceNodeId":1,"connectionId":" c1 ","purpose":" media ",
            "selectionId":"sel-1","payload":{"kind":"webrtc-description","sdp":"v=0"}})"));
        // The control purpose is refused on receipt and logged once as an invalid directed signal,
        // with no event.
        m_server->send(json(R"({"type":"peer-signal","sourceNodeId":1,"connectionId":"c1","purpose":"control",
            "payload":{}})"));
        flush();
        QCOMPARE(m_recorder->events,
                 QStringList({"peerSignal:1:sel-1:c1:media", "signalingError:topology-stale:flush"}));
        QCOMPARE(m_recorder->peerSignalPayloads.first(),
                 json(R"({"kind":"webrtc-description","sdp":"v=0"})"));
        QCOMPARE(m_recorder->logs.first(), QStringLiteral("收到无效的定向信令"));
    }

    // Sends before Active are dropped with no log; after Active, missing ids or payloads are
    // dropped silently, while an unknown purpose (here " media", which is not trimmed) is refused
    // with a log.
    void sendsAreGatedOnTheRoom() {
        startViewer();
        const QJsonObject payload{{"kind", "webrtc-restart"}};
        m_session->sendSelectParent("sel-1", 0, 5);
        m_session->sendLinkReady(0, "c");
        m_session->sendLinkFailed(0, "c", "x");
        m_session->sendPeerSignal(0, {}, "c", "media", payload);
        m_session->sendPeerSignal(0, {}, "c", "control", payload); // dropped before the purpose is looked at
        m_server->send(receipt("room-joined", 4, 7, kViewerRoom));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        QVERIFY(!m_recorder->hasLogContaining("拒绝发送"));

        // Missing ids or payloads are dropped without a word; an unknown purpose is refused with one.
        m_session->sendSelectParent({}, 0, 5);
        m_session->sendLinkReady(0, {});
        m_session->sendLinkFailed(0, {}, "x");
        m_session->sendPeerSignal(0, "sel", {}, "media", payload);
        m_session->sendPeerSignal(0, "sel", "c", "media", {});
        m_session->sendPeerSignal(0, "sel", "c", " media", payload);
        QCOMPARE(m_recorder->logs.constLast(), QStringLiteral("拒绝发送未知用途的定向信令： media"));

        m_session->sendSelectParent("sel-1", 1, 12.5);
        m_session->sendLinkReady(1, "up-1");
        m_session->sendLinkFailed(1, "up-1", "no key frame");
        m_session->sendPeerSignal(1, {}, "up-1", "media", payload);
        m_session->sendPeerSignal(9223372036854775807ull, "sel-1", "p-1", "probe", payload);
        flush();
        // Skipping the join request leaves exactly the five valid sends, so none of the dropped
        // calls reached the server.
        const QList<QJsonObject> sent = m_server->received().mid(1);
        QCOMPARE(sent.size(), 5);
        // Every send carries protocol 4, the room code and the current revision 7. selectionId
        // appears only when non-empty, and the largest qint64 target id must survive exactly.
        const char* const expected[] = {
            R"({"type":"select-parent","protocol":4,"roomCode":"123456","topologyRevision":7,"selectionId":"sel-1",
                "parentNodeId":1,"measuredRttMs":12.5})",
            R"({"type":"link-ready","protocol":4,"roomCode":"123456","topologyRevision":7,"parentNodeId":1,
                "connectionId":"up-1"})",
            R"({"type":"link-failed","protocol":4,"roomCode":"123456","topologyRevision":7,"parentNodeId":1,
                "connectionId":"up-1","reason":"no key frame"})",
            R"({"type":"peer-signal","protocol":4,"roomCode":"123456","topologyRevision":7,"targetNodeId":1,
                "connectionId":"up-1","purpose":"media","payload":{"kind":"webrtc-restart"}})",
            R"({"type":"peer-signal","protocol":4,"roomCode":"123456","topologyRevision":7,
                "targetNodeId":9223372036854775807,"connectionId":"p-1","purpose":"probe",
                "payload":{"kind":"webrtc-restart"},"selectionId":"sel-1"})",
        };
        for (int i = 0; i < 5; ++i)
            QCOMPARE(sent[i], json(expected[i]));
    }

    // Leaving with no session is a no-op: no events, no logs.
    void leaveWhileDisconnected() {
        m_session->leave();
        QVERIFY(m_recorder->events.isEmpty());
        QVERIFY(m_recorder->logs.isEmpty());
        QCOMPARE(m_session->state(), RoomNodeSession::State::Disconnected);
    }

    // A connect in flight is stopped synchronously and counts neither as a socket error nor as
    // lastError.
    void leaveWhileConnecting() {
        QVERIFY(m_session->joinRoom(QStringLiteral("127.0.0.1"), m_server->port(), "123456", false, {}));
        m_session->leave();
        // Disconnected at once, and no spurious socket error from stopping a connect in flight.
        QCOMPARE(m_recorder->events, QStringList({"state:Connecting", "state:Disconnected"}));
        QCOMPARE(m_recorder->logs.constLast(), QStringLiteral("已离开信令房间"));
        QVERIFY(!m_recorder->hasLogContaining("信令服务器连接错误"));
        QVERIFY(m_session->lastError().isEmpty());
    }

    // A 60 s base keeps the reconnect timer pending, so leave must cancel it; the state is
    // Disconnected right after the call.
    void leaveWhileWaitingToReconnect() {
        m_session->setReconnectBaseDelay(60s);
        activateViewer();
        m_recorder->clear();
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->retryDelays(), QList<int>({60000}), kWaitMs);
        QCOMPARE(m_session->state(), RoomNodeSession::State::Connecting);
        m_session->leave();
        QCOMPARE(m_session->state(), RoomNodeSession::State::Disconnected);
        QCOMPARE(m_recorder->events, QStringList({"state:Connecting", "state:Disconnected"}));
        QCOMPARE(m_recorder->logs.constLast(), QStringLiteral("已离开信令房间"));
    }

    void leaveWhileJoiningOrActive_data() {
        QTest::addColumn<bool>("active");
        QTest::newRow("joining") << false;
        QTest::newRow("active") << true;
    }
    // From Joining or Active, leave closes with the normal code and reason "leaving room", emits
    // only the Disconnected state and never reconnects.
    void leaveWhileJoiningOrActive() {
        QFETCH(bool, active);
        if (active)
            activateViewer();
        else
            startViewer();
        m_recorder->clear();
        m_session->leave();
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Disconnected, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), kWaitMs);
        QCOMPARE(m_server->lastCloseCode(), QWebSocketProtocol::CloseCodeNormal);
        QCOMPARE(m_server->lastCloseReason(), QStringLiteral("leaving room"));
        QCOMPARE(m_recorder->events, QStringList({"state:Disconnected"}));
        QCOMPARE(m_recorder->logs, QStringList({"已离开信令房间"}));
        QCOMPARE(m_server->connectionCount(), 1);
    }

    // room-closed ends the session with a normal close and schedules no retry.
    void roomClosedEndsTheSession() {
        activateViewer();
        m_recorder->clear();
        m_server->send(json(R"({"type":"room-closed"})"));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Disconnected, kWaitMs);
        QCOMPARE(m_recorder->events, QStringList({"roomClosed", "state:Disconnected"}));
        QCOMPARE(m_recorder->logs, QStringList({"房间已关闭", "已离开信令房间"}));
        QCOMPARE(m_server->lastCloseCode(), QWebSocketProtocol::CloseCodeNormal);
        QVERIFY(m_recorder->retryDelays().isEmpty());
    }

    // While connections are refused, the delays follow the 5 ms sequence and the session keeps
    // retrying without ever reaching Disconnected, although lastError is set.
    void backOffSequenceThenResetAfterReceipt() {
        const quint16 port = m_server->port();
        m_server->stopListening(); // connections to the port are now refused
        QVERIFY(m_session->joinRoom(QStringLiteral("127.0.0.1"), port, "123456", false, {}));
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->retryDelays().size() >= 6, kWaitMs);
        QCOMPARE(m_recorder->retryDelays().mid(0, 6), QList<int>({5, 10, 20, 40, 80, 80}));
        // Every refusal is reported twice (disconnect, then error) but schedules one attempt.
        QVERIFY(m_recorder->logCount("连接中断，正在自动重连") > m_recorder->retryDelays().size());
        QVERIFY(!m_session->lastError().isEmpty());
        QVERIFY(m_recorder->hasLogContaining("信令服务器连接错误："));
        QVERIFY(!m_recorder->events.contains("state:Disconnected"));

        // Listening on the same port lets the next scheduled attempt connect.
        QVERIFY(m_server->listen(port));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 1, kWaitMs);
        m_server->send(receipt("room-joined", 4, 7));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        m_recorder->clear();
        // A receipt resets the attempt count, so the first delay after this drop is 5 ms again.
        m_server->dropClient();
        QTRY_VERIFY_WITH_TIMEOUT(!m_recorder->retryDelays().isEmpty(), kWaitMs);
        QCOMPARE(m_recorder->retryDelays().first(), 5);
        QCOMPARE(m_recorder->events.first(), QStringLiteral("state:Connecting"));
    }

    void oversizedFrameIsALostConnection() {
        activateViewer();
        m_recorder->clear();
        // Valid JSON, but above the 64 KiB the socket accepts: the connection ends and is rebuilt.
        m_server->sendText(QStringLiteral("{\"type\":\"node-left\",\"protocol\":4,\"pad\":\"%1\"}")
                               .arg(QString(70000, QLatin1Char('x'))));
        // A second connection that sends a second join shows the oversized frame was handled as a
        // lost link, rebuilt after one 5 ms delay.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 2, kWaitMs);
        QCOMPARE(m_recorder->retryDelays(), QList<int>({5}));
        QCOMPARE(m_recorder->eventsStartingWith("state:"),
                 QStringList({"state:Connecting", "state:Joining"}));
        // The frame must not be reported as an invalid message, which would be fatal.
        QVERIFY(m_session->lastError() != QStringLiteral("信令服务器返回无效消息"));
    }

    // With no TLS support, both starts return false before any state change or connection;
    // lastError is set and each attempt writes its own log.
    void tlsUnavailable() {
        m_session->setTlsSupportProbe([] { return false; });
        QVERIFY(!m_session->startHost(QStringLiteral("127.0.0.1"), m_server->port(), {}, true));
        QVERIFY(!m_session->joinRoom(QStringLiteral("127.0.0.1"), m_server->port(), "123456", true, {}));
        QCOMPARE(m_session->state(), RoomNodeSession::State::Disconnected);
        QVERIFY(m_recorder->events.isEmpty());
        QCOMPARE(m_session->lastError(), QStringLiteral("当前 Qt 运行环境不支持 TLS"));
        QCOMPARE(m_recorder->logs, QStringList({"当前 Qt 运行环境不支持 TLS", "当前 Qt 运行环境不支持 TLS"}));
        QCOMPARE(m_server->connectionCount(), 0);
    }

    // The host's first receipt carries a resume token, so after a drop the new create-room names
    // the room and token instead of quality and bitrate.
    void hostResumesWithItsToken() {
        startHost();
        m_server->send(receipt("room-created", 0, 3, json(R"({"resumeToken":"tok-1"})")));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        m_recorder->clear();
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 2, kWaitMs);
        QCOMPARE(
            lastReceived(),
            json(
                R"({"type":"create-room","protocol":4,"role":"host","roomCode":"123456","resumeToken":"tok-1"})"));
        QVERIFY(m_recorder->logs.contains("已连接信令服务器，正在恢复房间 123456"));
        // A resumed receipt without a token keeps the one held.
        m_server->send(receipt("room-resumed", 0, 4));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        QCOMPARE(m_recorder->eventsStartingWith("state:"),
                 QStringList({"state:Connecting", "state:Joining", "state:Active"}));
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 3, kWaitMs);
        QCOMPARE(lastReceived().value("resumeToken").toString(), QStringLiteral("tok-1"));
    }

    // Without a token, every reconnect repeats the original create-room unchanged, quality and
    // bitrate included.
    void hostWithoutTokenCreatesAfresh() {
        startHost(QStringLiteral("720p30"), 4000);
        m_server->send(receipt("room-created", 0, 3));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 2, kWaitMs);
        QCOMPARE(lastReceived(), m_server->received().first());
        QVERIFY(m_recorder->logCount("已连接信令服务器，正在创建房间") == 2);
    }

    // A viewer rejoins with the identical join-room and keeps its model while the connection is
    // down.
    void viewerRejoinKeepsItsModel() {
        activateViewer();
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 2, kWaitMs);
        QCOMPARE(lastReceived(), m_server->received().first()); // the same join-room, never a token
        QCOMPARE(m_session->topology().revision(), 7u);
        QCOMPARE(m_session->topology().sortedNodes().size(), 3);
        QCOMPARE(m_session->selfNodeId(), std::optional<quint64>(4));
        // The new receipt is older than the model: the model stays as it was.
        m_server->send(receipt("room-joined", 11, 5, json(R"({"nodes":[{"nodeId":0}]})")));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->state(), RoomNodeSession::State::Active, kWaitMs);
        QCOMPARE(m_session->topology().revision(), 7u);
        QCOMPARE(m_session->topology().sortedNodes().size(), 3);
        // The self node id is taken from the new receipt even though its older model was not
        // applied.
        QCOMPARE(m_session->selfNodeId(), std::optional<quint64>(11));
    }

    // Destroying the session must emit nothing and drop the socket without the leave's close
    // reason.
    void destructionIsSilent() {
        activateViewer();
        int emitted = 0;
        // The guard is the context of both connections and is destroyed before emitted, so the
        // lambdas cannot outlive the counter.
        QObject guard;
        connect(m_session.get(), &RoomNodeSession::stateChanged, &guard, [&emitted] { ++emitted; });
        connect(m_session.get(), &RoomNodeSession::logMessage, &guard, [&emitted] { ++emitted; });
        m_session.reset();
        QCOMPARE(emitted, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), kWaitMs);
        QVERIFY(m_server->lastCloseReason().isEmpty()); // dropped, not closed with "leaving room"
    }
};

} // namespace quor::test

// Builds main() on QCoreApplication; the moc include is needed because this Q_OBJECT class lives
// in the .cpp file.
QTEST_GUILESS_MAIN(quor::test::RoomNodeSessionScriptedTest)
#include "RoomNodeSessionScriptedTest.moc"
