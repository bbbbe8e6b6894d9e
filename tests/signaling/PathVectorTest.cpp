/*
 * Exercises PathVector, a per-node record of path depth, latency and impairment plus capacity
 * fields and a timestamp, through data-driven QtTest cases. compose is checked against a parent
 * built by makeRoot, and isFresh against a 3000 ms window in both directions. fromJson is checked
 * against one valid baseline object that each case changes by a single key. A final case sends
 * every field through toJson, compact JSON text and fromJson again. The cases share no state; each
 * builds its own vector or object.
 */
#include "signaling/PathVector.h"

#include <QJsonDocument>
#include <QTest>

using quor::PathVector;

namespace {

// Baseline that fromJson accepts, holding all ten keys that toJson writes; each rejection row
// changes only one key, so that key alone can be the reason for the rejection.
QJsonObject validVectorJson() {
    return QJsonDocument::fromJson(R"({"nodeId": 7, "depth": 1, "pathLatencyMs": 12.5, "pathImpairment": 0.1,
        "egressAuCount": 60, "egressQueueDelayP90Ms": 2, "childCount": 1, "uplinkHeadroomKbps": 9000,
        "accepting": true, "generatedAtMs": 1700000000000})")
        .object();
}

} // namespace

class TestPathVector : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows fit depth = min(parentDepth + 1, 2): 0 gives 1, and both 1 and 2 give 2. Latency is
    // the parent's 10 plus the link latency floored at 0, so 20 gives 30 and -5 gives 10.
    // Impairment is 1 - (1 - p)(1 - l) with both inputs clamped to [0, 1]: 1 - 0.9 * 0.8 = 0.28; l
    // = 1.5 clamps to 1, giving 1; -0.5 and -0.2 both clamp to 0, giving 0.
    void composeFollowsParent_data() {
        QTest::addColumn<int>("parentDepth");
        QTest::addColumn<double>("linkLatency");
        QTest::addColumn<double>("parentImpairment");
        QTest::addColumn<double>("linkImpairment");
        QTest::addColumn<int>("depth");
        QTest::addColumn<double>("latency");
        QTest::addColumn<double>("impairment");
        QTest::newRow("under the Host") << 0 << 20.0 << 0.0 << 0.0 << 1 << 30.0 << 0.0;
        QTest::newRow("depth stays at 2") << 2 << 5.0 << 0.0 << 0.0 << 2 << 15.0 << 0.0;
        QTest::newRow("negative link latency adds nothing") << 1 << -5.0 << 0.0 << 0.0 << 2 << 10.0 << 0.0;
        QTest::newRow("impairments combine") << 0 << 0.0 << 0.1 << 0.2 << 1 << 10.0 << 0.28;
        QTest::newRow("link impairment clamps to 1") << 0 << 0.0 << 0.1 << 1.5 << 1 << 10.0 << 1.0;
        QTest::newRow("negative impairments clamp to 0") << 0 << 0.0 << -0.5 << -0.2 << 1 << 10.0 << 0.0;
    }

    // The parent's childCount 3 and accepting false are set only so the checks below can show that
    // compose does not copy them from the parent.
    void composeFollowsParent() {
        QFETCH(int, parentDepth);
        QFETCH(double, linkLatency);
        QFETCH(double, parentImpairment);
        QFETCH(double, linkImpairment);
        PathVector parent = PathVector::makeRoot(1000);
        parent.depth = parentDepth;
        parent.pathLatencyMs = 10;
        parent.pathImpairment = parentImpairment;
        parent.childCount = 3;
        parent.accepting = false;
        const PathVector own = PathVector::compose(parent, 42, linkLatency, linkImpairment, 2000);
        QCOMPARE(own.nodeId, 42ull);
        QTEST(own.depth, "depth");
        QTEST(own.pathLatencyMs, "latency");
        QFETCH(double, impairment);
        // A tolerance is used because 0.28 from the product is not bit-exact in binary floating
        // point.
        QVERIFY(qAbs(own.pathImpairment - impairment) < 1e-12);
        // The stamp comes from compose's last argument (2000), not from the parent's 1000.
        QCOMPARE(own.generatedAtMs, 2000);
        // The capacity fields are the caller's to fill in.
        QCOMPARE(own.childCount, 0);
        QVERIFY(own.accepting);
    }

    // makeRoot always yields node 0 at depth 0, accepting, stamped with the given time.
    void rootIsHost() {
        const PathVector root = PathVector::makeRoot(123);
        QCOMPARE(root.nodeId, 0ull);
        QCOMPARE(root.depth, 0);
        QVERIFY(root.accepting);
        QCOMPARE(root.generatedAtMs, 123);
    }

    // A stamp of 0 or below is never fresh, even when now equals it. Otherwise the vector is fresh
    // while |now - stamp| <= 3000, inclusive at both ends: 13000 - 10000 = 3000 is fresh, 3001 is
    // not, and the same holds for a stamp in the future.
    void freshness_data() {
        QTest::addColumn<qint64>("generatedAt");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("fresh");
        QTest::newRow("never stamped") << qint64(0) << qint64(100) << false;
        QTest::newRow("negative stamp") << qint64(-5) << qint64(-5) << false;
        QTest::newRow("exactly 3000 old") << qint64(10000) << qint64(13000) << true;
        QTest::newRow("3001 old") << qint64(10000) << qint64(13001) << false;
        QTest::newRow("3000 in the future") << qint64(13000) << qint64(10000) << true;
        QTest::newRow("3001 in the future") << qint64(13001) << qint64(10000) << false;
    }

    void freshness() {
        QFETCH(qint64, generatedAt);
        QFETCH(qint64, now);
        PathVector vector;
        vector.generatedAtMs = generatedAt;
        QTEST(vector.isFresh(now, 3000), "fresh");
    }

    // Each rule rejects on its own; the order matters where one object breaks two rules.
    void fromJsonRejects_data() {
        // An Undefined value stands for a missing key. Together the rows require nodeId to be a
        // non-negative whole number, depth a number from 0 to 2, pathLatencyMs present and not
        // negative, and pathImpairment present and within [0, 1].
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("nodeId as string") << QStringLiteral("nodeId") << QJsonValue(QStringLiteral("7"));
        QTest::newRow("nodeId missing") << QStringLiteral("nodeId") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("nodeId fraction") << QStringLiteral("nodeId") << QJsonValue(1.5);
        QTest::newRow("nodeId negative") << QStringLiteral("nodeId") << QJsonValue(-1);
        QTest::newRow("depth as string") << QStringLiteral("depth") << QJsonValue(QStringLiteral("1"));
        QTest::newRow("depth 3") << QStringLiteral("depth") << QJsonValue(3);
        QTest::newRow("depth -1") << QStringLiteral("depth") << QJsonValue(-1);
        QTest::newRow("latency missing")
            << QStringLiteral("pathLatencyMs") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("latency negative") << QStringLiteral("pathLatencyMs") << QJsonValue(-0.1);
        QTest::newRow("impairment missing")
            << QStringLiteral("pathImpairment") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("impairment 1.01") << QStringLiteral("pathImpairment") << QJsonValue(1.01);
        QTest::newRow("impairment negative") << QStringLiteral("pathImpairment") << QJsonValue(-0.01);
    }

    void fromJsonRejects() {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject object = validVectorJson();
        // Undefined is routed to remove() so the row tests a key that is absent, not one holding
        // some other value.
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        QVERIFY(!PathVector::fromJson(object).has_value());
    }

    // The bounds 1 and 0 for impairment and latency are accepted. The optional fields fall back
    // instead of rejecting the object: a negative count, a fractional count, a string number, a
    // negative headroom, the string "true" for accepting and a missing generatedAtMs all come back
    // as 0 or false.
    void fromJsonDefaults() {
        QJsonObject object = validVectorJson();
        object.insert(QStringLiteral("pathImpairment"), 1);
        object.insert(QStringLiteral("pathLatencyMs"), 0);
        object.insert(QStringLiteral("childCount"), -3);
        object.insert(QStringLiteral("egressAuCount"), 2.5);
        object.insert(QStringLiteral("egressQueueDelayP90Ms"), QStringLiteral("4"));
        object.insert(QStringLiteral("uplinkHeadroomKbps"), -100);
        object.insert(QStringLiteral("accepting"), QStringLiteral("true"));
        object.remove(QStringLiteral("generatedAtMs"));
        const auto vector = PathVector::fromJson(object);
        QVERIFY(vector.has_value());
        QCOMPARE(vector->pathImpairment, 1.0);
        QCOMPARE(vector->pathLatencyMs, 0.0);
        QCOMPARE(vector->childCount, 0);
        QCOMPARE(vector->egressAuCount, 0);
        QCOMPARE(vector->egressQueueDelayP90Ms, 0.0);
        QCOMPARE(vector->uplinkHeadroomKbps, 0.0);
        QVERIFY(!vector->accepting);
        QCOMPARE(vector->generatedAtMs, 0);
    }

    void jsonRoundTripKeepsEveryField() {
        PathVector vector;
        // The text round trip below must keep this value exact, so fromJson cannot be reading it
        // back through a double.
        vector.nodeId = (1ull << 53) + 1; // above what a double holds exactly
        vector.depth = 2;
        vector.pathLatencyMs = 123.25;
        vector.pathImpairment = 0.125;
        // This is also 2^53 + 1, so the same precision rule holds for egressAuCount.
        vector.egressAuCount = 9007199254740993LL;
        vector.egressQueueDelayP90Ms = 1.5;
        vector.childCount = 4;
        vector.uplinkHeadroomKbps = 17250.5;
        vector.accepting = false;
        vector.generatedAtMs = 1765500000123;
        const QJsonObject json = vector.toJson();
        // Ten keys, one per field, so toJson drops nothing, not even false or fractional values.
        QCOMPARE(json.size(), 10);
        const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
        const auto back = PathVector::fromJson(QJsonDocument::fromJson(text).object());
        QVERIFY(back.has_value());
        QCOMPARE(*back, vector);
    }
};

// Builds main() on QCoreApplication; the moc include is needed because this Q_OBJECT class is
// declared inside the .cpp file.
QTEST_GUILESS_MAIN(TestPathVector)
#include "PathVectorTest.moc"
