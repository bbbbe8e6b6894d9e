// The signaling server driven by raw protocol 4 clients over real WebSockets on loopback.
#include "ServerTestSupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

using quor::SignalingServerOptions;

namespace {

// The Host is always node 0; buildTree checks this on the room-created reply.
constexpr auto kHost = 0u;

// This yields an empty string when the message has no connectionId.
QString connectionOf(const QJsonObject& message) {
    return message.value(QLatin1String("connectionId")).toString();
}

// A room with the Host, Viewer A under it (link ready, so a relay) and Viewer B under A.
struct Tree {
    std::unique_ptr<SignalingTestClient> host;
    std::unique_ptr<SignalingTestClient> a;
    std::unique_ptr<SignalingTestClient> b;
    QString hostToA;
    QString aToB;
};

} // namespace

class SignalingServerTest : public QObject {
    Q_OBJECT

private:
    // Builds the tree step by step, checking every message on the way; shared by the tests that need it.
    void buildTree(ServerUnderTest& server, Tree& tree);

private Q_SLOTS:
    void selectionFormsATwoLevelTree();
    void relayLeavingReparentsItsChild();
    void hostDropKeepsTheRoomForResume();
    void resumeReplacesAStaleHostConnection();
    void hostLeavingClosesTheRoom();
    void resumeGraceExpiryClosesTheRoom();
    void servesWssWithATestCertificate();
};

// A failing QVERIFY or QCOMPARE returns only from buildTree and leaves the tree partly filled, so
// callers that go on must check QTest::currentTestFailed first.
void SignalingServerTest::buildTree(ServerUnderTest& server, Tree& tree) {
    // This is taken before the room exists, so the first revision must be no lower than it.
    const qint64 beforeMs = QDateTime::currentMSecsSinceEpoch();
    QJsonObject created;
    tree.host = server.host(&created);
    QVERIFY(tree.host);
    // Revisions start from the wall clock, so a restarted server never repeats one a client holds.
    QVERIFY(idOf(created, "topologyRevision") >= quint64(beforeMs));
    const QString code = created.value(QLatin1String("roomCode")).toString();
    // A room code is exactly six decimal digits.
    QCOMPARE(code.size(), 6);
    for (const QChar c : code) {
        QVERIFY(c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    }
    QCOMPARE(idOf(created, "nodeId"), 0u);
    QVERIFY(!created.value(QLatin1String("resumeToken")).toString().isEmpty());
    // A Host has no parent to choose, so it gets no selection.
    QVERIFY(!created.contains(QLatin1String("selection")));
    const QJsonObject profile = created.value(QLatin1String("mediaProfile")).toObject();
    QCOMPARE(profile.value(QLatin1String("quality")).toString(), QStringLiteral("720p30"));
    QCOMPARE(profile.value(QLatin1String("videoBitrateKbps")).toInt(), 4000);
    const QJsonArray hostNodes = created.value(QLatin1String("nodes")).toArray();
    QCOMPARE(hostNodes.size(), 1);
    QCOMPARE(nodeIn(hostNodes, 0).value(QLatin1String("depth")).toInt(-1), 0);
    const quint64 createdRevision = idOf(created, "topologyRevision");
    QCOMPARE(server.server().roomCodes(), QStringList{code});

    // Viewer A joins: it sees itself and the Host, and is offered the Host.
    QJsonObject joinedA;
    // A becomes node 1 because the Host holds 0.
    tree.a = server.viewer(code, QStringLiteral("Alice"), &joinedA);
    QVERIFY(tree.a);
    QCOMPARE(idOf(joinedA, "nodeId"), 1u);
    // Each topology change raises the revision, so the join must carry a higher one than the
    // creation.
    QVERIFY(idOf(joinedA, "topologyRevision") > createdRevision);
    QVERIFY(!joinedA.contains(QLatin1String("resumeToken"))); // the Host's token is the Host's alone
    const QJsonArray nodesA = joinedA.value(QLatin1String("nodes")).toArray();
    QCOMPARE(nodeIn(nodesA, 1).value(QLatin1String("displayName")).toString(), QStringLiteral("Alice"));
    QVERIFY(!nodeIn(nodesA, 0).isEmpty());
    // With no relays yet, the Host is A's only candidate.
    QCOMPARE(candidateIds(joinedA), QList<quint64>{kHost});
    const QJsonObject hostCandidate = joinedA.value(QLatin1String("selection"))
                                          .toObject()
                                          .value(QLatin1String("candidates"))
                                          .toArray()
                                          .at(0)
                                          .toObject();
    QCOMPARE(hostCandidate.value(QLatin1String("kind")).toString(), QStringLiteral("host"));
    QCOMPARE(hostCandidate.value(QLatin1String("depth")).toInt(-1), 0);
    // next matches by type, so this finds the notice whatever else the Host has received first.
    const auto joinedNotice = tree.host->next(QStringLiteral("node-joined"));
    QVERIFY(joinedNotice);
    QCOMPARE(idOf(joinedNotice->value(QLatin1String("node")).toObject(), "nodeId"), 1u);

    // A chooses the Host: the child hears first, with the media profile; the parent hears with the same id.
    tree.a->send(tree.a->selectParent(selectionIdOf(joinedA), kHost, 21.5));
    const auto parentSelected = tree.a->next(QStringLiteral("parent-selected"));
    QVERIFY(parentSelected);
    QCOMPARE(idOf(*parentSelected, "parentNodeId"), 0u);
    QCOMPARE(idOf(*parentSelected, "childNodeId"), 1u);
    QVERIFY(idOf(*parentSelected, "topologyRevision") > idOf(joinedA, "topologyRevision"));
    QCOMPARE(parentSelected->value(QLatin1String("mediaProfile"))
                 .toObject()
                 .value(QLatin1String("videoBitrateKbps"))
                 .toInt(),
             4000);
    tree.hostToA = connectionOf(*parentSelected);
    QVERIFY(!tree.hostToA.isEmpty());
    const auto childSelected = tree.host->next(QStringLiteral("child-selected"));
    QVERIFY(childSelected);
    QCOMPARE(connectionOf(*childSelected), tree.hostToA);
    QCOMPARE(idOf(*childSelected, "childNodeId"), 1u);
    QVERIFY(!childSelected->contains(QLatin1String("mediaProfile")));

    // Media set-up flows along the edge, stamped with the sender by the server.
    tree.host->send(tree.host->peerSignal(1, tree.hostToA, QStringLiteral("media")));
    const auto offer = tree.a->next(QStringLiteral("peer-signal"));
    QVERIFY(offer);
    QCOMPARE(idOf(*offer, "sourceNodeId"), 0u);
    QCOMPARE(offer->value(QLatin1String("payload")).toObject().value(QLatin1String("sdp")).toString(),
             QStringLiteral("v=0"));

    // A's link is ready: at depth 1 it becomes a relay, and everyone hears.
    tree.a->send(tree.a->linkReady(kHost, tree.hostToA));
    const auto relaySnapshot = tree.host->next(QStringLiteral("topology-snapshot"));
    QVERIFY(relaySnapshot);
    const QJsonObject aNode = nodeIn(relaySnapshot->value(QLatin1String("nodes")).toArray(), 1);
    QVERIFY(aNode.value(QLatin1String("relayReady")).toBool());
    QCOMPARE(aNode.value(QLatin1String("depth")).toInt(), 1);
    QCOMPARE(idOf(aNode, "parentNodeId"), 0u);

    // Viewer B joins: offered the Host and the relay A.
    QJsonObject joinedB;
    tree.b = server.viewer(code, QStringLiteral("Bob"), &joinedB);
    QVERIFY(tree.b);
    QCOMPARE(idOf(joinedB, "nodeId"), 2u);
    // Candidates come in this order: the Host first, then relay A.
    QCOMPARE(candidateIds(joinedB), (QList<quint64>{kHost, 1}));
    const QString selectionB = selectionIdOf(joinedB);

    // B probes A and A answers, both inside B's selection.
    tree.b->send(tree.b->peerSignal(1, QStringLiteral("probe-1"), QStringLiteral("probe"), selectionB));
    const auto probe = tree.a->next(QStringLiteral("peer-signal"));
    QVERIFY(probe);
    QCOMPARE(idOf(*probe, "sourceNodeId"), 2u);
    QCOMPARE(probe->value(QLatin1String("selectionId")).toString(), selectionB);
    tree.a->send(tree.a->peerSignal(2, QStringLiteral("probe-1"), QStringLiteral("probe"), selectionB));
    QVERIFY(tree.b->next(QStringLiteral("peer-signal")));

    // B chooses A: child, then parent, then the Host sees the new tree in a snapshot.
    tree.b->send(tree.b->selectParent(selectionB, 1));
    const auto bParent = tree.b->next(QStringLiteral("parent-selected"));
    QVERIFY(bParent);
    QCOMPARE(idOf(*bParent, "parentNodeId"), 1u);
    tree.aToB = connectionOf(*bParent);
    // Each edge gets its own connection id.
    QVERIFY(tree.aToB != tree.hostToA);
    const auto aChild = tree.a->next(QStringLiteral("child-selected"));
    QVERIFY(aChild);
    QCOMPARE(connectionOf(*aChild), tree.aToB);
    const auto hostView = tree.host->next(QStringLiteral("topology-snapshot"));
    QVERIFY(hostView);
    const QJsonObject bNode = nodeIn(hostView->value(QLatin1String("nodes")).toArray(), 2);
    QCOMPARE(idOf(bNode, "parentNodeId"), 1u);
    QCOMPARE(bNode.value(QLatin1String("depth")).toInt(), 2);
    // B's link-ready gets no reply to wait on, so the test waits for the server's log line
    // instead.
    tree.b->send(tree.b->linkReady(1, tree.aToB));

    QTRY_VERIFY_WITH_TIMEOUT(server.logContains(QStringLiteral("node 2 link to node 1 ready")), 5000);
    const QJsonObject snapshot = server.server().roomSnapshot(code);
    const QJsonArray edges = snapshot.value(QLatin1String("edges")).toArray();
    // There are exactly two edges, Host to A and A to B, and both are now ready.
    QCOMPARE(edges.size(), 2);
    for (const QJsonValue& edge : edges) {
        QVERIFY(edge.toObject().value(QLatin1String("linkReady")).toBool());
    }
    // A depth-2 Viewer never relays.
    QVERIFY(!nodeIn(snapshot.value(QLatin1String("nodes")).toArray(), 2)
                 .value(QLatin1String("relayReady"))
                 .toBool());
}

void SignalingServerTest::selectionFormsATwoLevelTree() {
    ServerUnderTest server(ServerUnderTest::plainOptions());
    Tree tree;
    buildTree(server, tree);
}

// Closing A, a relay, orphans B. B hears that A left and is told to choose again, with only the
// Host offered.
void SignalingServerTest::relayLeavingReparentsItsChild() {
    ServerUnderTest server(ServerUnderTest::plainOptions());
    Tree tree;
    buildTree(server, tree);
    // This stops here if the tree was not fully built, since its members may be null.
    if (QTest::currentTestFailed()) {
        return;
    }
    // next takes messages by type, so the order between node-left and reconnect-required is not
    // checked here.
    tree.a->socket().close();
    const auto left = tree.b->next(QStringLiteral("node-left"));
    QVERIFY(left);
    QCOMPARE(idOf(*left, "nodeId"), 1u);
    const auto again = tree.b->next(QStringLiteral("reconnect-required"));
    QVERIFY(again);
    QCOMPARE(again->value(QLatin1String("reason")).toString(), QStringLiteral("parent-left"));
    QCOMPARE(idOf(*again, "previousParentNodeId"), 1u);
    QCOMPARE(candidateIds(*again), QList<quint64>{kHost});
    QVERIFY(tree.host->next(QStringLiteral("node-left")));

    tree.b->send(tree.b->selectParent(selectionIdOf(*again), kHost));
    const auto parent = tree.b->next(QStringLiteral("parent-selected"));
    QVERIFY(parent);
    QCOMPARE(idOf(*parent, "parentNodeId"), 0u);
    const auto child = tree.host->next(QStringLiteral("child-selected"));
    QVERIFY(child);
    QCOMPARE(idOf(*child, "childNodeId"), 2u);

    // Node ids are never reused in a room: the next Viewer is 3, not A's 1.
    QJsonObject joined;
    // C gets 3: ids keep counting even after 1 is freed.
    auto next = server.viewer(tree.host->roomCode, QStringLiteral("C"), &joined);
    QVERIFY(next);
    QCOMPARE(idOf(joined, "nodeId"), 3u);
}

// An abort sends no close frame, so the server treats it as a drop. The room stays with
// hostConnected false until a resume with the right token arrives.
void SignalingServerTest::hostDropKeepsTheRoomForResume() {
    ServerUnderTest server(ServerUnderTest::plainOptions());
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    const QString token = created.value(QLatin1String("resumeToken")).toString();
    auto viewer = server.viewer(code, QStringLiteral("V"));
    QVERIFY(viewer);
    const quint64 revisionBefore = viewer->revision;

    host->socket().abort(); // a lost connection, no close frame
    QVERIFY(server.waitLog(QStringLiteral("host dropped")));
    QCOMPARE(server.server().roomCodes(), QStringList{code});
    QVERIFY(!server.server().roomSnapshot(code).value(QLatin1String("hostConnected")).toBool());

    // A wrong token is refused for good; the room stays.
    auto impostor = server.connect();
    QVERIFY(impostor);
    impostor->send(SignalingTestClient::resumeRoom(code, QStringLiteral("not-the-token")));
    const auto refused = impostor->next(QStringLiteral("error"));
    QVERIFY(refused);
    QCOMPARE(refused->value(QLatin1String("code")).toString(), QStringLiteral("resume-rejected"));
    // After a rejected resume the server closes that connection, yet the real token still works
    // below.
    QVERIFY(impostor->waitClosed());

    auto resumed = server.connect();
    QVERIFY(resumed);
    resumed->send(SignalingTestClient::resumeRoom(code, token));
    const auto receipt = resumed->next(QStringLiteral("room-resumed"));
    QVERIFY(receipt);
    QCOMPARE(receipt->value(QLatin1String("roomCode")).toString(), code);
    QCOMPARE(idOf(*receipt, "nodeId"), 0u);
    // A resume never lowers the revision that a Viewer already holds.
    QVERIFY(idOf(*receipt, "topologyRevision") >= revisionBefore);
    QVERIFY(!nodeIn(receipt->value(QLatin1String("nodes")).toArray(), 1).isEmpty());
    QVERIFY(!receipt->contains(QLatin1String("selection")));
    QVERIFY(server.server().roomSnapshot(code).value(QLatin1String("hostConnected")).toBool());
    // This waits the full 100 ms to show that the drop and the resume never closed the room for
    // the Viewer.
    QVERIFY(viewer->noneWithin(QStringLiteral("room-closed"), 100));
}

// The old Host socket is left open and a resume arrives on a new one. The server must close the
// old socket and keep the room.
void SignalingServerTest::resumeReplacesAStaleHostConnection() {
    ServerUnderTest server(ServerUnderTest::plainOptions());
    QJsonObject created;
    auto stale = server.host(&created);
    QVERIFY(stale);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    auto viewer = server.viewer(code, QStringLiteral("V"));
    QVERIFY(viewer);

    // The Host reconnected before the server noticed the old connection die (a half-open socket).
    auto fresh = server.connect();
    QVERIFY(fresh);
    fresh->send(
        SignalingTestClient::resumeRoom(code, created.value(QLatin1String("resumeToken")).toString()));
    QVERIFY(fresh->next(QStringLiteral("room-resumed")));
    QVERIFY(stale->waitClosed());
    // The old connection's end neither closes the room nor starts the grace period.
    QVERIFY(server.waitLog(QStringLiteral("replacing the host's stale connection")));
    QVERIFY(viewer->noneWithin(QStringLiteral("room-closed"), 100));
    // This is checked after the replacement log line, so the stale socket's end has already been
    // handled by then.
    QVERIFY(!server.logContains(QStringLiteral("host dropped")));
    QVERIFY(server.server().roomSnapshot(code).value(QLatin1String("hostConnected")).toBool());
    // The new connection is the Host: it hears of the next Viewer.
    auto second = server.viewer(code, QStringLiteral("W"));
    QVERIFY(second);
    QVERIFY(fresh->next(QStringLiteral("node-joined")));
}

// A clean close with the normal code ends the room: the Viewer is told and disconnected, and the
// code is freed.
void SignalingServerTest::hostLeavingClosesTheRoom() {
    ServerUnderTest server(ServerUnderTest::plainOptions());
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    auto viewer = server.viewer(code, QStringLiteral("V"));
    QVERIFY(viewer);
    host->socket().close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("leaving room"));
    QVERIFY(viewer->next(QStringLiteral("room-closed")));
    QVERIFY(viewer->waitClosed());
    QTRY_VERIFY_WITH_TIMEOUT(server.server().roomCodes().isEmpty(), 5000);

    // The code is gone: joining it now is refused with a code the client does not wait on.
    auto late = server.connect();
    QVERIFY(late);
    // The code comes from the room that no longer exists; the refusal is followed by the server
    // closing the connection.
    late->send(SignalingTestClient::joinRoom(code));
    const auto error = late->next(QStringLiteral("error"));
    QVERIFY(error);
    QCOMPARE(error->value(QLatin1String("code")).toString(), QStringLiteral("room-not-found"));
    QVERIFY(late->waitClosed());
}

// With a 150 ms grace period, an aborted Host that never resumes makes the room close within
// next's wait.
void SignalingServerTest::resumeGraceExpiryClosesTheRoom() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    options.resumeGraceMs = 150;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    auto viewer = server.viewer(code, QStringLiteral("V"));
    QVERIFY(viewer);
    host->socket().abort();
    QVERIFY(viewer->next(QStringLiteral("room-closed")));
    // This is read at once, after room-closed arrives, so the log line must be written before the
    // close reaches the Viewer.
    QVERIFY(server.logContains(QStringLiteral("host did not resume")));
    QTRY_VERIFY_WITH_TIMEOUT(server.server().roomCodes().isEmpty(), 5000);
}

// A script from the source tree writes a CA, a server certificate and its key into a temporary
// directory. A nonzero exit fails the test before the server starts.
void SignalingServerTest::servesWssWithATestCertificate() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script =
        qEnvironmentVariable("QUOR_TEST_SOURCE_DIR") + QStringLiteral("/tests/fixtures/make-test-ca.sh");
    QCOMPARE(QProcess::execute(script, {dir.path()}), 0);
    SignalingServerOptions options;
    options.certificateFile = dir.filePath(QStringLiteral("server.pem"));
    options.keyFile = dir.filePath(QStringLiteral("server.key"));
    ServerUnderTest server(options);

    // The process-wide default trusts the test CA only while both clients connect. It is restored
    // before any QVERIFY, because a failing check returns early and would leave the default
    // changed for later tests.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    QVERIFY(trusting.addCaCertificates(dir.filePath(QStringLiteral("ca.pem"))));
    QSslConfiguration::setDefaultConfiguration(trusting);
    QJsonObject created;
    auto host = server.host(&created);
    std::unique_ptr<SignalingTestClient> viewer;
    if (host) {
        viewer = server.viewer(created.value(QLatin1String("roomCode")).toString(), QStringLiteral("V"));
    }
    QSslConfiguration::setDefaultConfiguration(original);
    QVERIFY(host);
    QVERIFY(viewer);
    // The Host's connection must have negotiated TLS 1.2 or newer.
    QVERIFY(host->socket().sslConfiguration().sessionProtocol() >= QSsl::TlsV1_2);
    QVERIFY(host->next(QStringLiteral("node-joined")));
}

// This runs the test class under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(SignalingServerTest)
#include "SignalingServerTest.moc"
