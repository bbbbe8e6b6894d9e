/*
 * Unit tests for EncodedFrameRelay, which fans frames from one upstream connection (or from local
 * ingest) out to registered children, each served by its own sender thread with bounded video and
 * audio queues. RecordingLink plays the part of a child's link. Its senders record what they are
 * handed, and while its gate is closed the sender thread blocks inside its first call, so later
 * frames stay queued and overflow can be forced deterministically. Checks that depend on sender
 * threads use QTRY macros, which poll while processing events. Several tests read or drive relay
 * internals directly (the statistics timer, its clock, publishStats) so that timing-dependent
 * results are exact.
 */
#include "transport/EncodedFrameRelay.h"

#include "transport/RelayChild.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using quor::EncodedAudioFrame;
using quor::EncodedFrameRelay;
using quor::EncodedVideoFrame;
using quor::RelayChildStats;

namespace {

// The id every test makes the upstream with setUpstreamConnectionId; frames ingested under any
// other id are expected to be ignored.
const QString kUpstream = QStringLiteral("up-1");

// Builds a frame whose payload size and fill byte are chosen by the caller; key and delta frames
// get different fill bytes. Timestamps are left at their defaults.
EncodedVideoFrame videoFrame(quint32 id, bool key, int size = 100) {
    EncodedVideoFrame frame;
    frame.data = QByteArray(size, char(key ? 0x65 : 0x41));
    frame.frameId = id;
    frame.keyFrame = key;
    return frame;
}

// The default of 50 bytes matters in manyChildrenUnderLoad, which expects audioBytesSent to be
// exactly 50 times audioFramesSent.
EncodedAudioFrame audioFrame(quint32 sequence, int size = 50) {
    EncodedAudioFrame frame;
    frame.data = QByteArray(size, char(0x11));
    frame.sequence = sequence;
    return frame;
}

// Records what one child's senders were handed. While closed, the gate holds the sender thread inside
// its first call, so the test can fill the child's queues deterministically. Tests declare it before the
// relay: senders must outlive the sender threads that call them.
class RecordingLink {
public:
    // Passing false closes the gate, so the first frame any sender thread delivers blocks until
    // open() is called.
    explicit RecordingLink(bool gateOpen = true)
        : m_open(gateOpen) {}

    // The returned bool is handed back to the relay as the send result. The frame is recorded even
    // when accept is false, and failedSendCountsAsDrop relies on the relay counting such a
    // rejection as a drop.
    EncodedFrameRelay::VideoSender videoSender(bool accept = true) {
        return [this, accept](quint64, const QString&, const EncodedVideoFrame& frame) {
            waitAtGate();
            std::lock_guard lock(m_mutex);
            m_video.push_back(frame);
            return accept;
        };
    }

    // Audio always reports success; only the video sender can simulate a failed send.
    EncodedFrameRelay::AudioSender audioSender() {
        return [this](quint64, const QString&, const EncodedAudioFrame& frame) {
            waitAtGate();
            std::lock_guard lock(m_mutex);
            m_audio.push_back(frame);
            return true;
        };
    }

    // The flag is set under the mutex so a waiter's predicate cannot miss it, and notification
    // happens after unlocking. Nothing closes the gate again, so every later call passes straight
    // through.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

    // True once the sender thread is blocked at the gate.
    bool hasWaiter() {
        std::lock_guard lock(m_mutex);
        return m_waiters > 0;
    }

    // Ids come back in the order the sender was called, so comparisons check both delivery and
    // send order.
    std::vector<quint32> videoIds() {
        std::lock_guard lock(m_mutex);
        std::vector<quint32> ids;
        for (const auto& frame : m_video) {
            ids.push_back(frame.frameId);
        }
        return ids;
    }

    std::vector<quint32> audioSequences() {
        std::lock_guard lock(m_mutex);
        std::vector<quint32> ids;
        for (const auto& frame : m_audio) {
            ids.push_back(frame.sequence);
        }
        return ids;
    }

    // Returns a copy of the recorded frames; the test compares payload pointers from it to show
    // the relay did not copy the data.
    std::vector<EncodedVideoFrame> video() {
        std::lock_guard lock(m_mutex);
        return m_video;
    }

private:
    // m_waiters is raised before waiting and lowered after, so hasWaiter() is true only while a
    // thread is actually blocked here. The predicate form also absorbs spurious wakeups.
    void waitAtGate() {
        std::unique_lock lock(m_mutex);
        ++m_waiters;
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiters;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex, like every field below it.
    bool m_open;
    int m_waiters = 0;
    std::vector<EncodedVideoFrame> m_video;
    std::vector<EncodedAudioFrame> m_audio;
};

// Inclusive on both ends, so range(2, 30) yields 29 ids; it is empty when first > last.
std::vector<quint32> range(quint32 first, quint32 last) {
    std::vector<quint32> ids;
    for (quint32 id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// On Linux each thread of this process has one entry under /proc/self/task, so the count rises by
// one per child sender thread and falls back once the relay joins that thread.
int threadCount() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Linear search over a snapshot; returns default-constructed stats when the child is not
// registered, so counters read as zero and flags as false.
RelayChildStats statsOf(const EncodedFrameRelay& relay, quint64 childNodeId) {
    for (const auto& stats : relay.snapshotStats()) {
        if (stats.childNodeId == childNodeId) {
            return stats;
        }
    }
    return {};
}

} // namespace

// A Qt Test class: each private slot runs as one test case, and overflowVictim_data supplies the
// rows that overflowVictim runs once each.
class EncodedFrameRelayTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void registrationRules();
    void newChildGetsAudioAtOnceAndVideoFromKeyFrame();
    void acceptsOnlyTheUpstreamConnection();
    void localIngestLeavesUpstreamUntouched();
    void overflowDropsDeltasFirstAndRequestsOnce();
    void overflowVictim_data();
    void overflowVictim();
    void audioOverflowDropsOldest();
    void failedSendCountsAsDrop();
    void upstreamChangeResynchronisesEveryChild();
    void keyFrameSlotMayRemoveChildren();
    void sendRateCountsVideoAndAudio();
    void statsTimerRunsOnlyWithChildren();
    void removeAndStopJoinThreads();
    void destructorJoinsWithoutSignals();
    void addChildFailsWhenNoThreadCanStart();
    void manyChildrenUnderLoad();

private:
    static void holdSenderAtGate(EncodedFrameRelay& relay, RecordingLink& link);
};

// Puts the child's sender thread inside its first video send, so later frames stay queued.
void EncodedFrameRelayTest::holdSenderAtGate(EncodedFrameRelay& relay, RecordingLink& link) {
    // A new child waits for a key frame, so frame 0 must be a key frame to reach the sender and
    // hold it at the gate.
    relay.ingestVideoFrame(kUpstream, videoFrame(0, true));
    // Returns only once the sender thread is blocked, so every later frame is guaranteed to queue
    // rather than be sent.
    QTRY_VERIFY_WITH_TIMEOUT(link.hasWaiter(), 5000);
}

void EncodedFrameRelayTest::registrationRules() {
    EncodedFrameRelay relay;
    QSignalSpy counts(&relay, &EncodedFrameRelay::childCountChanged);
    QSignalSpy keyRequests(&relay, &EncodedFrameRelay::keyFrameRequired);
    QSignalSpy logs(&relay, &EncodedFrameRelay::logMessage);

    QVERIFY(!relay.hasChildren());
    QVERIFY(!relay.m_statsTimer.isActive());
    // An empty connection id is refused outright, with no signal and no key-frame request.
    QVERIFY(!relay.addChild(7, QString()));
    QVERIFY(counts.isEmpty() && keyRequests.isEmpty() && logs.isEmpty());

    // The first child raises the count to 1, asks upstream for a key frame on that child's behalf,
    // logs once and starts the statistics timer.
    QVERIFY(relay.addChild(7, QStringLiteral("conn-7")));
    QCOMPARE(counts.size(), 1);
    QCOMPARE(counts.at(0).at(0).toInt(), 1);
    QCOMPARE(keyRequests.size(), 1);
    QCOMPARE(keyRequests.at(0).at(0).toULongLong(), 7ull);
    QCOMPARE(logs.at(0).at(0).toString(), QStringLiteral("开始为下游 Viewer 7 中继（conn-7）"));
    QVERIFY(relay.m_statsTimer.isActive());

    // A duplicate node id is refused even with a different connection id, and the existing
    // registration is kept.
    QVERIFY(!relay.addChild(7, QStringLiteral("conn-other")));
    QCOMPARE(relay.childCount(), 1);
    QCOMPARE(counts.size(), 1);

    relay.removeChild(99); // unknown: nothing happens
    QCOMPARE(counts.size(), 1);
    QCOMPARE(logs.size(), 1);

    // Removing the last child logs, reports a count of 0 and stops the timer, so an idle relay has
    // no ticks.
    relay.removeChild(7);
    QCOMPARE(relay.childCount(), 0);
    QCOMPARE(counts.last().at(0).toInt(), 0);
    QCOMPARE(logs.last().at(0).toString(), QStringLiteral("停止为下游 Viewer 7 中继"));
    QVERIFY(!relay.m_statsTimer.isActive());

    const qsizetype before = counts.size();
    // With no children, stop() emits no childCountChanged at all, not even a repeated 0.
    relay.stop(); // no children: nothing
    QCOMPARE(counts.size(), before);
}

void EncodedFrameRelayTest::newChildGetsAudioAtOnceAndVideoFromKeyFrame() {
    RecordingLink link;
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), link.videoSender(), link.audioSender()));

    // Deltas arriving before any key frame are dropped and counted (2 here), while audio is sent
    // immediately.
    relay.ingestVideoFrame(kUpstream, videoFrame(1, false));
    relay.ingestAudioFrame(kUpstream, audioFrame(1));
    relay.ingestVideoFrame(kUpstream, videoFrame(2, false));
    QTRY_COMPARE_WITH_TIMEOUT(link.audioSequences(), std::vector<quint32>{1}, 5000);
    QVERIFY(link.videoIds().empty());
    QCOMPARE(statsOf(relay, 1).videoFramesDropped, 2ull);
    QVERIFY(statsOf(relay, 1).waitingForKeyFrame);

    const EncodedVideoFrame key = videoFrame(3, true);
    // Key frame 3 ends the wait, and delta 4 that follows it is sent in order.
    relay.ingestVideoFrame(kUpstream, key);
    relay.ingestVideoFrame(kUpstream, videoFrame(4, false));
    QTRY_COMPARE_WITH_TIMEOUT(link.videoIds(), (std::vector<quint32>{3, 4}), 5000);
    QVERIFY(!statsOf(relay, 1).waitingForKeyFrame);
    // Relayed unchanged, without copying the payload.
    QCOMPARE(link.video().front().data.constData(), key.data.constData());
}

void EncodedFrameRelayTest::acceptsOnlyTheUpstreamConnection() {
    RecordingLink link;
    EncodedFrameRelay relay;
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), link.videoSender(), link.audioSender()));

    // No upstream yet: even a frame with an empty connection id is ignored.
    relay.ingestVideoFrame(QString(), videoFrame(1, true));
    // Frame 1 above was ingested before any upstream existed and never reaches the child.
    relay.setUpstreamConnectionId(kUpstream);
    relay.ingestVideoFrame(QStringLiteral("other"), videoFrame(2, true));
    relay.ingestAudioFrame(QStringLiteral("other"), audioFrame(2));
    // Frames with empty payloads are ignored like foreign ones: the check at the end shows none of
    // these count as drops.
    EncodedVideoFrame empty = videoFrame(3, true);
    empty.data.clear();
    relay.ingestVideoFrame(kUpstream, empty);
    relay.ingestAudioFrame(kUpstream, EncodedAudioFrame{});
    relay.ingestVideoFrame(kUpstream, videoFrame(4, true));
    relay.ingestAudioFrame(kUpstream, audioFrame(4));

    QTRY_COMPARE_WITH_TIMEOUT(link.videoIds(), std::vector<quint32>{4}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(link.audioSequences(), std::vector<quint32>{4}, 5000);
    const auto stats = statsOf(relay, 1);
    QCOMPARE(stats.videoFramesDropped + stats.audioFramesDropped, 0ull);
}

void EncodedFrameRelayTest::localIngestLeavesUpstreamUntouched() {
    RecordingLink link;
    EncodedFrameRelay relay;
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), link.videoSender(), link.audioSender()));
    QSignalSpy keyRequests(&relay, &EncodedFrameRelay::keyFrameRequired);

    // Local ingest bypasses the upstream check: with no upstream set, both frames reach the child,
    // and no key frame is requested.
    relay.ingestLocalVideoFrame(videoFrame(1, true));
    relay.ingestLocalAudioFrame(audioFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(link.videoIds(), std::vector<quint32>{1}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(link.audioSequences(), std::vector<quint32>{1}, 5000);
    QVERIFY(relay.m_upstreamConnectionId.isEmpty());
    QVERIFY(keyRequests.isEmpty());

    // The Host's pseudo connection is not an upstream of its own.
    relay.ingestVideoFrame(EncodedFrameRelay::kLocalMediaConnectionId, videoFrame(2, true));
    // Pins the pseudo connection id so other code that uses the literal stays in agreement.
    QCOMPARE(EncodedFrameRelay::kLocalMediaConnectionId, QStringLiteral("__host-local-media__"));

    relay.setUpstreamConnectionId(kUpstream);
    // Once an upstream exists, local ingest still delivers and leaves the upstream id unchanged;
    // frame 2 never arrives, so the expected ids are 1 and 3.
    relay.ingestLocalVideoFrame(videoFrame(3, true));
    QCOMPARE(relay.m_upstreamConnectionId, kUpstream);
    QTRY_COMPARE_WITH_TIMEOUT(link.videoIds(), (std::vector<quint32>{1, 3}), 5000);
}

// A slow child: 30 deltas fill its queue; the next delta evicts the oldest delta, is dropped itself and
// turns the child back to waiting, with exactly one log line and one key-frame request.
void EncodedFrameRelayTest::overflowDropsDeltasFirstAndRequestsOnce() {
    RecordingLink link(false);
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    QVERIFY(relay.addChild(5, QStringLiteral("c5"), link.videoSender(), link.audioSender()));
    holdSenderAtGate(relay, link);
    QSignalSpy keyRequests(&relay, &EncodedFrameRelay::keyFrameRequired);
    QSignalSpy logs(&relay, &EncodedFrameRelay::logMessage);

    // With frame 0 held inside the sender, these 30 deltas fill the child's video queue exactly
    // without any drop.
    for (quint32 id = 1; id <= 30; ++id) {
        relay.ingestVideoFrame(kUpstream, videoFrame(id, false));
    }
    QVERIFY(keyRequests.isEmpty());
    QCOMPARE(statsOf(relay, 5).videoFramesDropped, 0ull);

    relay.ingestVideoFrame(kUpstream, videoFrame(31, false));
    // Two drops: delta 1 evicted to make room, then delta 31 itself, because the child now waits
    // for a key frame.
    QCOMPARE(statsOf(relay, 5).videoFramesDropped, 2ull);
    QCOMPARE(keyRequests.size(), 1);
    QCOMPARE(keyRequests.at(0).at(0).toULongLong(), 5ull);
    QCOMPARE(logs.size(), 1);
    QCOMPARE(logs.at(0).at(0).toString(), QStringLiteral("下游 Viewer 5 视频队列溢出，等待新的关键帧"));
    QVERIFY(statsOf(relay, 5).waitingForKeyFrame);

    relay.ingestVideoFrame(kUpstream, videoFrame(32, false)); // silently dropped while waiting
    QCOMPARE(keyRequests.size(), 1);
    QCOMPARE(logs.size(), 1);
    // A key frame ends the wait and is queued behind the surviving deltas.
    relay.ingestVideoFrame(kUpstream, videoFrame(33, true));
    QVERIFY(!statsOf(relay, 5).waitingForKeyFrame);

    link.open();
    // Expected sends: 0, 2..30 and 33, which is 1 + 29 + 1 = 31 frames. Drops are 1, 31 and 32,
    // which is 3. Together they account for all 34 frames, ids 0..33.
    std::vector<quint32> expected{0};
    const auto deltas = range(2, 30);
    expected.insert(expected.end(), deltas.begin(), deltas.end());
    expected.push_back(33);
    QTRY_COMPARE_WITH_TIMEOUT(link.videoIds(), expected, 5000);
    const auto stats = statsOf(relay, 5);
    QCOMPARE(stats.videoFramesSent, 31ull);
    QCOMPARE(stats.videoFramesDropped, 3ull);
    QCOMPARE(stats.videoFramesSent + stats.videoFramesDropped, 34ull); // every frame in is accounted for
}

// Each row fills the queue with frames 1..30 and then overflows it with frame 31. Rows name which
// queued frame is evicted and whether frame 31 survives. A key frame is evicted only when no delta
// is queued, and an arriving key frame is always queued.
void EncodedFrameRelayTest::overflowVictim_data() {
    QTest::addColumn<QList<bool>>("queuedKeys"); // key flags of frames 1..30 in queue order
    QTest::addColumn<bool>("arrivingKey");       // frame 31
    QTest::addColumn<quint32>("erased");
    QTest::addColumn<bool>("arrivingQueued");

    QList<bool> oldestKey(30, false);
    oldestKey[0] = true;
    QTest::newRow("oldest is key: oldest delta goes") << oldestKey << false << 2u << false;
    QTest::newRow("all keys: oldest key goes") << QList<bool>(30, true) << false << 1u << false;
    QTest::newRow("arriving key is queued") << QList<bool>(30, false) << true << 1u << true;
    QTest::newRow("arriving key, all keys") << QList<bool>(30, true) << true << 1u << true;
}

void EncodedFrameRelayTest::overflowVictim() {
    QFETCH(QList<bool>, queuedKeys);
    QFETCH(bool, arrivingKey);
    QFETCH(quint32, erased);
    QFETCH(bool, arrivingQueued);

    RecordingLink link(false);
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), link.videoSender(), link.audioSender()));
    holdSenderAtGate(relay, link);
    for (quint32 id = 1; id <= 30; ++id) {
        // The sender is held on frame 0, so these 30 frames fill the queue exactly.
        relay.ingestVideoFrame(kUpstream, videoFrame(id, queuedKeys.at(id - 1)));
    }
    QSignalSpy keyRequests(&relay, &EncodedFrameRelay::keyFrameRequired);
    relay.ingestVideoFrame(kUpstream, videoFrame(31, arrivingKey));
    // A key-frame request is made, and the child left waiting, exactly when the arriving frame had
    // to be dropped.
    QCOMPARE(keyRequests.isEmpty(), arrivingQueued);
    QCOMPARE(statsOf(relay, 1).waitingForKeyFrame, !arrivingQueued);

    link.open();
    std::vector<quint32> expected{0};
    // Sends are frame 0 plus 1..31, minus the evicted id, and minus 31 when it was not queued.
    for (quint32 id = 1; id <= 31; ++id) {
        if (id != erased && (id != 31 || arrivingQueued)) {
            expected.push_back(id);
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(link.videoIds(), expected, 5000);
}

void EncodedFrameRelayTest::audioOverflowDropsOldest() {
    RecordingLink link(false);
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), link.videoSender(), link.audioSender()));
    // Audio also passes the gate, so this packet holds the sender thread just as frame 0 does in
    // the video tests.
    relay.ingestAudioFrame(kUpstream, audioFrame(0));
    QTRY_VERIFY_WITH_TIMEOUT(link.hasWaiter(), 5000);
    // These 27 packets overflow a queue of 25 by two; the oldest packets are evicted, whatever
    // their content.
    for (quint32 sequence = 1; sequence <= 27; ++sequence) {
        relay.ingestAudioFrame(kUpstream, audioFrame(sequence));
    }
    QCOMPARE(statsOf(relay, 1).audioFramesDropped, 2ull); // 1 and 2 made room for 26 and 27
    link.open();
    std::vector<quint32> expected{0};
    const auto rest = range(3, 27);
    expected.insert(expected.end(), rest.begin(), rest.end());
    QTRY_COMPARE_WITH_TIMEOUT(link.audioSequences(), expected, 5000);
    // Packet 0 plus packets 3..27 gives 1 + 25 = 26 sends.
    QCOMPARE(statsOf(relay, 1).audioFramesSent, 26ull);
}

void EncodedFrameRelayTest::failedSendCountsAsDrop() {
    RecordingLink link;
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    // No audio sender at all: audio frames are discarded without counting.
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), link.videoSender(false), {}));
    // The key frame reaches the sender, which returns false: it is counted as dropped, and its
    // bytes are not counted as sent.
    relay.ingestVideoFrame(kUpstream, videoFrame(1, true));
    relay.ingestAudioFrame(kUpstream, audioFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(statsOf(relay, 1).videoFramesDropped, 1ull, 5000);
    const auto stats = statsOf(relay, 1);
    QCOMPARE(stats.videoFramesSent, 0ull);
    QCOMPARE(stats.videoBytesSent, 0ull);
    QCOMPARE(stats.audioFramesSent + stats.audioFramesDropped, 0ull);
    QCOMPARE(relay.childCount(), 1); // still registered: removal is the caller's decision
}

void EncodedFrameRelayTest::upstreamChangeResynchronisesEveryChild() {
    RecordingLink first(false);
    RecordingLink second;
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), first.videoSender(), first.audioSender()));
    QVERIFY(relay.addChild(2, QStringLiteral("c2"), second.videoSender(), second.audioSender()));
    // The first child is held on frame 0 while the second runs freely.
    holdSenderAtGate(relay, first);
    // These queue behind frame 0 for the first child.
    relay.ingestVideoFrame(kUpstream, videoFrame(1, false));
    relay.ingestAudioFrame(kUpstream, audioFrame(1));

    QSignalSpy keyRequests(&relay, &EncodedFrameRelay::keyFrameRequired);
    // Setting the same upstream again is a no-op: no resync and no key-frame requests.
    relay.setUpstreamConnectionId(kUpstream);
    QVERIFY(keyRequests.isEmpty());

    // A different upstream puts every child back to waiting, with one key-frame request each, and
    // discards frames queued from the old source.
    relay.setUpstreamConnectionId(QStringLiteral("up-2"));
    QCOMPARE(keyRequests.size(), 2);
    QSet<quint64> asked{keyRequests.at(0).at(0).toULongLong(), keyRequests.at(1).at(0).toULongLong()};
    QCOMPARE(asked, (QSet<quint64>{1, 2}));
    QVERIFY(statsOf(relay, 1).waitingForKeyFrame);
    QVERIFY(statsOf(relay, 2).waitingForKeyFrame);

    // The old source's frames queued for the slow child are gone.
    first.open();
    relay.ingestVideoFrame(QStringLiteral("up-2"), videoFrame(9, true));
    // Frame 0 was already inside the sender, so it still arrives; delta 1 and audio 1 were
    // discarded.
    QTRY_COMPARE_WITH_TIMEOUT(first.videoIds(), (std::vector<quint32>{0, 9}), 5000);
    QVERIFY(first.audioSequences().empty());
}

// The coordinator may drop a child from inside a key-frame request (its link is gone); the relay must
// not be walking its table at that moment.
void EncodedFrameRelayTest::keyFrameSlotMayRemoveChildren() {
    RecordingLink slow(false);
    RecordingLink alsoSlow(false);
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    QVERIFY(relay.addChild(1, QStringLiteral("c1"), slow.videoSender(), slow.audioSender()));
    QVERIFY(relay.addChild(2, QStringLiteral("c2"), alsoSlow.videoSender(), alsoSlow.audioSender()));
    relay.ingestVideoFrame(kUpstream, videoFrame(0, true));
    // Both sender threads are now blocked on frame 0, so both queues will fill.
    QTRY_VERIFY_WITH_TIMEOUT(slow.hasWaiter() && alsoSlow.hasWaiter(), 5000);
    // Fills both queues to capacity, so the next delta overflows both children in one ingest.
    for (quint32 id = 1; id <= 30; ++id) {
        relay.ingestVideoFrame(kUpstream, videoFrame(id, false));
    }
    // The first request removes the other child, a later one the child it names. The gates open first:
    // removal joins the sender thread.
    bool removedOther = false;
    // The count checks right after each call hold only if this slot runs during the emit, inside
    // the relay's own call.
    connect(&relay, &EncodedFrameRelay::keyFrameRequired, &relay, [&](qulonglong id) {
        slow.open();
        alsoSlow.open();
        if (!removedOther) {
            removedOther = true;
            relay.removeChild(id == 1 ? 2 : 1);
        } else {
            relay.removeChild(id);
        }
    });
    // The first request removes the other child, so that child's overflow request never happens
    // and one child remains.
    relay.ingestVideoFrame(kUpstream, videoFrame(31, false)); // both overflow
    QCOMPARE(relay.childCount(), 1);
    // The resync asks the remaining child for a key frame, and the slot's second branch removes
    // it.
    relay.setUpstreamConnectionId(QStringLiteral("up-2")); // the last child goes during the resync
    QCOMPARE(relay.childCount(), 0);
}

void EncodedFrameRelayTest::sendRateCountsVideoAndAudio() {
    RecordingLink links[3];
    // Nanoseconds on the fake clock that the relay reads instead of real time.
    qint64 now = 1'000'000'000;
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    relay.m_clockNs = [&now] { return now; };
    // Registered out of order: the list is sorted by child id.
    QVERIFY(relay.addChild(30, QStringLiteral("c30"), links[0].videoSender(), links[0].audioSender()));
    QVERIFY(relay.addChild(10, QStringLiteral("c10"), links[1].videoSender(), links[1].audioSender()));
    QVERIFY(relay.addChild(20, QStringLiteral("c20"), links[2].videoSender(), links[2].audioSender()));
    // Without a running timer, publishStats is only called by the test, so each measured interval
    // is exactly what the test adds to now.
    relay.m_statsTimer.stop(); // ticks are driven by hand below

    // 100 000 bytes of video and 25 000 of audio in one second: 1000 kbps.
    for (quint32 i = 0; i < 10; ++i) {
        // 10 frames of 10 000 bytes plus 5 packets of 5 000 bytes is 125 000 bytes, or 1 000 000
        // bits, over the 1 s step below: 1000 kbps per child.
        relay.ingestVideoFrame(kUpstream, videoFrame(i, true, 10'000));
    }
    for (quint32 i = 0; i < 5; ++i) {
        relay.ingestAudioFrame(kUpstream, audioFrame(i, 5'000));
    }
    for (auto& link : links) {
        // Statistics must only be published after every send has finished, or the byte counts
        // would be short.
        QTRY_COMPARE_WITH_TIMEOUT(link.audioSequences().size(), size_t(5), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(link.videoIds().size(), size_t(10), 5000);
    }
    QSignalSpy updates(&relay, &EncodedFrameRelay::statsUpdated);
    now += 1'000'000'000;
    relay.publishStats();
    QCOMPARE(updates.size(), 1);
    // The published list is ordered by child id even though the children were added as 30, 10, 20.
    const auto list = updates.at(0).at(0).value<QList<RelayChildStats>>();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(0).childNodeId, 10ull);
    QCOMPARE(list.at(1).childNodeId, 20ull);
    QCOMPARE(list.at(2).childNodeId, 30ull);
    for (const auto& stats : list) {
        QCOMPARE(stats.videoBytesSent, 100'000ull);
        QCOMPARE(stats.audioBytesSent, 25'000ull);
        QCOMPARE(stats.sendRateKbps, 1000.0);
        QCOMPARE(stats.connectionId, QStringLiteral("c%1").arg(stats.childNodeId));
    }
    // The total is the sum over the three children: 3 × 1000.
    QCOMPARE(relay.totalSendRateKbps(), 3000.0);

    // A quiet second reports 0; a tick without elapsed time reports 0 instead of dividing by zero.
    now += 1'000'000'000;
    relay.publishStats();
    QCOMPARE(relay.totalSendRateKbps(), 0.0);
    // Sent after the last publish with the clock unchanged, so the next tick sees bytes but zero
    // elapsed time.
    relay.ingestAudioFrame(kUpstream, audioFrame(9, 5'000));
    // 25 000 earlier audio bytes plus these 5 000.
    QTRY_COMPARE_WITH_TIMEOUT(statsOf(relay, 10).audioBytesSent, 30'000ull, 5000);
    relay.publishStats();
    QCOMPARE(relay.totalSendRateKbps(), 0.0);
}

void EncodedFrameRelayTest::statsTimerRunsOnlyWithChildren() {
    EncodedFrameRelay relay;
    // A 20 ms interval keeps the wait below short.
    relay.setStatsInterval(std::chrono::milliseconds(20));
    QSignalSpy updates(&relay, &EncodedFrameRelay::statsUpdated);
    // No senders are passed; only the statistics tick is under test here.
    QVERIFY(relay.addChild(1, QStringLiteral("c1")));
    QVERIFY(updates.wait(5000));
    QCOMPARE(updates.last().at(0).value<QList<RelayChildStats>>().size(), 1);
    relay.removeChild(1);
    QVERIFY(!relay.m_statsTimer.isActive());
    updates.clear();
    // No tick may arrive within 100 ms once the last child is gone.
    QVERIFY(!updates.wait(100));
}

void EncodedFrameRelayTest::removeAndStopJoinThreads() {
    const int baseline = threadCount();
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    // The weak pointer expires only when every copy of the sender lambda, which captures token,
    // has been destroyed.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    relay.setVideoSender([token](quint64, const QString&, const EncodedVideoFrame&) { return true; });
    // From here on, only copies of the sender keep the token alive.
    token.reset();
    for (quint64 id = 1; id <= 4; ++id) {
        QVERIFY(relay.addChild(id, QStringLiteral("c%1").arg(id)));
    }
    // One sender thread per child.
    QCOMPARE(threadCount(), baseline + 4);
    relay.ingestVideoFrame(kUpstream, videoFrame(1, true));

    // removeChild joins the child's thread before returning, so the count drops at once.
    relay.removeChild(2);
    QCOMPARE(threadCount(), baseline + 3);

    QSignalSpy counts(&relay, &EncodedFrameRelay::childCountChanged);
    QSignalSpy logs(&relay, &EncodedFrameRelay::logMessage);
    // Unlike removeChild, stop() clears all children with a single count change to 0 and no log
    // lines.
    relay.stop();
    QCOMPARE(threadCount(), baseline);
    QCOMPARE(counts.size(), 1);
    QCOMPARE(counts.at(0).at(0).toInt(), 0);
    QVERIFY(logs.isEmpty());
    QVERIFY(!relay.m_statsTimer.isActive());

    // The children's copies of the sender are gone; only the relay's default remains.
    relay.setVideoSender({});
    QVERIFY(watch.expired());
}

void EncodedFrameRelayTest::destructorJoinsWithoutSignals() {
    const int baseline = threadCount();
    int signalsSeen = 0;
    // Outlives the relay, so the connections below stay live for the whole of the relay's
    // destruction.
    QObject observer;
    {
        EncodedFrameRelay relay;
        QVERIFY(relay.addChild(1, QStringLiteral("c1")));
        QVERIFY(relay.addChild(2, QStringLiteral("c2")));
        // Connected only after both children exist, so only signals emitted during destruction
        // would count.
        connect(&relay, &EncodedFrameRelay::childCountChanged, &observer, [&] { ++signalsSeen; });
        connect(&relay, &EncodedFrameRelay::logMessage, &observer, [&] { ++signalsSeen; });
        QCOMPARE(threadCount(), baseline + 2);
    }
    // The destructor joins both sender threads while emitting neither childCountChanged nor
    // logMessage.
    QCOMPARE(threadCount(), baseline);
    QCOMPARE(signalsSeen, 0);
}

// A process limit of zero makes the kernel refuse the sender thread: a real refusal, not a fake. The
// limit does not bind root, so the child process first gives up root for "nobody". Done in a forked
// process so that neither the limit nor the identity touches the rest of the suite.
void EncodedFrameRelayTest::addChildFailsWhenNoThreadCanStart() {
#if defined(__SANITIZE_THREAD__)
    // Skipped under ThreadSanitizer, which cannot create threads in a child forked from a
    // multi-threaded process.
    QSKIP("ThreadSanitizer cannot start threads after forking a multi-threaded process");
#endif
    EncodedFrameRelay relay;
    // The forked child works on its own copy of the relay; the parent's relay is left untouched.
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        // Each failing step exits with its own status (10 to 14), so the parent's comparison with
        // 0 identifies where the child stopped.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(10);
        }
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) {
            _exit(11);
        }
        int logs = 0;
        QObject::connect(&relay, &EncodedFrameRelay::logMessage, [&logs] { ++logs; });
        if (relay.addChild(1, QStringLiteral("c1"))) {
            _exit(12);
        }
        if (relay.hasChildren() || relay.m_statsTimer.isActive()) {
            _exit(13);
        }
        // The refused thread must produce exactly one log line. _exit skips destructors and exit
        // handlers, so this status is what the parent sees.
        _exit(logs == 1 ? 0 : 14);
    }
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    // WIFEXITED rules out a crash or signal before the status comparison.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// Eight children fed a 60 fps / 50 fps mix from the main thread while children come and go; two of them
// are slow enough to overflow. Every frame offered to a child must end up sent or dropped.
void EncodedFrameRelayTest::manyChildrenUnderLoad() {
    const int baseline = threadCount();
    // Atomic because slowVideo runs on sender threads while the main thread reads the count.
    std::atomic<quint64> slowCalls{0};
    EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(kUpstream);
    // A 5 ms interval makes statistics ticks interleave with the load while processEvents runs.
    relay.setStatsInterval(std::chrono::milliseconds(5));

    // Frames offered to each child since it was added; this is the expected total of sent plus
    // dropped.
    struct Offered {
        quint64 video = 0;
        quint64 audio = 0;
    };
    std::map<quint64, Offered> offered;
    auto slowVideo = [&slowCalls](quint64, const QString&, const EncodedVideoFrame& frame) {
        // Busy work stands in for a congested link: slower than the feed, so its queue overflows.
        volatile quint64 sink = 0;
        // Each call reads 20 000 bytes from a 2 000-byte payload, slow enough that these children
        // fall behind the feed.
        for (int i = 0; i < 20000; ++i) {
            sink = sink + quint64(frame.data.at(i % frame.data.size()));
        }
        slowCalls.fetch_add(1);
        return true;
    };
    auto fastVideo = [](quint64, const QString&, const EncodedVideoFrame&) { return true; };
    auto audio = [](quint64, const QString&, const EncodedAudioFrame&) { return true; };
    // Set as the relay's audio sender, since add() passes only a video sender.
    relay.setAudioSender(audio);

    auto add = [&](quint64 id) {
        // Ids divisible by 4 are slow: 4 and 8 at first, then 12, 16 and 20 among the children
        // added later.
        const bool slow = id % 4 == 0;
        QVERIFY(relay.addChild(id, QStringLiteral("c%1").arg(id),
                               slow ? EncodedFrameRelay::VideoSender(slowVideo)
                                    : EncodedFrameRelay::VideoSender(fastVideo)));
        // A newly added child starts from zero offered frames.
        offered[id] = {};
    };
    for (quint64 id = 1; id <= 8; ++id) {
        add(id);
    }

    quint64 nextChild = 9;
    quint32 videoId = 0;
    quint32 audioSeq = 0;
    for (int step = 0; step < 3000; ++step) {
        // Six video frames for every five audio frames; a key frame every 60 video frames.
        if (step % 11 < 6) {
            // A key frame every 60 video frames lets an overflowed child recover well within the
            // run.
            const bool key = videoId % 60 == 0;
            relay.ingestVideoFrame(kUpstream, videoFrame(videoId++, key, 2000));
            // Every registered child is offered every frame, including children still waiting for
            // a key frame.
            for (auto& [id, counts] : offered) {
                ++counts.video;
            }
        } else {
            relay.ingestAudioFrame(kUpstream, audioFrame(audioSeq++));
            for (auto& [id, counts] : offered) {
                ++counts.audio;
            }
        }
        // Runs at steps 125, 375, ..., 2875, twelve times in all. Each run removes the lowest id
        // and adds the next one, so the run ends with children 13 to 20.
        if (step % 250 == 125) {
            const quint64 victim = offered.begin()->first;
            relay.removeChild(victim);
            offered.erase(victim);
            add(nextChild++);
        }
        if (step % 100 == 0) {
            // The test never returns to an event loop while feeding, so timer ticks only run here.
            QCoreApplication::processEvents(); // lets statistics ticks run in between
        }
    }
    QCOMPARE(relay.childCount(), 8);

    // Sender threads may still be draining queues, so the accounting is polled until every child's
    // sent plus dropped equals what it was offered.
    auto settled = [&] {
        for (const auto& stats : relay.snapshotStats()) {
            const Offered& counts = offered.at(stats.childNodeId);
            if (stats.videoFramesSent + stats.videoFramesDropped != counts.video ||
                stats.audioFramesSent + stats.audioFramesDropped != counts.audio) {
                return false;
            }
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 30000);
    QVERIFY(slowCalls.load() > 0);
    quint64 overflowDrops = 0;
    for (const auto& stats : relay.snapshotStats()) {
        // Every sent frame is counted with its full payload size: 50 bytes per audio packet, 2000
        // per video frame.
        QCOMPARE(stats.audioBytesSent, stats.audioFramesSent * 50);
        QCOMPARE(stats.videoBytesSent, stats.videoFramesSent * 2000);
        if (stats.childNodeId % 4 == 0) {
            overflowDrops += stats.videoFramesDropped;
        }
    }
    // At least one slow child must have overflowed, or the test never exercised the drop path
    // under load.
    QVERIFY(overflowDrops > 0);

    relay.stop();
    // stop() has joined every sender thread, including those of children added during the run.
    QCOMPARE(threadCount(), baseline);
}

// Creates a QCoreApplication without a GUI, giving the timers and signal spies an event
// dispatcher.
QTEST_GUILESS_MAIN(EncodedFrameRelayTest)
#include "EncodedFrameRelayTest.moc"
