/*
 * Checks how ParentSelector judges candidate parents. It covers worked values for latency,
 * impairment and score, and the steps that turn a probe's round trip into hop impairment. It tests
 * each rejection reason at its boundary and the orders produced by rankCandidates and
 * bestEffortCandidate. Every candidate starts from candidate(): a fresh, accepting path vector
 * with ample headroom, plus a depth and RTT. Most cases change one field of it. All evaluations
 * use the fixed time kNow and self id 99 from context().
 */
#include "signaling/ParentSelector.h"

#include <QTest>

using quor::CandidateEvaluation;
using quor::CandidateMeasurement;
using quor::ParentSelector;
using quor::PathVector;
using quor::SelectionContext;

// Registers the measurement type so QTest data columns can carry it.
Q_DECLARE_METATYPE(quor::CandidateMeasurement)

namespace {

// A fixed clock in milliseconds. Vector ages are set relative to it, so freshness never depends on
// real time.
constexpr qint64 kNow = 1765500000000;

// Bitrate in kbps, the fixed time, and self id 99; the self row below uses that id.
SelectionContext context(int bitrate = 8000) {
    return {bitrate, kNow, 99};
}

// A candidate with a fresh vector that accepts and has plenty of headroom.
CandidateMeasurement candidate(quint64 id, int depth, double rtt, double pathLatency = 0,
                               double impairment = 0) {
    CandidateMeasurement m;
    m.nodeId = id;
    m.depth = depth;
    m.displayName = QStringLiteral("node %1").arg(id);
    // The vector is 500 ms old. A row below shows that 3001 ms already counts as stale.
    m.pathVector = PathVector::makeRoot(kNow - 500);
    m.pathVector.nodeId = id;
    m.pathVector.depth = depth;
    m.pathVector.pathLatencyMs = pathLatency;
    m.pathVector.pathImpairment = impairment;
    m.pathVector.uplinkHeadroomKbps = 100000;
    m.hasPathVector = true;
    m.medianRttMs = rtt;
    return m;
}

} // namespace

class TestParentSelector : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Estimated latency is half the RTT plus path latency plus 60 ms: the host gives 40 + 0 + 60 =
    // 100 and the relay 60 + 50 + 60 = 170. Impairments combine as 1 − (1 − path)(1 − hop). The
    // relay's 120 ms hop counts 0.035, so 1 − 0.99 × 0.965 = 0.04465.
    void workedExamples() {
        const ParentSelector selector;
        const CandidateEvaluation host = selector.evaluateCandidate(candidate(0, 0, 80), context());
        QVERIFY(host.eligible);
        QCOMPARE(host.estimatedLatencyMs, 100.0);
        QCOMPARE(host.estimatedImpairment, 0.0);
        QVERIFY(qAbs(host.score - 0.99971) < 1e-4);

        const CandidateEvaluation relay =
            selector.evaluateCandidate(candidate(5, 1, 120, 50, 0.01), context());
        QVERIFY(relay.eligible);
        QCOMPARE(relay.estimatedLatencyMs, 170.0);
        QVERIFY(qAbs(relay.estimatedImpairment - 0.04465) < 1e-9);
        QVERIFY(qAbs(relay.score - 0.43065) < 1e-4);
    }

    // Hop impairment steps with RTT: 0 up to 100 ms, 0.035 above 100 through 250, 0.2 above 250
    // through 350, and 0.6 beyond that. A failed probe (RTT −1) counts 0.05. The rows sit on both
    // sides of each step.
    void hopImpairmentSteps_data() {
        QTest::addColumn<double>("rtt");
        QTest::addColumn<double>("impairment");
        QTest::newRow("failed probe") << -1.0 << 0.05;
        QTest::newRow("0") << 0.0 << 0.0;
        QTest::newRow("100") << 100.0 << 0.0;
        QTest::newRow("100.5") << 100.5 << 0.035;
        QTest::newRow("250") << 250.0 << 0.035;
        QTest::newRow("251") << 251.0 << 0.2;
        QTest::newRow("350") << 350.0 << 0.2;
        QTest::newRow("351") << 351.0 << 0.6;
    }

    void hopImpairmentSteps() {
        QFETCH(double, rtt);
        QFETCH(double, impairment);
        // The Host with a perfect vector: the estimate is the hop alone.
        const auto e = ParentSelector().evaluateCandidate(candidate(0, 0, rtt), context());
        QVERIFY2(qAbs(e.estimatedImpairment - impairment) < 1e-12,
                 qPrintable(QString::number(e.estimatedImpairment)));
    }

    // Each row names the expected reject reason, and an empty reason means eligible. Most rows
    // change one field of an eligible depth 1 relay, while the host rows start from candidate(0,
    // 0, 20).
    void rejections_data() {
        QTest::addColumn<CandidateMeasurement>("measurement");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<QString>("reason");
        auto perfect = candidate(5, 1, 20);
        QTest::newRow("eligible") << perfect << 8000 << QString();
        auto self = perfect;
        self.nodeId = 99;
        QTest::newRow("self") << self << 8000 << QStringLiteral("self");
        auto deep = perfect;
        // Depth 1 passes and depth 2 is refused.
        deep.depth = 2;
        QTest::newRow("depth") << deep << 8000 << QStringLiteral("depth");
        auto failed = perfect;
        failed.medianRttMs = -1;
        QTest::newRow("probe failed") << failed << 8000 << QStringLiteral("probe-failed");
        auto noVector = perfect;
        noVector.hasPathVector = false;
        // A relay needs a fresh vector: a missing one, one 3001 ms old and one stamped at 0 all
        // count as stale.
        QTest::newRow("relay without vector") << noVector << 8000 << QStringLiteral("stale-vector");
        auto old = perfect;
        old.pathVector.generatedAtMs = kNow - 3001;
        QTest::newRow("relay with old vector") << old << 8000 << QStringLiteral("stale-vector");
        auto unstamped = perfect;
        unstamped.pathVector.generatedAtMs = 0;
        QTest::newRow("vector never stamped") << unstamped << 8000 << QStringLiteral("stale-vector");
        auto refusing = perfect;
        refusing.pathVector.accepting = false;
        QTest::newRow("not accepting") << refusing << 8000 << QStringLiteral("not-accepting");
        auto tight = perfect;
        // At bitrate 8000 the least headroom that passes is 9200, that is 1.15 × 8000. With
        // bitrate 0, even zero headroom passes.
        tight.pathVector.uplinkHeadroomKbps = 9199.99;
        QTest::newRow("headroom below") << tight << 8000 << QStringLiteral("no-headroom");
        auto exact = perfect;
        exact.pathVector.uplinkHeadroomKbps = 9200;
        QTest::newRow("headroom equal passes") << exact << 8000 << QString();
        auto none = perfect;
        none.pathVector.uplinkHeadroomKbps = 0;
        QTest::newRow("room bitrate 0") << none << 0 << QString();
        auto impaired = perfect;
        // Path impairment above 0.2 is refused, and exactly 0.2 passes.
        impaired.pathVector.pathImpairment = 0.2001;
        QTest::newRow("path impaired") << impaired << 8000 << QStringLiteral("path-impaired");
        auto edge = perfect;
        edge.pathVector.pathImpairment = 0.2;
        QTest::newRow("path impairment equal passes") << edge << 8000 << QString();
        // 10 (half rtt) + 1430 + 60 = 1500: exactly the ceiling.
        auto far = perfect;
        far.pathVector.pathLatencyMs = 1430;
        QTest::newRow("latency at ceiling passes") << far << 8000 << QString();
        auto beyond = perfect;
        beyond.pathVector.pathLatencyMs = 1430.1;
        QTest::newRow("latency over ceiling") << beyond << 8000 << QStringLiteral("latency-ceiling");
        // The host is not held to vector freshness or acceptance, but it is held to the latency
        // ceiling.
        auto hostStale = candidate(0, 0, 20);
        hostStale.hasPathVector = false;
        QTest::newRow("host without vector") << hostStale << 8000 << QString();
        auto hostOld = candidate(0, 0, 20);
        hostOld.pathVector.generatedAtMs = kNow - 5000;
        hostOld.pathVector.accepting = false; // an old vector is not read at all
        QTest::newRow("host with old vector") << hostOld << 8000 << QString();
        // With no path and RTT 3000: 1500 + 60 = 1560, which exceeds the 1500 ceiling.
        auto hostFar = candidate(0, 0, 3000);
        hostFar.hasPathVector = false;
        QTest::newRow("host over ceiling") << hostFar << 8000 << QStringLiteral("latency-ceiling");
    }

    // Besides the reason, every score, eligible or not, must lie in (0, 1].
    void rejections() {
        QFETCH(CandidateMeasurement, measurement);
        QFETCH(int, bitrate);
        QFETCH(QString, reason);
        const auto e = ParentSelector().evaluateCandidate(measurement, context(bitrate));
        QCOMPARE(e.rejectReason, reason);
        QCOMPARE(e.eligible, reason.isEmpty());
        QVERIFY(e.score > 0 && e.score <= 1);
    }

    // With kUnknownNode as the self id, no candidate can match it, so none is refused as self.
    void unknownSelfRejectsNobody() {
        SelectionContext unknown = context();
        unknown.selfNodeId = SelectionContext::kUnknownNode;
        QVERIFY(ParentSelector().evaluateCandidate(candidate(0, 0, 20), unknown).eligible);
    }

    void estimatesWithoutVector() {
        auto relay = candidate(5, 1, -1);
        relay.hasPathVector = false;
        const auto e = ParentSelector().evaluateCandidate(relay, context());
        QCOMPARE(e.estimatedLatencyMs, 60.0); // no round-trip half, no path
        // A missing vector counts as path impairment 0.05, which combines with the failed probe's
        // 0.05 hop.
        QVERIFY(qAbs(e.estimatedImpairment - (1 - 0.95 * 0.95)) < 1e-12);
    }

    // Eligible candidates come first whatever their scores, and equal scores go to the lower id.
    // That gives 6 and 7 (tied), then the weak 8, then the ineligible 3 despite its 10 ms RTT.
    // Empty input gives an empty list.
    void rankingOrder() {
        const ParentSelector selector;
        // RTT 340 falls in the 0.2 hop step: still eligible, but scored low.
        auto weakEligible = candidate(8, 1, 340); // eligible, low score
        auto strongIneligible = candidate(3, 1, 10);
        strongIneligible.pathVector.accepting = false;
        auto tieHigh = candidate(7, 1, 20);
        auto tieLow = candidate(6, 1, 20);
        const auto ranked =
            selector.rankCandidates({strongIneligible, weakEligible, tieHigh, tieLow}, context());
        QCOMPARE(ranked.size(), 4);
        QList<quint64> order;
        for (const auto& e : ranked)
            order.append(e.nodeId);
        QCOMPARE(order, (QList<quint64>{6, 7, 8, 3}));
        QVERIFY(selector.rankCandidates({}, context()).isEmpty());
    }

    void scoresWithinToleranceGoToLowerId() {
        auto first = candidate(9, 1, 20);
        auto second = candidate(4, 1, 20);
        second.pathVector.pathLatencyMs = 1e-7; // a score difference far below 1e-9
        const auto ranked = ParentSelector().rankCandidates({first, second}, context());
        // Node 4 wins even though its tiny path latency leaves its score a hair lower.
        QCOMPARE(ranked.first().nodeId, 4ull);
    }

    // bestEffortCandidate never returns a failed probe. Here it returns node 4 over node 2, reject
    // reason included, so the result can be an ineligible candidate. With only failed probes, or
    // no candidates, it returns nothing.
    void bestEffortSkipsFailedProbes() {
        const ParentSelector selector;
        auto failed = candidate(1, 1, -1);
        auto slow = candidate(4, 1, 400);
        slow.pathVector.accepting = false;
        auto slower = candidate(2, 1, 500);
        const auto best = selector.bestEffortCandidate({failed, slower, slow}, context());
        QVERIFY(best.has_value());
        QCOMPARE(best->nodeId, 4ull);
        QCOMPARE(best->rejectReason, QStringLiteral("not-accepting"));
        QVERIFY(!selector.bestEffortCandidate({failed}, context()).has_value());
        QVERIFY(!selector.bestEffortCandidate({}, context()).has_value());
    }
};

QTEST_GUILESS_MAIN(TestParentSelector)
#include "ParentSelectorTest.moc"
