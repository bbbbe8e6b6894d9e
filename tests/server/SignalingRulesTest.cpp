// Tree rules of the signaling server: fan-out limits, selection validity, watchdogs and who may signal whom.
#include "ServerTestSupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

using quor::SignalingServerOptions;

namespace {

// The host's node id. Viewers get ids 1, 2, 3 in join order, as these tests' expectations rely on.
constexpr auto kHost = 0u;

QString errorCodeOf(const std::optional<QJsonObject>& message) {
    return message ? message->value(QLatin1String("code")).toString() : QStringLiteral("<none>");
}

// Joins a viewer and hangs it under `parent`, answering its first selection; returns the edge's connection
// id.
QString attach(SignalingTestClient& viewer, const QJsonObject& receipt, quint64 parent, bool ready) {
    // Answers the receipt's selection by naming parent. An empty return means no parent-selected
    // came back.
    viewer.send(viewer.selectParent(selectionIdOf(receipt), parent));
    const auto selected = viewer.next(QStringLiteral("parent-selected"));
    if (!selected) {
        return {};
    }
    const QString connection = selected->value(QLatin1String("connectionId")).toString();
    // With ready false the edge stays pending. The tests expect it to take a slot of the parent's
    // fan-out, but the child does not become a relay.
    if (ready) {
        viewer.send(viewer.linkReady(parent, connection));
    }
    return connection;
}

} // namespace

class SignalingRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fullHostIsNotOfferedAndFreedCapacityIsReoffered();
    void viewerWithChildrenIsOfferedOnlyTheHost();
    void staleOrInvalidChoicesAreRefused();
    void unansweredSelectionIsReoffered();
    void silentLinkIsDroppedAndReoffered();
    void failedLinkIsReofferedNoSoonerThanTheSpacing();
    void peerSignalAuthorisation_data();
    void peerSignalAuthorisation();
};

void SignalingRulesTest::fullHostIsNotOfferedAndFreedCapacityIsReoffered() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    // With a fan-out of one, a single pending child fills the host.
    options.hostFanOut = 1;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    QJsonObject receiptA;
    auto a = server.viewer(code, QStringLiteral("A"), &receiptA);
    QVERIFY(a);
    const QString hostToA = attach(*a, receiptA, kHost, false);
    QVERIFY(!hostToA.isEmpty());

    // The Host is full and A is not relaying yet: B gets a selection with nothing in it.
    QJsonObject receiptB;
    auto b = server.viewer(code, QStringLiteral("B"), &receiptB);
    QVERIFY(b);
    // The selection still carries a candidates field, just an empty one, instead of leaving it
    // out.
    QVERIFY(receiptB.value(QLatin1String("selection")).toObject().contains(QLatin1String("candidates")));
    QCOMPARE(candidateIds(receiptB), QList<quint64>{});

    // A becomes a relay: B, left with nothing, is offered A without waiting for its watchdog.
    a->send(a->linkReady(kHost, hostToA));
    // B is told reason parent-available and offered only node 1, without waiting for a selection
    // timeout.
    const auto offer = b->next(QStringLiteral("reconnect-required"));
    QVERIFY(offer);
    QCOMPARE(offer->value(QLatin1String("reason")).toString(), QStringLiteral("parent-available"));
    QCOMPARE(candidateIds(*offer), QList<quint64>{1});
    const QJsonObject relay = offer->value(QLatin1String("selection"))
                                  .toObject()
                                  .value(QLatin1String("candidates"))
                                  .toArray()
                                  .at(0)
                                  .toObject();
    // The offered candidate describes A: kind relay, depth 1 below the host, and A's display name.
    QCOMPARE(relay.value(QLatin1String("kind")).toString(), QStringLiteral("relay"));
    QCOMPARE(relay.value(QLatin1String("depth")).toInt(), 1);
    QCOMPARE(relay.value(QLatin1String("displayName")).toString(), QStringLiteral("A"));
}

void SignalingRulesTest::viewerWithChildrenIsOfferedOnlyTheHost() {
    ServerUnderTest server(ServerUnderTest::plainOptions());
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    QJsonObject receiptA, receiptD, receiptB;
    auto a = server.viewer(code, QStringLiteral("A"), &receiptA);
    auto d = server.viewer(code, QStringLiteral("D"), &receiptD);
    QVERIFY(a && d);
    const QString hostToA = attach(*a, receiptA, kHost, true);
    QVERIFY(!attach(*d, receiptD, kHost, true).isEmpty());
    // Waits for the log of D's (node 2) ready link, so B's join sees both relays: candidates 0, 1
    // and 2.
    QTRY_VERIFY_WITH_TIMEOUT(server.logContains(QStringLiteral("node 2 link to node 0 ready")), 5000);
    auto b = server.viewer(code, QStringLiteral("B"), &receiptB);
    QVERIFY(b);
    QCOMPARE(candidateIds(receiptB), (QList<quint64>{kHost, 1, 2}));
    // B hangs under A (node 1), which gives A a child.
    QVERIFY(!attach(*b, receiptB, 1, true).isEmpty());

    // A's own link fails: it keeps its child B, so only the Host may take it (never D, never itself).
    a->send(a->linkFailed(kHost, hostToA, QStringLiteral("ice-failed")));
    const auto again = a->next(QStringLiteral("reconnect-required"));
    QVERIFY(again);
    QCOMPARE(again->value(QLatin1String("reason")).toString(), QStringLiteral("link-failed"));
    // Only node 0 is offered: D is a ready relay but is left out, and so is A itself.
    QCOMPARE(candidateIds(*again), QList<quint64>{kHost});
}

void SignalingRulesTest::staleOrInvalidChoicesAreRefused() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    // A fan-out of one, so that attaching A later fills the host.
    options.hostFanOut = 1;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    QJsonObject receiptA, receiptB;
    auto a = server.viewer(code, QStringLiteral("A"), &receiptA);
    auto b = server.viewer(code, QStringLiteral("B"), &receiptB);
    QVERIFY(a && b);
    // A has not attached yet, so B is offered only the host.
    QCOMPARE(candidateIds(receiptB), QList<quint64>{kHost});

    // A node outside the selection: refused, and a fresh selection follows.
    b->send(b->selectParent(selectionIdOf(receiptB), 1));
    QCOMPARE(errorCodeOf(b->next(QStringLiteral("error"))), QStringLiteral("candidate-unavailable"));
    const auto fresh = b->next(QStringLiteral("reconnect-required"));
    QVERIFY(fresh);
    QCOMPARE(fresh->value(QLatin1String("reason")).toString(), QStringLiteral("candidate-unavailable"));

    // The Host fills up after the offer: the choice is refused when it is made.
    QVERIFY(!attach(*a, receiptA, kHost, false).isEmpty());
    // The fresh round offered the host, but A took the host's only slot before B answered.
    b->send(b->selectParent(selectionIdOf(*fresh), kHost));
    QCOMPARE(errorCodeOf(b->next(QStringLiteral("error"))), QStringLiteral("candidate-unavailable"));
    const auto third = b->next(QStringLiteral("reconnect-required"));
    QVERIFY(third);
    // The third round is empty: the host is full and A is not relaying.
    QCOMPARE(candidateIds(*third), QList<quint64>{});

    // An answer to a replaced round only gets the error: B is already busy with the newer round.
    b->send(b->selectParent(selectionIdOf(receiptB), kHost));
    QCOMPARE(errorCodeOf(b->next(QStringLiteral("error"))), QStringLiteral("candidate-unavailable"));
    // Waits 200 ms to confirm that the stale answer starts no further round.
    QVERIFY(b->noneWithin(QStringLiteral("reconnect-required"), 200));

    // A message stamped for another room is stale.
    QJsonObject wrongRoom = a->linkReady(kHost, QStringLiteral("x"));
    // "999999" differs from the room's real code, which is all that makes this otherwise valid
    // link-ready stale.
    wrongRoom.insert(QLatin1String("roomCode"), QStringLiteral("999999"));
    a->send(wrongRoom);
    QCOMPARE(errorCodeOf(a->next(QStringLiteral("error"))), QStringLiteral("topology-stale"));
}

void SignalingRulesTest::unansweredSelectionIsReoffered() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    // A viewer that leaves its selection unanswered for 150 ms is sent a new round.
    options.selectionWatchdogMs = 150;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    QJsonObject receipt;
    auto viewer =
        server.viewer(created.value(QLatin1String("roomCode")).toString(), QStringLiteral("V"), &receipt);
    QVERIFY(viewer);
    // The viewer never answers the receipt's selection, so the watchdog fires.
    const auto again = viewer->next(QStringLiteral("reconnect-required"));
    QVERIFY(again);
    QCOMPARE(again->value(QLatin1String("reason")).toString(), QStringLiteral("selection-timeout"));
    QVERIFY(selectionIdOf(*again) != selectionIdOf(receipt));
    QCOMPARE(candidateIds(*again), QList<quint64>{kHost});
    // It keeps coming while the client stays silent, each round with a new id.
    const auto third = viewer->next(QStringLiteral("reconnect-required"));
    QVERIFY(third);
    QVERIFY(selectionIdOf(*third) != selectionIdOf(*again));
    // Answering the newest round is accepted.
    viewer->send(viewer->selectParent(selectionIdOf(*third), kHost));
    QVERIFY(viewer->next(QStringLiteral("parent-selected")));
}

void SignalingRulesTest::silentLinkIsDroppedAndReoffered() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    // An edge that sends no link-ready within 150 ms is dropped.
    options.linkWatchdogMs = 150;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    QJsonObject receipt;
    auto viewer = server.viewer(code, QStringLiteral("V"), &receipt);
    QVERIFY(viewer);
    // ready is false, so link-ready is never sent for this edge.
    QVERIFY(!attach(*viewer, receipt, kHost, false).isEmpty());
    // The host hears of its new child before the watchdog drops the edge.
    QVERIFY(host->next(QStringLiteral("child-selected")));

    const auto again = viewer->next(QStringLiteral("reconnect-required"));
    QVERIFY(again);
    QCOMPARE(again->value(QLatin1String("reason")).toString(), QStringLiteral("link-timeout"));
    // previousParentNodeId names the host, which the dropped edge hung from.
    QCOMPARE(idOf(*again, "previousParentNodeId"), 0u);
    QCOMPARE(candidateIds(*again), QList<quint64>{kHost});
    // The Host learns that the edge is gone.
    const auto snapshot = host->next(QStringLiteral("topology-snapshot"));
    QVERIFY(snapshot);
    // In the host's snapshot, node 1 no longer has a parent.
    QVERIFY(!nodeIn(snapshot->value(QLatin1String("nodes")).toArray(), 1)
                 .contains(QLatin1String("parentNodeId")));
    // The server's own view of the room has no edges left.
    QVERIFY(server.server().roomSnapshot(code).value(QLatin1String("edges")).toArray().isEmpty());
}

void SignalingRulesTest::failedLinkIsReofferedNoSoonerThanTheSpacing() {
    SignalingServerOptions options = ServerUnderTest::plainOptions();
    // After a failure, the next round must wait until 400 ms after the previous offer, even if the
    // failure is reported a few milliseconds in.
    options.reofferSpacingMs = 400;
    ServerUnderTest server(options);
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    QJsonObject receipt;
    auto viewer =
        server.viewer(created.value(QLatin1String("roomCode")).toString(), QStringLiteral("V"), &receipt);
    QVERIFY(viewer);
    QElapsedTimer sinceOffer;
    sinceOffer.start();
    const QString connection = attach(*viewer, receipt, kHost, false);
    QVERIFY(!connection.isEmpty());
    viewer->send(viewer->linkFailed(kHost, connection, QStringLiteral("ice-failed")));
    const auto again = viewer->next(QStringLiteral("reconnect-required"));
    QVERIFY(again);
    // A small allowance for the time the first selection spent on the wire before the clock started.
    QVERIFY2(sinceOffer.elapsed() >= 400 - 20, qPrintable(QString::number(sinceOffer.elapsed())));
    QCOMPARE(candidateIds(*again), QList<quint64>{kHost});
    // A failure report for a link the room no longer has is stale.
    viewer->send(viewer->linkFailed(kHost, connection, QStringLiteral("ice-failed")));
    QCOMPARE(errorCodeOf(viewer->next(QStringLiteral("error"))), QStringLiteral("topology-stale"));
}

void SignalingRulesTest::peerSignalAuthorisation_data() {
    // Nodes: Host 0; A (1) under the Host, relaying; B (2) and C (3) joined, each offered {0, 1}.
    QTest::addColumn<int>("sender");
    QTest::addColumn<int>("target");
    QTest::addColumn<QString>("purpose");
    // true sends A's real edge connection id; false sends "other-connection".
    QTest::addColumn<bool>("edgeConnection");
    QTest::addColumn<bool>("delivered");
    // A (node 1) is in B's selection, so B may probe it.
    QTest::newRow("viewer probes a candidate") << 2 << 1 << "probe" << false << true;
    QTest::newRow("candidate answers the prober") << 1 << 2 << "probe" << false << true;
    // The host is in C's selection, so it may answer C.
    QTest::newRow("host answers the prober") << 0 << 3 << "probe" << false << true;
    // B and C are not in each other's selections.
    QTest::newRow("probe outside every selection") << 2 << 3 << "probe" << false << false;
    // Media is only allowed between the two ends of an edge, here A and the host, on that edge's
    // id.
    QTest::newRow("media along the edge") << 1 << 0 << "media" << true << true;
    QTest::newRow("media along the edge, downwards") << 0 << 1 << "media" << true << true;
    QTest::newRow("media with another connection id") << 1 << 0 << "media" << false << false;
    // B has no edge to the host, so quoting A's edge id does not help.
    QTest::newRow("media without an edge") << 2 << 0 << "media" << true << false;
    // 99 is not a node in the room.
    QTest::newRow("unknown target") << 2 << 99 << "probe" << false << false;
    QTest::newRow("to itself") << 2 << 2 << "probe" << false << false;
}

void SignalingRulesTest::peerSignalAuthorisation() {
    QFETCH(int, sender);
    QFETCH(int, target);
    QFETCH(QString, purpose);
    QFETCH(bool, edgeConnection);
    QFETCH(bool, delivered);

    // A fresh server per row, so every row starts from the same tree.
    ServerUnderTest server(ServerUnderTest::plainOptions());
    QJsonObject created;
    auto host = server.host(&created);
    QVERIFY(host);
    const QString code = created.value(QLatin1String("roomCode")).toString();
    QJsonObject receiptA, receiptB, receiptC;
    auto a = server.viewer(code, QStringLiteral("A"), &receiptA);
    QVERIFY(a);
    const QString edge = attach(*a, receiptA, kHost, true);
    QVERIFY(!edge.isEmpty());
    // Waits for A's ready link to be logged, so that B and C both see A as a relay.
    QTRY_VERIFY_WITH_TIMEOUT(server.logContains(QStringLiteral("node 1 link to node 0 ready")), 5000);
    auto b = server.viewer(code, QStringLiteral("B"), &receiptB);
    auto c = server.viewer(code, QStringLiteral("C"), &receiptC);
    QVERIFY(b && c);
    QCOMPARE(candidateIds(receiptC), (QList<quint64>{kHost, 1}));

    // Array positions match node ids 0 to 3, so the sender and target columns pick clients
    // directly. Rows with target 99 are never delivered, so that target is never used as an index.
    SignalingTestClient* clients[] = {host.get(), a.get(), b.get(), c.get()};
    SignalingTestClient& from = *clients[sender];
    // Every row quotes B's selection id, whoever the sender is.
    from.send(from.peerSignal(quint64(target), edgeConnection ? edge : QStringLiteral("other-connection"),
                              purpose, selectionIdOf(receiptB)));
    if (delivered) {
        const auto forwarded = clients[target]->next(QStringLiteral("peer-signal"));
        QVERIFY(forwarded);
        QCOMPARE(idOf(*forwarded, "sourceNodeId"), quint64(sender));
        QCOMPARE(forwarded->value(QLatin1String("purpose")).toString(), purpose);
    } else {
        QCOMPARE(errorCodeOf(from.next(QStringLiteral("error"))), QStringLiteral("signal-not-authorized"));
        // No client, the sender included, may have received a peer-signal.
        for (SignalingTestClient* other : clients) {
            QVERIFY(other->noneWithin(QStringLiteral("peer-signal"), 0));
        }
        QVERIFY(server.logContains(QStringLiteral("signal-not-authorized")));
    }
}

QTEST_GUILESS_MAIN(SignalingRulesTest)
#include "SignalingRulesTest.moc"
