// The session joined to the parent-selection controller: unit checks of the wiring against a scripted
// server, and a whole tree built against the real server with a small driver standing in for the media
// coordinator (probe samples, path vectors, "upstream connected", "key frame").
#include "signaling/TreeSignaling.h"

#include "ScriptedSignalingServer.h"
#include "server/SignalingServer.h"
#include "signaling/RoomNodeSession.h"
#include "signaling/TreeConnectionController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using State = quor::TreeConnectionController::State;

namespace quor::test {
namespace {

// Upper bound for every QTRY_ wait below; each wait returns as soon as its condition holds, so
// this only limits how long a failing run takes.
constexpr int kWaitMs = 10000;

// Short controller timeouts shared by every controller in these tests, so probing, selection and
// recovery finish well inside kWaitMs; what each of the five values governs is set by
// TreeConnectionController::Timeouts.
const TreeConnectionController::Timeouts kFast{1000, 3000, 3000, 3000, 100};

// The room-joined receipt the scripted server answers a viewer's join with. It assigns node id 4
// and carries a selection whose only candidate is the Host (node 0), which is what moves the wired
// controller into ProbingCandidates.
QJsonObject viewerReceipt() {
    return QJsonDocument::fromJson(
               R"({"type":"room-joined","roomCode":"123456","nodeId":4,"topologyRevision":7,
        "mediaProfile":{"quality":"720p60","videoBitrateKbps":7000},
        "nodes":[{"nodeId":0,"relayReady":true},{"nodeId":4}],
        "selection":{"selectionId":"sel-1","candidates":[{"nodeId":0,"depth":0,"kind":"host"}]}})")
        .object();
}

// Filters everything the scripted server has received by its "type" key, keeping arrival order, so
// a test can count one kind of message whatever else the session sent.
QList<QJsonObject> messagesOfType(const ScriptedSignalingServer& server, const QString& type) {
    QList<QJsonObject> found;
    for (const QJsonObject& m : server.received())
        if (m.value(QStringLiteral("type")).toString() == type)
            found.append(m);
    return found;
}

// Plays the media coordinator for one Viewer: answers each probe with five round-trip samples and the
// candidate's path vector, and reports an upstream link as connected with a key frame at once.
class CoordinatorStandIn : public QObject {
public:
    CoordinatorStandIn(TreeConnectionController& controller, QHash<quint64, double> rttByNode)
        : m_controller(controller)
        , m_rtt(std::move(rttByNode)) {
        // Both answers are posted with a zero-delay timer, so the controller gets them on a later
        // event-loop turn, after its own signal emission has returned.
        connect(&controller, &TreeConnectionController::probeRequested, this,
                [this](qulonglong nodeId, const QString& connectionId) {
                    QTimer::singleShot(0, this,
                                       [this, nodeId, connectionId] { answerProbe(nodeId, connectionId); });
                });
        connect(&controller, &TreeConnectionController::upstreamRequested, this,
                [this](qulonglong, const QString& connectionId) {
                    // Reports connected and then a decoded key frame, the same order the unit test
                    // below uses to bring a controller to Active and a link-ready message.
                    QTimer::singleShot(0, this, [this, connectionId] {
                        m_controller.handleUpstreamConnected(connectionId);
                        m_controller.handleKeyFrameDecoded(connectionId);
                    });
                });
    }

private:
    // Builds the path vector from a root stamped now: the Host (node 0) gets the root alone, and
    // any other candidate gets one hop composed on top. Headroom is set to 100000 kbps, far above
    // the 8000 kbps room bitrate used below. It then sends five round-trip samples from m_rtt, or
    // 50 ms for a node not listed. For Viewer 2 below that is 300 ms to node 0 and 20 ms to node
    // 1.
    void answerProbe(quint64 nodeId, const QString& connectionId) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        PathVector vector = PathVector::makeRoot(now);
        if (nodeId != 0)
            vector = PathVector::compose(vector, nodeId, 10, 0, now);
        vector.uplinkHeadroomKbps = 100000;
        m_controller.handleProbePathVector(nodeId, connectionId, vector);
        for (int i = 0; i < 5; ++i)
            m_controller.handleProbeSample(nodeId, connectionId, m_rtt.value(nodeId, 50));
    }

    TreeConnectionController& m_controller;
    QHash<quint64, double> m_rtt;
};

// Members are built in declaration order: session, controller, coordinator. So the coordinator's
// reference to the controller is valid when it connects, and destruction runs in reverse, removing
// the coordinator first.
struct ViewerNode {
    ViewerNode(QHash<quint64, double> rtt)
        : controller(kFast)
        , coordinator(controller, std::move(rtt)) {
        // A short reconnect delay keeps any session reconnect well inside the test's waits.
        session.setReconnectBaseDelay(5ms);
        // Wired before any join, so the controller learns its own id from the first roomReady.
        connectTreeSignaling(&session, &controller);
    }
    RoomNodeSession session;
    TreeConnectionController controller;
    CoordinatorStandIn coordinator;
};

// Finds the edge with a matching childNodeId in the snapshot's "edges" array. With no match it
// returns an empty object, whose "linkReady" reads false, so the polling checks keep waiting
// instead of failing early.
QJsonObject edgeOf(const QJsonObject& snapshot, quint64 child) {
    for (const QJsonValue& edge : snapshot.value(QStringLiteral("edges")).toArray())
        if (edge.toObject().value(QStringLiteral("childNodeId")).toInteger() == qint64(child))
            return edge.toObject();
    return {};
}

} // namespace

class TreeSignalingTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_settingsDir;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_settingsDir.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
        QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
        // Points native-format user-scope QSettings at the temporary directory for the rest of the
        // run.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    }

    // roomReady tells a wired controller its own id, so it stops probing itself; without wiring it never
    // learns the id.
    void ownIdReachesOnlyAWiredController() {
        RoomNodeSession session;
        TreeConnectionController unwired(kFast);
        // A null on either side wires nothing, so the roomReady below reaches no controller.
        connectTreeSignaling(nullptr, &unwired);
        connectTreeSignaling(&session, nullptr);
        Q_EMIT session.roomReady(QStringLiteral("123456"), 4);
        int probes = 0;
        connect(&unwired, &TreeConnectionController::probeRequested, this, [&probes] { ++probes; });
        // The unwired controller does not know it is node 4, so it probes that candidate: one
        // probe.
        unwired.beginSelection(QStringLiteral("sel-1"), {{4, 1, QStringLiteral("me")}});
        QCOMPARE(probes, 1);

        TreeConnectionController wired(kFast);
        // Wired only now, so the earlier roomReady went unseen; the second emit is the one that
        // delivers id 4.
        connectTreeSignaling(&session, &wired);
        Q_EMIT session.roomReady(QStringLiteral("123456"), 4);
        connect(&wired, &TreeConnectionController::probeRequested, this, [&probes] { ++probes; });
        // The only candidate is itself, so nothing is probed and the count stays 1; with no
        // candidate left the controller ends in Reconnecting.
        wired.beginSelection(QStringLiteral("sel-1"), {{4, 1, QStringLiteral("me")}});
        QCOMPARE(probes, 1);
        QCOMPARE(wired.state(), State::Reconnecting);
    }

    // The controller's choice, failure and readiness become the three tree messages, with their
    // arguments in their own keys; readiness is sent once, on Active with a parent only.
    void treeMessagesReachTheServer() {
        ScriptedSignalingServer server;
        QVERIFY(server.listen());
        RoomNodeSession session;
        TreeConnectionController controller(kFast);
        connectTreeSignaling(&session, &controller);
        QVERIFY(session.joinRoom(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("123456"), false,
                                 QStringLiteral("viewer")));
        // The session's first message is its join, and the receipt is sent only after that
        // arrives.
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), 1, kWaitMs);
        server.send(viewerReceipt());
        QTRY_COMPARE_WITH_TIMEOUT(controller.state(), State::ProbingCandidates, kWaitMs);

        // The controller learned its own id from roomReady: a candidate 4 would be skipped.
        QString probeId;
        // Captures the connection id of the probe the controller issues, which the samples below
        // must carry.
        connect(&controller, &TreeConnectionController::probeRequested, this,
                [&probeId](qulonglong, const QString& id) { probeId = id; });
        // The same selection is started again with the controller's own id 4 listed first. Only
        // the Host is probed, so probeId is the Host's probe.
        controller.beginSelection(QStringLiteral("sel-1"),
                                  {{4, 1, QStringLiteral("me")}, {0, 0, QStringLiteral("Host")}});
        // Five 30 ms samples for the Host lead to select-parent, whose measuredRttMs is therefore
        // 30.
        for (int i = 0; i < 5; ++i)
            controller.handleProbeSample(0, probeId, 30);
        QTRY_COMPARE_WITH_TIMEOUT(messagesOfType(server, QStringLiteral("select-parent")).size(), 1, kWaitMs);
        const QJsonObject select = messagesOfType(server, QStringLiteral("select-parent")).first();
        QCOMPARE(select.value(QStringLiteral("selectionId")).toString(), QStringLiteral("sel-1"));
        QCOMPARE(select.value(QStringLiteral("parentNodeId")).toInteger(), 0);
        QCOMPARE(select.value(QStringLiteral("measuredRttMs")).toDouble(), 30.0);

        // Plays the server's parent-selected for edge "edge-1", from parent 0 to child 4.
        controller.handleParentSelected(0, 4, QStringLiteral("edge-1"));
        controller.handleUpstreamConnected(QStringLiteral("edge-1"));
        controller.handleKeyFrameDecoded(QStringLiteral("edge-1"));
        controller.handleKeyFrameDecoded(QStringLiteral("edge-1")); // key frames keep coming while Active
        // Exactly one link-ready despite two key frames; the count is checked again after reset.
        QTRY_COMPARE_WITH_TIMEOUT(messagesOfType(server, QStringLiteral("link-ready")).size(), 1, kWaitMs);
        const QJsonObject ready = messagesOfType(server, QStringLiteral("link-ready")).first();
        QCOMPARE(ready.value(QStringLiteral("parentNodeId")).toInteger(), 0);
        QCOMPARE(ready.value(QStringLiteral("connectionId")).toString(), QStringLiteral("edge-1"));

        // A failed upstream is reported as link-failed, carrying the parent, the connection id and
        // the reason.
        controller.handleUpstreamFailed(QStringLiteral("edge-1"), QStringLiteral("ice-failed"));
        QTRY_COMPARE_WITH_TIMEOUT(messagesOfType(server, QStringLiteral("link-failed")).size(), 1, kWaitMs);
        const QJsonObject failed = messagesOfType(server, QStringLiteral("link-failed")).first();
        QCOMPARE(failed.value(QStringLiteral("parentNodeId")).toInteger(), 0);
        QCOMPARE(failed.value(QStringLiteral("connectionId")).toString(), QStringLiteral("edge-1"));
        QCOMPARE(failed.value(QStringLiteral("reason")).toString(), QStringLiteral("ice-failed"));

        // Reconnecting and Idle send nothing more.
        controller.reset();
        // Gives any late message time to reach the server before the count is taken.
        QTest::qWait(50);
        QCOMPARE(messagesOfType(server, QStringLiteral("link-ready")).size(), 1);
        session.leave();
    }

    // Host, Viewer 1 under the Host, Viewer 2 under Viewer 1; Viewer 1 leaves and Viewer 2 re-parents.
    void treeFormsAndHeals() {
        SignalingServerOptions options;
        options.plain = true;
        options.reofferSpacingMs = 50;
        // The real server, listening on loopback with port 0 so the system picks a free port;
        // listen fills error if it fails.
        SignalingServer server(options);
        QString error;
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));

        RoomNodeSession host;
        RoomNodeSession::HostSettings settings;
        settings.quality = QStringLiteral("1080p30");
        settings.bitrateKbps = 8000;
        QVERIFY(host.startHost(QStringLiteral("127.0.0.1"), server.serverPort(), settings, false));
        QString code;
        // The Host learns the room code from roomReady, and the viewers join with it.
        connect(&host, &RoomNodeSession::roomReady, this,
                [&code](const QString& roomCode, qulonglong) { code = roomCode; });
        QTRY_VERIFY_WITH_TIMEOUT(!code.isEmpty(), kWaitMs);

        // Viewer 2 finds the Host slow and Viewer 1 quick, so it settles under Viewer 1.
        ViewerNode first({{0, 40}});
        ViewerNode second({{0, 300}, {1, 20}});
        // The room bitrate matches the Host's 8000 kbps setting.
        first.controller.setRoomBitrateKbps(8000);
        second.controller.setRoomBitrateKbps(8000);
        QVERIFY(first.session.joinRoom(QStringLiteral("127.0.0.1"), server.serverPort(), code, false,
                                       QStringLiteral("one")));
        QTRY_COMPARE_WITH_TIMEOUT(first.controller.state(), State::Active, kWaitMs);
        QCOMPARE(first.controller.selectedParent(), std::optional<quint64>(0));
        // The controller reaching Active does not show that the server has recorded the edge, so
        // linkReady is polled in the snapshot separately.
        QTRY_VERIFY_WITH_TIMEOUT(
            edgeOf(server.roomSnapshot(code), 1).value(QStringLiteral("linkReady")).toBool(), kWaitMs);

        QVERIFY(second.session.joinRoom(QStringLiteral("127.0.0.1"), server.serverPort(), code, false,
                                        QStringLiteral("two")));
        QTRY_COMPARE_WITH_TIMEOUT(second.controller.state(), State::Active, kWaitMs);
        // With 20 ms to Viewer 1 against 300 ms to the Host, Viewer 2 picks node 1.
        QCOMPARE(second.controller.selectedParent(), std::optional<quint64>(1));
        QTRY_VERIFY_WITH_TIMEOUT(
            edgeOf(server.roomSnapshot(code), 2).value(QStringLiteral("linkReady")).toBool(), kWaitMs);
        const QJsonObject snapshot = server.roomSnapshot(code);
        QCOMPARE(edgeOf(snapshot, 1).value(QStringLiteral("parentNodeId")).toInteger(), 0);
        QCOMPARE(edgeOf(snapshot, 2).value(QStringLiteral("parentNodeId")).toInteger(), 1);

        // After Viewer 1 leaves, Viewer 2 must select again and is expected to land under the
        // Host, first in the controller and then as a ready edge in the server's snapshot.
        first.session.leave();
        QTRY_COMPARE_WITH_TIMEOUT(second.controller.selectedParent(), std::optional<quint64>(0), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(second.controller.state(), State::Active, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            edgeOf(server.roomSnapshot(code), 2).value(QStringLiteral("linkReady")).toBool(), kWaitMs);
        QCOMPARE(edgeOf(server.roomSnapshot(code), 2).value(QStringLiteral("parentNodeId")).toInteger(), 0);

        // Viewers leave before the Host.
        second.session.leave();
        host.leave();
    }
};

} // namespace quor::test

QTEST_GUILESS_MAIN(quor::test::TreeSignalingTest)
#include "TreeSignalingTest.moc"
