/*
 * Unit tests for TreeConnectionController. The tests call its handle* methods directly and read
 * its output through Recorder, which flattens every signal into one ordered list of "name:args"
 * texts. A round runs from beginSelection through probeRequested for each candidate, a path vector
 * and RTT samples per probe, probeReleased and parentChosen, then handleParentSelected,
 * upstreamRequested, handleUpstreamConnected and handleKeyFrameDecoded. The tests check that
 * order, the states as the integers 0 to 6, and the log and status texts word for word. The timer
 * paths run on the short kFast timeouts and are awaited with QTRY macros. Each test builds its own
 * controller and recorder.
 */
#include "signaling/TreeConnectionController.h"

#include <QDateTime>
#include <QTest>

using quor::ParentCandidate;
using quor::PathVector;
using State = quor::TreeConnectionController::State;

namespace {

// Short timeouts so the timer paths run in milliseconds; their order is what the defaults have.
const quor::TreeConnectionController::Timeouts kFast{80, 400, 200, 150, 60};

// Every signal of the controller in the order emitted, as "name:args"; log lines as "log:text".
struct Recorder : QObject {
    // Each connection has the recorder as its context, so the lambdas stop when the recorder is
    // destroyed.
    explicit Recorder(quor::TreeConnectionController& c) {
        using C = quor::TreeConnectionController;
        connect(&c, &C::stateChanged, this, [this](State s) { add(QStringLiteral("state:%1").arg(int(s))); });
        connect(&c, &C::statusMessageChanged, this,
                [this](const QString& m) { add(QStringLiteral("status:") + m); });
        connect(&c, &C::probeRequested, this, [this](qulonglong id, const QString& cid) {
            add(QStringLiteral("probeRequested:%1").arg(id));
            // Maps the node id to its probe connection id, so that answerProbe can reply on the
            // right probe; a later probe for the same node overwrites the earlier entry.
            probes[id] = cid;
        });
        connect(&c, &C::probeReleased, this,
                [this](qulonglong id, const QString&) { add(QStringLiteral("probeReleased:%1").arg(id)); });
        connect(&c, &C::parentChosen, this, [this](const QString& sel, qulonglong id, double rtt) {
            // The RTT is formatted by the default double arg, so 80.0 appears as "80".
            add(QStringLiteral("parentChosen:%1,%2,%3").arg(sel).arg(id).arg(rtt));
        });
        connect(&c, &C::upstreamRequested, this, [this](qulonglong id, const QString& cid) {
            add(QStringLiteral("upstreamRequested:%1,%2").arg(id).arg(cid));
        });
        connect(&c, &C::upstreamReleased, this,
                [this](const QString& cid) { add(QStringLiteral("upstreamReleased:") + cid); });
        connect(&c, &C::linkFailureReported, this,
                [this](const QString& cid, qulonglong id, const QString& reason) {
                    add(QStringLiteral("linkFailure:%1,%2,%3").arg(cid).arg(id).arg(reason));
                });
        connect(&c, &C::reselectionRequested, this,
                [this](const QString& r) { add(QStringLiteral("reselection:") + r); });
        connect(&c, &C::selectionFailed, this,
                [this](const QString& s) { add(QStringLiteral("selectionFailed:") + s); });
        connect(&c, &C::logMessage, this, [this](const QString& m) { add(QStringLiteral("log:") + m); });
    }
    void add(const QString& e) { events.append(e); }
    // The events without log lines.
    QStringList signalsOnly() const {
        QStringList out;
        for (const QString& e : events)
            if (!e.startsWith(QLatin1String("log:")))
                out.append(e);
        return out;
    }
    QStringList logs() const {
        // Strips the four-character "log:" prefix, so the results compare directly with the
        // controller's texts.
        QStringList out;
        for (const QString& e : events)
            if (e.startsWith(QLatin1String("log:")))
                out.append(e.mid(4));
        return out;
    }
    int count(const QString& prefix) const {
        // Prefix match, so "reselection:" counts every reselection whatever its reason.
        return int(std::count_if(events.begin(), events.end(),
                                 [&](const QString& e) { return e.startsWith(prefix); }));
    }
    QStringList events;
    QHash<qulonglong, QString> probes;
};

ParentCandidate host() {
    // The Host candidate is node 0 at depth 0; relays below sit at depth 1, the pairing the fuzz
    // checks also demand of candidates.
    return {0, 0, QStringLiteral("Host")};
}
ParentCandidate relay(quint64 id) {
    return {id, 1, QStringLiteral("Viewer %1").arg(id)};
}

PathVector vectorFor(quint64 id, int depth) {
    // Starts from a root vector stamped now, then overwrites the id and depth; the very large
    // headroom keeps bandwidth from restricting the candidate.
    PathVector v = PathVector::makeRoot(QDateTime::currentMSecsSinceEpoch());
    v.nodeId = id;
    v.depth = depth;
    v.uplinkHeadroomKbps = 1e6;
    return v;
}

void answerProbe(quor::TreeConnectionController& c, Recorder& r, quint64 id, int depth, double rtt,
                 int samples = 5) {
    // A node that was never probed yields an empty connection id.
    const QString cid = r.probes.value(id);
    c.handleProbePathVector(id, cid, vectorFor(id, depth));
    // The default of five samples is what completes a probe; a sixth is treated as stale.
    for (int i = 0; i < samples; ++i)
        c.handleProbeSample(id, cid, rtt);
}

// Drives a controller with node id 9 through a round with the Host alone up to the confirmation.
void chooseHost(quor::TreeConnectionController& c, Recorder& r) {
    c.setSelfNodeId(9);
    c.beginSelection(QStringLiteral("sel-1"), {host()});
    answerProbe(c, r, 0, 0, 40);
    // Afterwards the controller has emitted upstreamRequested for "up-1" and is waiting for
    // handleUpstreamConnected.
    c.handleParentSelected(0, 9, QStringLiteral("up-1"));
}

} // namespace

class TestTreeConnectionController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void happyPathToActive() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.setSelfNodeId(9);
        c.setRoomBitrateKbps(8000);
        // The candidate with the controller's own id 9 is never probed; probes are requested for 0
        // before 5, although relay 5 comes first in the list.
        c.beginSelection(QStringLiteral("sel-1"), {relay(5), host(), {9, 1, QStringLiteral("me")}});
        QCOMPARE(
            r.signalsOnly(),
            (QStringList{QStringLiteral("state:1"), QStringLiteral("status:链路发生变化，正在重新建立连接"),
                         QStringLiteral("probeRequested:0"), QStringLiteral("probeRequested:5")}));
        QCOMPARE(c.selectionId(), QStringLiteral("sel-1"));
        r.events.clear();
        answerProbe(c, r, 5, 1, 120);
        // No probe is released until the last one finishes; then both are released and node 0 wins
        // with 80 ms against 120 ms.
        answerProbe(c, r, 0, 0, 80);
        QCOMPARE(r.signalsOnly(),
                 (QStringList{QStringLiteral("probeReleased:0"), QStringLiteral("probeReleased:5"),
                              QStringLiteral("state:2"), QStringLiteral("parentChosen:sel-1,0,80")}));
        QVERIFY(r.logs().contains(QStringLiteral("选择父节点 0，中位 RTT 80.0 ms，端到端得分 0.9997")));
        QVERIFY(r.logs().contains(QStringLiteral("候选父节点 5 探测成功：中位 RTT 120.0 ms（5 个样本）")));
        r.events.clear();
        c.handleParentSelected(0, 9, QStringLiteral("up-1"));
        c.handleKeyFrameDecoded(QStringLiteral("up-1")); // still negotiating: ignored silently
        c.handleUpstreamConnected(QStringLiteral("up-1"));
        c.handleKeyFrameDecoded(QStringLiteral("up-1"));
        // Active is state 5, and entering it clears the status text.
        QCOMPARE(r.events, (QStringList{QStringLiteral("state:3"), QStringLiteral("upstreamRequested:0,up-1"),
                                        QStringLiteral("state:4"), QStringLiteral("state:5"),
                                        QStringLiteral("status:")}));
        QCOMPARE(c.selectedParent(), std::optional<quint64>(0));
        QCOMPARE(c.upstreamConnectionId(), QStringLiteral("up-1"));
    }

    void newSelectionWhileActiveReleasesUpstreamFirst() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        chooseHost(c, r);
        c.handleUpstreamConnected(QStringLiteral("up-1"));
        c.handleKeyFrameDecoded(QStringLiteral("up-1"));
        r.events.clear();
        // A new round while Active releases the upstream before leaving the state and forgets the
        // selected parent.
        c.beginSelection(QStringLiteral("sel-2"), {host()});
        QCOMPARE(r.signalsOnly().mid(0, 3),
                 (QStringList{QStringLiteral("upstreamReleased:up-1"), QStringLiteral("state:1"),
                              QStringLiteral("status:链路发生变化，正在重新建立连接")}));
        QVERIFY(!c.selectedParent().has_value());
    }

    void onlySelfOffered() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.setSelfNodeId(9);
        c.beginSelection(QStringLiteral("sel-1"), {{9, 1, QStringLiteral("me")}});
        // With only itself on offer, the round fails synchronously inside beginSelection, and the
        // reselection follows later on a timer.
        QCOMPARE(r.events, (QStringList{QStringLiteral("state:1"),
                                        QStringLiteral("status:链路发生变化，正在重新建立连接"),
                                        QStringLiteral("state:6"), QStringLiteral("selectionFailed:sel-1")}));
        QTRY_COMPARE(r.count(QStringLiteral("reselection:no-candidate")), 1);
    }

    void unknownSelfIsProbed() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        // Without setSelfNodeId, node 9 is not known to be self, so it is probed like any other
        // candidate.
        c.beginSelection(QStringLiteral("sel-1"), {{9, 1, QStringLiteral("me")}});
        QCOMPARE(r.count(QStringLiteral("probeRequested:9")), 1);
    }

    void emptyCandidatesAndMissingId() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.beginSelection(QString(), {host()});
        // A round without an id produces only a log line: no state change and no status.
        QCOMPARE(r.events, QStringList{QStringLiteral("log:忽略缺少 selectionId 的父节点候选集合")});
        r.events.clear();
        c.beginSelection(QStringLiteral("sel-1"), {});
        // An empty candidate list logs first, then goes to state 6 before setting the status, the
        // reverse of the order in the previous test.
        QCOMPARE(r.events, (QStringList{QStringLiteral("log:选择轮 sel-1 没有可用父节点候选"),
                                        QStringLiteral("state:6"),
                                        QStringLiteral("status:链路发生变化，正在重新建立连接"),
                                        QStringLiteral("selectionFailed:sel-1")}));
    }

    void sixthSampleIsStale() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.beginSelection(QStringLiteral("sel-1"), {host(), relay(5)});
        const QString cid = r.probes.value(0);
        for (int i = 0; i < 5; ++i)
            c.handleProbeSample(0, cid, 10 + i);
        QCOMPARE(c.state(), State::ProbingCandidates); // node 5 still runs
        c.handleProbeSample(0, cid, 99);
        QCOMPARE(r.logs().last(), QStringLiteral("丢弃过期 probe 采样：节点 0（%1）").arg(cid));
        c.handleProbeSample(0, cid, -3); // negative: dropped without a word
        // Node 0's connection id paired with node 5 does not match node 5's probe, so the sample
        // is logged as stale under node 5.
        c.handleProbeSample(5, cid, 10); // connection of another node
        QCOMPARE(r.logs().last(), QStringLiteral("丢弃过期 probe 采样：节点 5（%1）").arg(cid));
    }

    void probeTimeoutWithAndWithoutSamples() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.beginSelection(QStringLiteral("sel-1"), {host(), relay(5)});
        // Only two samples, 30 and 50, arrive; when the probe times out, they still count, and
        // their median is 40.
        c.handleProbeSample(0, r.probes.value(0), 30);
        c.handleProbeSample(0, r.probes.value(0), 50);
        QTRY_COMPARE_WITH_TIMEOUT(c.state(), State::SelectingParent, 2000);
        QVERIFY(r.logs().contains(QStringLiteral("候选父节点 0 探测成功：中位 RTT 40.0 ms（2 个样本）")));
        QVERIFY(r.logs().contains(QStringLiteral("候选父节点 5 探测失败：probe-timeout")));
        // The failed probe was released when it failed and is not released again.
        QCOMPARE(r.count(QStringLiteral("probeReleased:5")), 1);
        QCOMPARE(r.count(QStringLiteral("parentChosen:sel-1,0,40")), 1);
    }

    // The round timer ends a round whose probe still runs: three samples are not a result.
    void roundTimeoutCountsUnfinishedProbeAsFailed() {
        // Only the first two timeouts differ from kFast.
        quor::TreeConnectionController c({5000, 100, 200, 150, 60});
        Recorder r(c);
        c.beginSelection(QStringLiteral("sel-1"), {host(), relay(5)});
        answerProbe(c, r, 0, 0, 30);
        // Node 5 gets three samples, two short of a finished probe, so the round stays in probing
        // until its timer ends it.
        answerProbe(c, r, 5, 1, 20, 3);
        QCOMPARE(c.state(), State::ProbingCandidates);
        QTRY_COMPARE_WITH_TIMEOUT(c.state(), State::SelectingParent, 2000);
        QVERIFY(r.logs().contains(QStringLiteral("父节点探测整轮超时，使用已完成的候选结果")));
        QCOMPARE(r.logs().filter(QStringLiteral("候选父节点 5：")).size(), 1);
        QVERIFY(r.logs()
                    .filter(QStringLiteral("候选父节点 5："))
                    .first()
                    .endsWith(QStringLiteral("过滤：probe-failed")));
        QCOMPARE(r.count(QStringLiteral("parentChosen:sel-1,0,30")), 1);
    }

    void vectorOfWrongDepthRefused() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.setRoomBitrateKbps(8000);
        c.beginSelection(QStringLiteral("sel-1"), {relay(5)});
        const QString cid = r.probes.value(5);
        // A relay vector claiming depth 0 and a vector naming node 6 on node 5's probe are both
        // rejected with the same log line.
        c.handleProbePathVector(5, cid, vectorFor(5, 0));
        QCOMPARE(r.logs().last(), QStringLiteral("丢弃候选父节点 5 的无效路径向量"));
        c.handleProbePathVector(5, cid, vectorFor(6, 1));
        QCOMPARE(r.logs().last(), QStringLiteral("丢弃候选父节点 5 的无效路径向量"));
        for (int i = 0; i < 5; ++i)
            c.handleProbeSample(5, cid, 20);
        // Without a valid vector the relay is stale, so the choice is best effort.
        const QStringList choice =
            r.logs().filter(QStringLiteral("选择父节点 5，中位 RTT 20.0 ms，端到端得分 "));
        QCOMPARE(choice.size(), 1);
        QVERIFY(choice.first().endsWith(QStringLiteral("（所有候选均受限，使用尽力选择）")));
    }

    void everyProbeFailed() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.beginSelection(QStringLiteral("sel-1"), {host()});
        // The only probe fails synchronously, so the round moves to Reconnecting at once, and the
        // reselection arrives later on a timer.
        c.handleProbeFailed(0, r.probes.value(0), QStringLiteral("probe-create-failed"));
        QCOMPARE(c.state(), State::Reconnecting);
        QVERIFY(r.logs().contains(QStringLiteral("选择轮 sel-1 全部候选探测失败")));
        QTRY_COMPARE(r.count(QStringLiteral("reselection:probe-failed")), 1);
        // The failed round's id is kept.
        QCOMPARE(c.selectionId(), QStringLiteral("sel-1"));
    }

    // The coordinator reports a probe it cannot create before probeRequested returns; the round must
    // still probe the later candidates.
    void synchronousProbeFailureWaitsForLaterProbes() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        // The lambda runs inside beginSelection's emission, because the connection is direct on
        // the same thread.
        connect(&c, &quor::TreeConnectionController::probeRequested, &c,
                [&c](qulonglong id, const QString& cid) {
                    if (id == 0)
                        c.handleProbeFailed(id, cid, QStringLiteral("probe-create-failed"));
                });
        c.beginSelection(QStringLiteral("sel-1"), {host(), relay(5)});
        QCOMPARE(c.state(), State::ProbingCandidates);
        QCOMPARE(r.count(QStringLiteral("probeRequested:5")), 1);
        answerProbe(c, r, 5, 1, 30);
        QCOMPARE(c.state(), State::SelectingParent);
        QCOMPARE(r.count(QStringLiteral("parentChosen:sel-1,5,30")), 1);

        // When every candidate fails synchronously, the round fails once all probes exist.
        r.events.clear();
        // The first lambda is still connected, so in "sel-2" node 0 fails as well as node 5.
        connect(&c, &quor::TreeConnectionController::probeRequested, &c,
                [&c](qulonglong id, const QString& cid) {
                    if (id == 5)
                        c.handleProbeFailed(id, cid, QStringLiteral("probe-create-failed"));
                });
        c.beginSelection(QStringLiteral("sel-2"), {host(), relay(5)});
        QCOMPARE(c.state(), State::Reconnecting);
        // Both probes are still requested, although the first failed before the second was asked
        // for.
        QCOMPARE(r.count(QStringLiteral("probeRequested:")), 2);
        QCOMPARE(r.count(QStringLiteral("selectionFailed:sel-2")), 1);
    }

    void confirmationsForOthersIgnored() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        c.setSelfNodeId(9);
        c.beginSelection(QStringLiteral("sel-1"), {host()});
        answerProbe(c, r, 0, 0, 40);
        r.events.clear();
        c.handleParentSelected(0, 8, QStringLiteral("up-x"));
        c.handleParentSelected(5, 9, QStringLiteral("up-y"));
        // An empty connection id is refused with the wrong-state log line rather than with a log
        // of its own.
        c.handleParentSelected(0, 9, QString());
        QCOMPARE(r.events,
                 (QStringList{QStringLiteral("log:丢弃指向其他节点 8 的 parent-selected"),
                              QStringLiteral("log:丢弃过期 parent-selected：父节点 5 与本轮选择不一致"),
                              QStringLiteral("log:当前状态不接受 parent-selected，已忽略")}));
        // No matching confirmation: the negotiation timer rebuilds without a link failure.
        QTRY_COMPARE_WITH_TIMEOUT(c.state(), State::Reconnecting, 2000);
        // The negotiation timeout reports no link failure.
        QCOMPARE(r.count(QStringLiteral("linkFailure")), 0);
        QVERIFY(r.logs().contains(QStringLiteral("链路需要重建：media-negotiation-timeout")));
    }

    void keyFrameTimeoutReportsBeforeRebuild() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        chooseHost(c, r);
        // The upstream connects, but no key frame follows, so the key-frame timer fires.
        c.handleUpstreamConnected(QStringLiteral("up-1"));
        r.events.clear();
        QTRY_COMPARE_WITH_TIMEOUT(c.state(), State::Reconnecting, 2000);
        // The status still shows the relink notice from the round, so it does not change again.
        QCOMPARE(r.events.mid(0, 4),
                 (QStringList{QStringLiteral("linkFailure:up-1,0,keyframe-timeout"),
                              QStringLiteral("upstreamReleased:up-1"), QStringLiteral("state:6"),
                              QStringLiteral("log:链路需要重建：keyframe-timeout")}));
        QTRY_COMPARE(r.count(QStringLiteral("reselection:keyframe-timeout")), 1);
    }

    void upstreamFailureForOtherConnectionIgnored() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        chooseHost(c, r);
        r.events.clear();
        // Events for a connection id other than "up-1" are only logged, and the state does not
        // change.
        c.handleUpstreamFailed(QStringLiteral("other"), QStringLiteral("x"));
        c.handleUpstreamConnected(QStringLiteral("other"));
        QCOMPARE(r.events, (QStringList{QStringLiteral("log:丢弃过期上行失败事件：other"),
                                        QStringLiteral("log:丢弃过期上行连接事件：other")}));
        // A failure on the current connection reports a link failure and starts the rebuild
        // synchronously.
        c.handleUpstreamFailed(QStringLiteral("up-1"), QStringLiteral("ice-failed"));
        QCOMPARE(r.count(QStringLiteral("linkFailure:up-1,0,ice-failed")), 1);
        QCOMPARE(c.state(), State::Reconnecting);
    }

    void twoRebuildsGiveOneReselection() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        // An empty reason is logged as reconnect-required.
        c.handleReconnectRequired(QString());
        QCOMPARE(c.state(), State::Reconnecting);
        QVERIFY(r.logs().contains(QStringLiteral("链路需要重建：reconnect-required")));
        QTest::qWait(20);
        c.handleReconnectRequired(QStringLiteral("topology-stale"));
        // The two requests 20 ms apart produce a single reselection, which carries the later
        // reason.
        QTRY_COMPARE(r.count(QStringLiteral("reselection:")), 1);
        // The wait outlasts the rebuild timer to show that no second reselection follows.
        QTest::qWait(120);
        QCOMPARE(r.count(QStringLiteral("reselection:")), 1);
        QCOMPARE(r.count(QStringLiteral("reselection:topology-stale")), 1);
    }

    void resetInIdleEmitsNothing() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        // Reset in Idle emits nothing at all.
        c.reset();
        QVERIFY(r.events.isEmpty());
        chooseHost(c, r);
        r.events.clear();
        c.reset();
        // From an active negotiation, reset releases the upstream, clears the status and returns
        // to state 0, in that order.
        QCOMPARE(r.events, (QStringList{QStringLiteral("upstreamReleased:up-1"), QStringLiteral("status:"),
                                        QStringLiteral("state:0")}));
        QTest::qWait(300); // no timer survives a reset
        QCOMPARE(r.events.size(), 3);
    }

    void negativeBitrateStoredAsZero() {
        quor::TreeConnectionController c(kFast);
        Recorder r(c);
        // A negative bitrate acts as zero, so a candidate with no headroom is not filtered: its
        // line ends with 可用 rather than a filter reason.
        c.setRoomBitrateKbps(-5);
        c.beginSelection(QStringLiteral("sel-1"), {relay(5)});
        PathVector v = vectorFor(5, 1);
        v.uplinkHeadroomKbps = 0;
        c.handleProbePathVector(5, r.probes.value(5), v);
        for (int i = 0; i < 5; ++i)
            c.handleProbeSample(5, r.probes.value(5), 20);
        QVERIFY(r.logs().filter(QStringLiteral("候选父节点 5：")).first().endsWith(QStringLiteral("可用")));
    }
};

// A console test main with no GUI; its event loop drives the timers that the QTRY macros wait on.
QTEST_GUILESS_MAIN(TestTreeConnectionController)
#include "TreeConnectionControllerTest.moc"
