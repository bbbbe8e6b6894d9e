// The session against the real signaling server, in process, over plain ws on loopback. Each node
// reaches the server through its own TCP proxy so a test can cut one node's connection.
#include "LoopbackTcpProxy.h"
#include "SessionRecorder.h"
#include "server/SignalingServer.h"
#include "signaling/RoomNodeSession.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace quor::test {
namespace {

// Upper bound in milliseconds for every QTRY and qWaitFor wait below, so a missing event fails the
// test after eight seconds instead of hanging it.
constexpr int kWaitMs = 8000;

// One Host or Viewer: its session, what it emitted, and the proxy its connection runs through.
struct Node {
    // The proxy forwards to the server's port, and the session is later pointed at proxy.port(),
    // so cutting this proxy drops only this node's connection.
    explicit Node(quint16 serverPort)
        : proxy(serverPort) {
        // A short base delay keeps automatic reconnects after a cut quick enough to finish well
        // inside kWaitMs.
        session.setReconnectBaseDelay(5ms);
        // The recorder is attached as soon as the session exists, so it captures every state
        // change and event from the first connect onward.
        recorder = new SessionRecorder(session);
    }
    RoomNodeSession session;
    SessionRecorder* recorder;
    LoopbackTcpProxy proxy;
};

// Recorded events are colon-separated with the event name first; this returns the second field,
// e.g. "parentSelectionRequested:abc:0,1" gives "abc".
QString selectionIdOf(const QString& event) {
    return event.section(QLatin1Char(':'), 1, 1);
}

} // namespace

// Each test slot gets a fresh server from init() and its own nodes from makeNode(); cleanup()
// checks the nodes' logs and then tears everything down.
class RoomNodeSessionServerTest : public QObject {
    Q_OBJECT

private:
    // initTestCase() points user-scope QSettings here, so settings written by sessions land in a
    // temporary directory.
    QTemporaryDir m_settingsDir;
    // Recreated for every test in init() and destroyed in cleanup() after the nodes.
    std::unique_ptr<SignalingServer> m_server;
    // Collects each logLine the server emits during one test; cleared in cleanup().
    QStringList m_serverLog;
    // Owns every node; the raw pointers handed out by makeNode() stay valid until cleanup() clears
    // this vector.
    std::vector<std::unique_ptr<Node>> m_nodes;

    // Returns nullptr, and keeps nothing, when the node's proxy cannot listen; callers QVERIFY the
    // pointer before using it.
    Node* makeNode() {
        auto node = std::make_unique<Node>(m_server->serverPort());
        if (!node->proxy.listen())
            return nullptr;
        m_nodes.push_back(std::move(node));
        return m_nodes.back().get();
    }
    // The quality and bitrate set here come back through mediaProfile(), which
    // hostAndViewerThroughASelection checks; the final false keeps the connection on plain ws,
    // matching the server's plain option.
    void startHost(Node& host) {
        RoomNodeSession::HostSettings settings;
        settings.quality = QStringLiteral("1080p60");
        settings.bitrateKbps = 15000;
        QVERIFY(host.session.startHost(QStringLiteral("127.0.0.1"), host.proxy.port(), settings, false));
        QTRY_COMPARE_WITH_TIMEOUT(host.session.state(), RoomNodeSession::State::Active, kWaitMs);
    }
    // The viewer connects through its own proxy, not straight to the server, so the test can cut
    // it alone.
    void joinViewer(Node& viewer, const QString& code, const QString& name) {
        QVERIFY(viewer.session.joinRoom(QStringLiteral("127.0.0.1"), viewer.proxy.port(), code, false, name));
        QTRY_COMPARE_WITH_TIMEOUT(viewer.session.state(), RoomNodeSession::State::Active, kWaitMs);
    }
    // roomReady events carry "roomReady:<code>:<nodeId>", so the second field of the latest one is
    // the room code, e.g. "roomReady:123456:0" gives "123456"; an empty string means no roomReady
    // was recorded.
    QString roomCodeOf(const Node& host) const {
        const QStringList ready = host.recorder->eventsStartingWith(QStringLiteral("roomReady:"));
        return ready.isEmpty() ? QString() : ready.constLast().section(QLatin1Char(':'), 1, 1);
    }
    // Viewer chooses the Host; returns the edge's connection id once both ends have been told.
    QString attachUnderHost(Node& host, Node& viewer, quint64 viewerId) {
        // Uses the most recent offer, since a later round replaces earlier ones; with no offer
        // recorded the attach fails with an empty result.
        const QStringList offers =
            viewer.recorder->eventsStartingWith(QStringLiteral("parentSelectionRequested:"));
        if (offers.isEmpty())
            return {};
        // Candidate 0 is the Host; the selection id ties the answer to the offered round.
        viewer.session.sendSelectParent(selectionIdOf(offers.constLast()), 0, 3.5);
        // The viewer's confirmation reads "parentSelected:<parent>:<child>:<connectionId>", so
        // this prefix fixes the parent as 0 and the child as viewerId.
        const QString prefix = QStringLiteral("parentSelected:0:%1:").arg(viewerId);
        if (!QTest::qWaitFor([&] { return !viewer.recorder->eventsStartingWith(prefix).isEmpty(); }, kWaitMs))
            return {};
        // section(':', 3) takes everything from the fourth field to the end, so the connection id
        // comes through whole even if it contains a colon.
        const QString connectionId = viewer.recorder->eventsStartingWith(prefix).constLast().section(':', 3);
        // The Host's notice must carry the same connection id, so it is matched as an exact string
        // rather than by prefix.
        const QString childEvent = QStringLiteral("childSelected:0:%1:%2").arg(viewerId).arg(connectionId);
        // Waiting on the Host as well guarantees both ends know the edge before the id is used for
        // directed signals.
        if (!QTest::qWaitFor([&] { return host.recorder->events.contains(childEvent); }, kWaitMs))
            return {};
        return connectionId;
    }

private Q_SLOTS:
    // The organization and application names together with setPath decide where QSettings files
    // go; all three are set once before any test runs.
    void initTestCase() {
        QVERIFY(m_settingsDir.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
        QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    }
    // Port 0 lets the OS choose a free port; nodes read it back through serverPort().
    void init() {
        SignalingServerOptions options;
        options.plain = true;
        // A resume grace of 20 s outlasts any wait here, so a node whose connection is cut keeps
        // its place while it reconnects within a test.
        options.resumeGraceMs = 20000;
        m_server = std::make_unique<SignalingServer>(options);
        connect(m_server.get(), &SignalingServer::logLine, this,
                [this](const QString& line) { m_serverLog << line; });
        QString error;
        QVERIFY2(m_server->listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    }
    void cleanup() {
        // Whatever the real server sent, the client understood: nothing was dropped as invalid,
        // early or stale.
        for (const auto& node : m_nodes) {
            // Every log line each node wrote is checked, including lines written before a recorder
            // clear() in the test, since these are taken from allLogs.
            for (const QString& line : node->recorder->allLogs) {
                QVERIFY2(!line.startsWith(QStringLiteral("尚未加入房间")) &&
                             line != QStringLiteral("收到无效的定向信令") &&
                             !line.startsWith(QStringLiteral("忽略过期")) &&
                             !line.startsWith(QStringLiteral("父子边未能写入")),
                         qPrintable(line));
            }
        }
        // Nodes and their proxies go before the server, so no session is still talking to a
        // destroyed server.
        m_nodes.clear();
        m_server.reset();
        m_serverLog.clear();
    }

    void hostAndViewerThroughASelection() {
        auto host = makeNode();
        auto viewer = makeNode();
        QVERIFY(host && viewer);
        startHost(*host);
        const QString code = roomCodeOf(*host);
        // Room codes must be exactly six digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch(), qPrintable(code));
        // The Host always holds node id 0.
        QCOMPARE(host->session.selfNodeId(), std::optional<quint64>(0));
        QCOMPARE(host->session.mediaProfile().quality, QStringLiteral("1080p60"));
        QCOMPARE(host->session.mediaProfile().videoBitrateKbps, 15000);
        // The first six Host events must come in exactly this order; topologyChanged carries the
        // revision the model has now.
        QCOMPARE(host->recorder->events.mid(0, 6),
                 QStringList({"state:Connecting", "state:Joining", "state:Active", "mediaProfileChanged",
                              QStringLiteral("topologyChanged:%1").arg(host->session.topology().revision()),
                              QStringLiteral("roomReady:%1:0").arg(code)}));

        // The padded display name should reach the Host trimmed, which the check on seenByHost
        // confirms.
        joinViewer(*viewer, code, QStringLiteral("  小红 "));
        // The first viewer gets node id 1.
        QCOMPARE(viewer->session.selfNodeId(), std::optional<quint64>(1));
        const QStringList& events = viewer->recorder->events;
        // mid(2, 4) skips the two leading state events and checks the next four in order.
        QCOMPARE(events.mid(2, 4),
                 QStringList({"state:Active", "mediaProfileChanged",
                              QStringLiteral("topologyChanged:%1").arg(viewer->session.topology().revision()),
                              QStringLiteral("roomReady:%1:1").arg(code)}));
        // The eighth event is the selection offer; its last field lists the candidate parent ids.
        QVERIFY(events.at(6).startsWith("parentSelectionRequested:"));
        QVERIFY(events.at(6).endsWith(":0")); // the Host is the one candidate
        // The viewer receives the same media profile the Host started with.
        QCOMPARE(viewer->session.mediaProfile(), host->session.mediaProfile());
        QTRY_VERIFY_WITH_TIMEOUT(host->recorder->events.contains("nodeJoined:1"), kWaitMs);
        // With two nodes in the room, index 1 here is the viewer.
        const QList<TopologyNode> seenByHost = host->session.topology().sortedNodes();
        QCOMPARE(seenByHost.size(), 2);
        QCOMPARE(seenByHost.at(1).displayName, QStringLiteral("小红"));

        const QString connectionId = attachUnderHost(*host, *viewer, 1);
        QVERIFY(!connectionId.isEmpty());
        // Both ends must agree that the viewer now hangs under node 0 at depth 1.
        for (Node* node : {host, viewer}) {
            const QList<TopologyNode> nodes = node->session.topology().sortedNodes();
            QCOMPARE(nodes.at(1).parentNodeId, std::optional<quint64>(0));
            QCOMPARE(nodes.at(1).depth, std::optional<int>(1));
        }

        // Directed signals both ways along the new edge.
        host->session.sendPeerSignal(1, {}, connectionId, QStringLiteral("media"),
                                     QJsonObject{{"kind", "webrtc-description"}, {"sdp", "v=0"}});
        // The empty field in "peerSignal:0::<connectionId>:media" corresponds to the empty second
        // argument passed to sendPeerSignal.
        QTRY_VERIFY_WITH_TIMEOUT(
            viewer->recorder->events.contains(QStringLiteral("peerSignal:0::%1:media").arg(connectionId)),
            kWaitMs);
        // The JSON payload is recorded apart from the event string, so the SDP body is checked
        // there.
        QCOMPARE(viewer->recorder->peerSignalPayloads.constLast().value("sdp").toString(),
                 QStringLiteral("v=0"));
        // Reverse direction: the viewer signals node 0 over the same connection id.
        viewer->session.sendPeerSignal(0, {}, connectionId, QStringLiteral("media"),
                                       QJsonObject{{"kind", "webrtc-restart"}});
        QTRY_VERIFY_WITH_TIMEOUT(
            host->recorder->events.contains(QStringLiteral("peerSignal:1::%1:media").arg(connectionId)),
            kWaitMs);

        // linkReady is checked on the server's own snapshot; the edge just created is the room's
        // only one, hence at(0).
        viewer->session.sendLinkReady(0, connectionId);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->roomSnapshot(code)
                                     .value("edges")
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value("linkReady")
                                     .toBool(),
                                 kWaitMs);

        // A signal to a node that nothing relates it to is refused, recoverably.
        viewer->session.sendPeerSignal(42, {}, connectionId, QStringLiteral("media"),
                                       QJsonObject{{"kind", "x"}});
        // Node 42 does not exist, so the server answers with a signal-not-authorized error rather
        // than forwarding the signal.
        QTRY_VERIFY_WITH_TIMEOUT(
            !viewer->recorder->eventsStartingWith("signalingError:signal-not-authorized").isEmpty(), kWaitMs);
        // The refusal is not fatal: the session stays Active.
        QCOMPARE(viewer->session.state(), RoomNodeSession::State::Active);
    }

    // Builds the chain Host, relay, child, then has the relay leave and checks that the child is
    // offered a new parent.
    void relayLeavingReparentsItsChild() {
        auto host = makeNode();
        auto relay = makeNode();
        auto child = makeNode();
        QVERIFY(host && relay && child);
        startHost(*host);
        const QString code = roomCodeOf(*host);
        joinViewer(*relay, code, QStringLiteral("relay"));
        const QString relayLink = attachUnderHost(*host, *relay, 1);
        QVERIFY(!relayLink.isEmpty());
        // Only after the relay reports its link ready does the Host mark it relayReady, and only
        // then is it offered as a parent to the next viewer.
        relay->session.sendLinkReady(0, relayLink);
        QTRY_VERIFY_WITH_TIMEOUT(host->session.topology().sortedNodes().at(1).relayReady, kWaitMs);

        joinViewer(*child, code, QStringLiteral("child"));
        const QStringList offers =
            child->recorder->eventsStartingWith(QStringLiteral("parentSelectionRequested:"));
        QVERIFY(!offers.isEmpty());
        // The offer must now list both the Host and the relay, "0,1".
        QVERIFY2(offers.constLast().endsWith(":0,1"), qPrintable(offers.constLast()));
        // The child (node 2) picks the relay, node 1.
        child->session.sendSelectParent(selectionIdOf(offers.constLast()), 1, 8);
        // "parentSelected:1:2:" is parent 1 with child 2, confirmed on the child; the relay's
        // childSelected below confirms the other end.
        QTRY_VERIFY_WITH_TIMEOUT(!child->recorder->eventsStartingWith("parentSelected:1:2:").isEmpty(),
                                 kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!relay->recorder->eventsStartingWith("childSelected:1:2:").isEmpty(),
                                 kWaitMs);
        // Under the relay, which is itself under the Host, the child sits at depth 2.
        QCOMPARE(child->session.topology().sortedNodes().at(2).depth, std::optional<int>(2));

        // Clearing first means every following check sees only what the relay's leaving caused.
        child->recorder->clear();
        relay->session.leave();
        QTRY_COMPARE_WITH_TIMEOUT(relay->session.state(), RoomNodeSession::State::Disconnected, kWaitMs);
        // The child, left without a parent, must be offered a new round.
        QTRY_VERIFY_WITH_TIMEOUT(!child->recorder->eventsStartingWith("parentSelectionRequested:").isEmpty(),
                                 kWaitMs);
        QVERIFY(child->recorder->events.contains("nodeLeft:1"));
        // The child is also told to rebuild its link, through a reconnectRequired event.
        QVERIFY(!child->recorder->eventsStartingWith("reconnectRequired:").isEmpty());
        const QList<TopologyNode> nodes = child->session.topology().sortedNodes();
        // With the relay gone only the Host and the child remain, so index 1 is now the child.
        QCOMPARE(nodes.size(), 2);
        QCOMPARE(nodes.at(1).parentNodeId, std::nullopt); // detached until it chooses again
        // The newest event is the new offer, and it lists the Host alone.
        QVERIFY(child->recorder->events.constLast().endsWith(":0"));
    }

    // Two wrong answers to parent selection, each refused without ending the session, followed by
    // a successful attach.
    void refusedChoicesAreRecoverable() {
        auto host = makeNode();
        auto viewer = makeNode();
        QVERIFY(host && viewer);
        startHost(*host);
        joinViewer(*viewer, roomCodeOf(*host), {});
        const QString firstRound =
            selectionIdOf(viewer->recorder->eventsStartingWith("parentSelectionRequested:").constLast());
        // Cleared so the error counts below include only the answers sent from here on.
        viewer->recorder->clear();

        // An answer to a round that is not the current one: refused, the session carries on.
        viewer->session.sendSelectParent(QStringLiteral("no-such-selection"), 0, 3);
        // An unknown selection id yields exactly one candidate-unavailable error.
        QTRY_COMPARE_WITH_TIMEOUT(
            viewer->recorder->eventsStartingWith("signalingError:candidate-unavailable:").size(), 1, kWaitMs);
        QCOMPARE(viewer->session.state(), RoomNodeSession::State::Active);

        // A parent that was never offered: refused, and a new round follows.
        viewer->session.sendSelectParent(firstRound, 42, 3);
        // Answering the real round with a parent that was never offered makes the server start a
        // fresh round.
        QTRY_VERIFY_WITH_TIMEOUT(!viewer->recorder->eventsStartingWith("parentSelectionRequested:").isEmpty(),
                                 kWaitMs);
        // Two errors in total: one for the unknown round, one for the unoffered parent.
        QCOMPARE(viewer->recorder->eventsStartingWith("signalingError:candidate-unavailable:").size(), 2);
        // Only the second refusal triggers reconnectRequired; the unknown round id did not.
        QCOMPARE(viewer->recorder->eventsStartingWith("reconnectRequired:").size(), 1);
        // The new round has its own id, so the old one cannot be reused.
        QVERIFY(selectionIdOf(viewer->recorder->events.constLast()) != firstRound);
        QCOMPARE(viewer->session.state(), RoomNodeSession::State::Active);
        // The fresh round still allows a normal attach, which picks up the latest offer.
        QVERIFY(!attachUnderHost(*host, *viewer, 1).isEmpty());
    }

    void unknownRoomIsFatal() {
        auto viewer = makeNode();
        QVERIFY(viewer);
        // A code the server has not issued; the next line checks that before joining.
        QString code = QStringLiteral("000000");
        QVERIFY(!m_server->roomCodes().contains(code));
        QVERIFY(viewer->session.joinRoom(QStringLiteral("127.0.0.1"), viewer->proxy.port(), code, false, {}));
        // An unknown room ends the session at Disconnected rather than at Connecting with retries.
        QTRY_COMPARE_WITH_TIMEOUT(viewer->session.state(), RoomNodeSession::State::Disconnected, kWaitMs);
        const QStringList errors = viewer->recorder->eventsStartingWith("signalingError:");
        QCOMPARE(errors.size(), 1);
        // Errors are recorded as "signalingError:<code>:...", so the second field is the server's
        // error code.
        const QString errorCode = errors.first().section(':', 1, 1);
        QVERIFY(!errorCode.isEmpty());
        // lastError embeds the same error code that the signal carried.
        QVERIFY(
            viewer->session.lastError().startsWith(QStringLiteral("信令服务器错误 [%1]：").arg(errorCode)));
        // No retry delay was ever scheduled, and the proxy saw one connection only, so a fatal
        // error is never retried.
        QVERIFY(viewer->recorder->retryDelays().isEmpty());
        QCOMPARE(viewer->proxy.acceptedCount(), 1);
    }

    void hostResumeKeepsTheRoomCode() {
        auto host = makeNode();
        auto viewer = makeNode();
        QVERIFY(host && viewer);
        startHost(*host);
        const QString code = roomCodeOf(*host);
        joinViewer(*viewer, code, {});
        // Cleared so the state sequence below covers only the reconnect.
        host->recorder->clear();

        // Only the Host's proxy is cut; the viewer's connection stays up.
        host->proxy.cutAll();
        // Exactly one reconnect cycle, straight back to Active.
        QTRY_COMPARE_WITH_TIMEOUT(host->recorder->eventsStartingWith("state:"),
                                  QStringList({"state:Connecting", "state:Joining", "state:Active"}),
                                  kWaitMs);
        // The log shows that the Host resumed the existing room instead of creating a new one.
        QVERIFY(host->recorder->logs.contains(QStringLiteral("已连接信令服务器，正在恢复房间 %1").arg(code)));
        QCOMPARE(roomCodeOf(*host), code);
        // The server still holds only that one room, under the same code.
        QCOMPARE(m_server->roomCodes(), QStringList({code}));
        QCOMPARE(host->session.topology().sortedNodes().size(), 2); // the viewer is still in the room
        QCOMPARE(viewer->session.state(), RoomNodeSession::State::Active);
        QVERIFY(viewer->recorder->eventsStartingWith("roomClosed").isEmpty());
    }

    void viewerRejoinKeepsItsModel() {
        auto host = makeNode();
        auto viewer = makeNode();
        QVERIFY(host && viewer);
        startHost(*host);
        const QString code = roomCodeOf(*host);
        joinViewer(*viewer, code, QStringLiteral("v"));
        const quint64 revisionBefore = viewer->session.topology().revision();
        viewer->recorder->clear();

        // Until the next receipt, through the reconnect and the new join, the model, the node id and the
        // profile stay as the last receipt left them.
        QObject probe;
        int keptChecks = 0;
        // probe is the context object, so the connection is removed when probe goes out of scope,
        // before the captured locals do; only the Connecting and Joining states are checked.
        connect(&viewer->session, &RoomNodeSession::stateChanged, &probe, [&](RoomNodeSession::State state) {
            if (state != RoomNodeSession::State::Connecting && state != RoomNodeSession::State::Joining)
                return;
            if (viewer->session.topology().revision() == revisionBefore &&
                viewer->session.topology().sortedNodes().size() == 2 &&
                viewer->session.selfNodeId() == std::optional<quint64>(1) &&
                viewer->session.mediaProfile() == host->session.mediaProfile())
                ++keptChecks;
        });
        // Cutting the viewer's proxy forces a reconnect and a new join.
        viewer->proxy.cutAll();
        QTRY_VERIFY_WITH_TIMEOUT(!viewer->recorder->eventsStartingWith("roomReady:").isEmpty(), kWaitMs);
        // Two counts mean the model was still untouched at Connecting and again at Joining.
        QCOMPARE(keptChecks, 2);
        QCOMPARE(viewer->recorder->eventsStartingWith("state:"),
                 QStringList({"state:Connecting", "state:Joining", "state:Active"}));
        // The server gives the returning viewer a fresh id; the room and its code stay.
        QCOMPARE(viewer->recorder->eventsStartingWith("roomReady:"),
                 QStringList({QStringLiteral("roomReady:%1:2").arg(code)}));
        // The receipt after the rejoin replaces the model, so the revision has moved past its
        // earlier value.
        QVERIFY(viewer->session.topology().revision() > revisionBefore);
        // The Host sees the old id leave and the new id join.
        QTRY_VERIFY_WITH_TIMEOUT(host->recorder->events.contains("nodeLeft:1"), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(host->recorder->events.contains("nodeJoined:2"), kWaitMs);
    }

    void hostLeavingClosesTheRoom() {
        auto host = makeNode();
        auto viewer = makeNode();
        QVERIFY(host && viewer);
        startHost(*host);
        const QString code = roomCodeOf(*host);
        joinViewer(*viewer, code, {});
        // Cleared so the exact event and log lists below hold only what the Host's leaving caused.
        viewer->recorder->clear();
        host->session.leave();
        QTRY_COMPARE_WITH_TIMEOUT(host->session.state(), RoomNodeSession::State::Disconnected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->session.state(), RoomNodeSession::State::Disconnected, kWaitMs);
        // The viewer gets roomClosed, then Disconnected, and nothing else.
        QCOMPARE(viewer->recorder->events, QStringList({"roomClosed", "state:Disconnected"}));
        QCOMPARE(viewer->recorder->logs, QStringList({"房间已关闭", "已离开信令房间"}));
        // The server drops the room once its Host has left.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->roomCodes().isEmpty(), kWaitMs);
        // A closed room is final: the viewer made no second connection.
        QCOMPARE(viewer->proxy.acceptedCount(), 1);
    }
};

} // namespace quor::test

QTEST_GUILESS_MAIN(quor::test::RoomNodeSessionServerTest)
#include "RoomNodeSessionServerTest.moc"
