#pragma once

#include "transport/EncodedAudioFrame.h"
#include "transport/EncodedVideoFrame.h"
#include "transport/RelayChildStats.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class EncodedFrameRelayTest;

namespace quor {

class RelayChild;

// Fans encoded frames out, unchanged, to this node's child viewers. Each child has its own bounded queues
// and sender thread, so a slow child overflows its own queues (and is asked to resynchronise on a key
// frame) instead of holding up the main thread or its siblings.
//
// Thread: lives on the main thread; every operation, slot and signal runs there. The sender callables run
// on the children's sender threads and must stay valid until the child has been removed.
class EncodedFrameRelay : public QObject {
    Q_OBJECT

public:
    // Hands one frame to a child's link; true when the link took it.
    using VideoSender = std::function<bool(quint64 childNodeId, const QString& connectionId,
                                           const quor::EncodedVideoFrame& frame)>;
    using AudioSender = std::function<bool(quint64 childNodeId, const QString& connectionId,
                                           const quor::EncodedAudioFrame& frame)>;

    // The pseudo connection of the Host's own encoders.
    static const QString kLocalMediaConnectionId;

    explicit EncodedFrameRelay(QObject* parent = nullptr);
    ~EncodedFrameRelay() override;

    // Defaults for children registered without senders of their own; registered children keep theirs.
    void setVideoSender(VideoSender sender);
    void setAudioSender(AudioSender sender);

    // Registers a child and starts its sender thread. False for an empty connection id, an id already
    // registered, or a sender thread that could not be started; nothing changes then.
    bool addChild(quint64 childNodeId, const QString& connectionId, VideoSender videoSender = {},
                  AudioSender audioSender = {});
    // Returns once the child's sender thread has ended.
    void removeChild(quint64 childNodeId);
    // Removes every child; returns once every sender thread has ended.
    void stop();

    // Only frames of this connection are relayed. A change empties every child's queues and makes each
    // child wait for a key frame, since frames of the new source cannot follow those of the old one.
    void setUpstreamConnectionId(const QString& connectionId);

    bool hasChildren() const;
    int childCount() const;
    double totalSendRateKbps() const;
    QList<quor::RelayChildStats> snapshotStats() const;

    // The statistics period; 1000 ms unless shortened (tests).
    void setStatsInterval(std::chrono::milliseconds interval);

Q_SIGNALS:
    void keyFrameRequired(qulonglong childNodeId);
    void childCountChanged(int count);
    void statsUpdated(QList<quor::RelayChildStats> stats);
    void logMessage(QString message);

public Q_SLOTS:
    void ingestLocalVideoFrame(quor::EncodedVideoFrame frame);
    void ingestLocalAudioFrame(quor::EncodedAudioFrame frame);
    void ingestVideoFrame(QString connectionId, quor::EncodedVideoFrame frame);
    void ingestAudioFrame(QString connectionId, quor::EncodedAudioFrame frame);

private:
    friend class ::EncodedFrameRelayTest;

    void publishStats();
    static qint64 steadyNowNs();

    QHash<quint64, std::shared_ptr<RelayChild>> m_children;
    VideoSender m_videoSender;
    AudioSender m_audioSender;
    QString m_upstreamConnectionId;
    QTimer m_statsTimer;
    qint64 m_lastStatsTimeNs = 0;
    std::function<qint64()> m_clockNs; // steady clock in ns; replaced only by tests
    int m_videoQueueLimit = 30;
    int m_audioQueueLimit = 25;
};

} // namespace quor
