/*
 * Checks the transport records with Qt Test: their default values, their QMetaType registration
 * under namespace-qualified names, and their passing from a plain thread to the main thread
 * through queued signals. RecordCarrier only declares signals; the test connects them to lambdas
 * whose context object lives on the main thread, so emissions from a std::thread are queued and
 * run only once the main thread's event loop processes them. Values emitted by value are then
 * compared field by field on the receiving side.
 */
#include "transport/TransportMetaTypes.h"

#include <QSignalSpy>
#include <QTest>
#include <thread>

using namespace quor;

// Carries records from a plain worker thread to the main thread through queued connections, as the media
// threads and the WebRTC library's threads do.
class RecordCarrier : public QObject {
    Q_OBJECT

Q_SIGNALS:
    // Signals take their records by value, so a queued connection has to copy each one into the
    // event.
    void video(quor::EncodedVideoFrame frame);
    void audio(quor::EncodedAudioFrame frame);
    void peerStats(quor::WebRtcPeerStats stats);
    void relayStats(QList<quor::RelayChildStats> stats);
};

// QTest runs each private slot as a separate test function.
class TransportRecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaults();
    void registeredUnderQualifiedNames();
    void crossThreadsByValueSharingPayload();
};

// Records built with no arguments must hold the expected defaults, among them 960 samples and 2
// channels for audio, an RTT of -1 and a relay child that waits for a key frame.
void TransportRecordsTest::defaults() {
    const EncodedVideoFrame video;
    QVERIFY(video.data.isEmpty());
    QCOMPARE(video.frameId, 0u);
    QCOMPARE(video.timestampUs, 0);
    QCOMPARE(video.receivedAtUs, 0u);
    QVERIFY(!video.keyFrame);

    const EncodedAudioFrame audio;
    QVERIFY(audio.data.isEmpty());
    QCOMPARE(audio.sequence, 0u);
    QCOMPARE(audio.samplesPerChannel, quint16(960));
    QCOMPARE(audio.channels, quint8(2));

    const WebRtcPeerStats peer;
    QCOMPARE(peer.peerId, 0u);
    QVERIFY(peer.connectionId.isEmpty());
    QCOMPARE(peer.rttMs, -1.0);
    QCOMPARE(peer.packetLossPercent, 0.0);
    QCOMPARE(peer.videoRetransmitDeadlineMs, 0);
    QCOMPARE(peer.syntheticDroppedTotal, 0u);

    const RelayChildStats child;
    QCOMPARE(child.childNodeId, 0u);
    QCOMPARE(child.videoFramesSent + child.videoBytesSent + child.audioFramesSent + child.audioBytesSent +
                 child.videoFramesDropped + child.audioFramesDropped,
             0u);
    QCOMPARE(child.sendRateKbps, 0.0);
    QVERIFY(child.waitingForKeyFrame);
}

// fromName finds a type only once it is registered, so registerTransportMetaTypes must run first;
// NeedsConstruction confirms the types are not treated as trivial.
void TransportRecordsTest::registeredUnderQualifiedNames() {
    registerTransportMetaTypes();
    for (const char* name : {"quor::EncodedVideoFrame", "quor::EncodedAudioFrame", "quor::WebRtcPeerStats",
                             "quor::RelayChildStats", "QList<quor::RelayChildStats>"}) {
        const QMetaType type = QMetaType::fromName(name);
        QVERIFY2(type.isValid(), name);
        QVERIFY2(type.flags().testFlag(QMetaType::NeedsConstruction), name);
    }
    QCOMPARE(QMetaType::fromType<EncodedVideoFrame>().name(), "quor::EncodedVideoFrame");
}

// All four signals are emitted from one worker thread and must arrive on the main thread with
// their field values intact.
void TransportRecordsTest::crossThreadsByValueSharingPayload() {
    registerTransportMetaTypes();
    RecordCarrier carrier;
    QObject receiver;
    QList<EncodedVideoFrame> videos;
    QList<EncodedAudioFrame> audios;
    QList<WebRtcPeerStats> peers;
    QList<QList<RelayChildStats>> relays;
    // With receiver living on the main thread and the emitter on another thread, the automatic
    // connection type queues each call.
    connect(&carrier, &RecordCarrier::video, &receiver,
            [&](const EncodedVideoFrame& f) { videos.append(f); });
    connect(&carrier, &RecordCarrier::audio, &receiver,
            [&](const EncodedAudioFrame& f) { audios.append(f); });
    connect(&carrier, &RecordCarrier::peerStats, &receiver,
            [&](const WebRtcPeerStats& s) { peers.append(s); });
    connect(&carrier, &RecordCarrier::relayStats, &receiver,
            [&](const QList<RelayChildStats>& s) { relays.append(s); });

    EncodedVideoFrame frame;
    frame.data = QByteArray("\x00\x00\x00\x01\x65", 5);
    frame.frameId = 42;
    frame.keyFrame = true;
    // Kept to show later that the delivered copy refers to the same bytes, as QByteArray shares
    // its data on copy.
    const char* payload = frame.data.constData();
    std::thread worker([&] {
        Q_EMIT carrier.video(frame);
        EncodedAudioFrame audio;
        audio.data = QByteArray(3, 'a');
        audio.sequence = 7;
        Q_EMIT carrier.audio(audio);
        WebRtcPeerStats stats;
        stats.connectionId = QStringLiteral("c-1");
        stats.rttMs = 12.5;
        Q_EMIT carrier.peerStats(stats);
        RelayChildStats child;
        child.childNodeId = 3;
        Q_EMIT carrier.relayStats({child});
    });
    worker.join();
    // After join all signals have been emitted, yet none has been delivered, since the main event
    // loop has not run.
    QVERIFY(videos.isEmpty()); // queued: nothing ran on the worker thread
    // Spins the event loop until the last emitted signal arrives; queued events from one thread to
    // one receiver arrive in order, so the others are there too.
    QTRY_COMPARE(relays.size(), 1);
    QCOMPARE(videos.size(), 1);
    QCOMPARE(videos.at(0).frameId, 42u);
    QVERIFY(videos.at(0).keyFrame);
    QCOMPARE(videos.at(0).data.constData(), payload); // the copy shares the payload
    QCOMPARE(audios.at(0).sequence, 7u);
    QCOMPARE(peers.at(0).connectionId, QStringLiteral("c-1"));
    QCOMPARE(peers.at(0).rttMs, 12.5);
    QCOMPARE(relays.at(0).at(0).childNodeId, 3u);
}

// Builds a main function with a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TransportRecordsTest)
#include "TransportRecordsTest.moc"
