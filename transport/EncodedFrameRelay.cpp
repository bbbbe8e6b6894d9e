/*
 * Relays encoded video and audio from one upstream connection, or from the Host's own encoders, to
 * RelayChild objects that queue and send on their own threads. Frames from any other connection
 * are dropped. A newly added child, each child resynchronised by an upstream change and any child
 * whose video queue overflows each lead to keyFrameRequired. A timer that runs only while children
 * exist turns each child's byte total into a send rate and publishes sorted statistics.
 */
#include "transport/EncodedFrameRelay.h"

#include "transport/RelayChild.h"
#include "transport/TransportMetaTypes.h"

#include <algorithm>

namespace quor {

namespace {

constexpr std::chrono::milliseconds kDefaultStatsInterval{1000};
constexpr int kVideoQueueLimit = 30; // about half a second at 60 fps
constexpr int kAudioQueueLimit = 25; // half a second of 20 ms packets

} // namespace

// The local ingest slots switch the upstream id to this value for the length of one frame.
const QString EncodedFrameRelay::kLocalMediaConnectionId = QStringLiteral("__host-local-media__");

// The queue limits are passed by value to each child in addChild, so children added earlier keep
// the limits they were given.
EncodedFrameRelay::EncodedFrameRelay(QObject* parent)
    : QObject(parent)
    , m_clockNs(&EncodedFrameRelay::steadyNowNs)
    , m_videoQueueLimit(kVideoQueueLimit)
    , m_audioQueueLimit(kAudioQueueLimit) {
    registerTransportMetaTypes();
    m_statsTimer.setInterval(kDefaultStatsInterval);
    m_statsTimer.setTimerType(Qt::CoarseTimer);
    connect(&m_statsTimer, &QTimer::timeout, this, &EncodedFrameRelay::publishStats);
    m_lastStatsTimeNs = m_clockNs();
}

// The table is emptied before the children are stopped, so nothing iterates it while their threads
// are joined; no signal is emitted here.
EncodedFrameRelay::~EncodedFrameRelay() {
    m_statsTimer.stop();
    const auto children = std::exchange(m_children, {});
    for (const auto& child : children) {
        child->stop();
    }
}

qint64 EncodedFrameRelay::steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void EncodedFrameRelay::setVideoSender(VideoSender sender) {
    m_videoSender = std::move(sender);
}

void EncodedFrameRelay::setAudioSender(AudioSender sender) {
    m_audioSender = std::move(sender);
}

void EncodedFrameRelay::setStatsInterval(std::chrono::milliseconds interval) {
    m_statsTimer.setInterval(interval);
}

// Per-child senders take precedence over the defaults, which are copied now, so a later
// setVideoSender leaves this child unchanged. On success an idle stats timer starts with a fresh
// reference time, so the first rate does not span idle time, and a key frame is requested for the
// child.
bool EncodedFrameRelay::addChild(quint64 childNodeId, const QString& connectionId, VideoSender videoSender,
                                 AudioSender audioSender) {
    if (connectionId.isEmpty() || m_children.contains(childNodeId)) {
        return false;
    }
    auto child = std::make_shared<RelayChild>(
        childNodeId, connectionId, videoSender ? std::move(videoSender) : m_videoSender,
        audioSender ? std::move(audioSender) : m_audioSender, m_videoQueueLimit, m_audioQueueLimit);
    QString error;
    if (!child->start(&error)) {
        // A child without a sender thread would only fill its queues: leave it out altogether.
        Q_EMIT logMessage(tr("无法为下游 Viewer %1 启动发送线程：%2").arg(childNodeId).arg(error));
        return false;
    }
    m_children.insert(childNodeId, child);
    if (!m_statsTimer.isActive()) {
        m_lastStatsTimeNs = m_clockNs();
        m_statsTimer.start();
    }
    Q_EMIT logMessage(tr("开始为下游 Viewer %1 中继（%2）").arg(childNodeId).arg(connectionId));
    Q_EMIT childCountChanged(int(m_children.size()));
    Q_EMIT keyFrameRequired(childNodeId);
    return true;
}

// Unknown ids are ignored; the stats timer stops together with the last child.
void EncodedFrameRelay::removeChild(quint64 childNodeId) {
    const auto child = m_children.take(childNodeId);
    if (!child) {
        return;
    }
    child->stop();
    Q_EMIT logMessage(tr("停止为下游 Viewer %1 中继").arg(childNodeId));
    if (m_children.isEmpty()) {
        m_statsTimer.stop();
    }
    Q_EMIT childCountChanged(int(m_children.size()));
}

// childCountChanged is emitted only when there was at least one child to remove.
void EncodedFrameRelay::stop() {
    if (m_children.isEmpty()) {
        return;
    }
    m_statsTimer.stop();
    const auto children = std::exchange(m_children, {});
    for (const auto& child : children) {
        child->stop();
    }
    Q_EMIT childCountChanged(0);
}

// A repeated id changes nothing, so queued frames survive it.
void EncodedFrameRelay::setUpstreamConnectionId(const QString& connectionId) {
    if (connectionId == m_upstreamConnectionId) {
        return;
    }
    m_upstreamConnectionId = connectionId;
    // Copy first: a slot of keyFrameRequired may add or remove children.
    const auto children = m_children;
    for (const auto& child : children) {
        child->resynchronise();
        Q_EMIT keyFrameRequired(child->childNodeId());
    }
}

bool EncodedFrameRelay::hasChildren() const {
    return !m_children.isEmpty();
}

int EncodedFrameRelay::childCount() const {
    return int(m_children.size());
}

// Sums the rates from the last publishStats, so it reads 0 until the first tick.
double EncodedFrameRelay::totalSendRateKbps() const {
    double total = 0.0;
    for (const auto& child : m_children) {
        total += child->sendRateKbps;
    }
    return total;
}

// QHash order is arbitrary; sorting by child id gives listeners a stable order.
QList<RelayChildStats> EncodedFrameRelay::snapshotStats() const {
    QList<RelayChildStats> stats;
    stats.reserve(m_children.size());
    for (const auto& child : m_children) {
        stats.append(child->stats());
    }
    std::sort(stats.begin(), stats.end(), [](const RelayChildStats& a, const RelayChildStats& b) {
        return a.childNodeId < b.childNodeId;
    });
    return stats;
}

// The upstream id is swapped to the local one for this call and restored afterwards, so local
// frames pass the filter whatever the current upstream is.
void EncodedFrameRelay::ingestLocalVideoFrame(EncodedVideoFrame frame) {
    const QString remembered = std::exchange(m_upstreamConnectionId, kLocalMediaConnectionId);
    ingestVideoFrame(kLocalMediaConnectionId, std::move(frame));
    m_upstreamConnectionId = remembered;
}

void EncodedFrameRelay::ingestLocalAudioFrame(EncodedAudioFrame frame) {
    const QString remembered = std::exchange(m_upstreamConnectionId, kLocalMediaConnectionId);
    ingestAudioFrame(kLocalMediaConnectionId, std::move(frame));
    m_upstreamConnectionId = remembered;
}

// Every child is offered the frame; children that overflowed are collected and signalled only
// after the loop.
void EncodedFrameRelay::ingestVideoFrame(QString connectionId, EncodedVideoFrame frame) {
    if (connectionId.isEmpty() || connectionId != m_upstreamConnectionId || frame.data.isEmpty()) {
        return;
    }
    QList<quint64> overflowed;
    for (const auto& child : std::as_const(m_children)) {
        if (child->queueVideo(frame) == RelayChild::VideoResult::DroppedOverflow) {
            overflowed.append(child->childNodeId());
        }
    }
    // Reported after the fan-out, so a slot reacting to the request cannot change the table under it.
    for (const quint64 childNodeId : std::as_const(overflowed)) {
        Q_EMIT logMessage(tr("下游 Viewer %1 视频队列溢出，等待新的关键帧").arg(childNodeId));
        Q_EMIT keyFrameRequired(childNodeId);
    }
}

void EncodedFrameRelay::ingestAudioFrame(QString connectionId, EncodedAudioFrame frame) {
    if (connectionId.isEmpty() || connectionId != m_upstreamConnectionId || frame.data.isEmpty()) {
        return;
    }
    for (const auto& child : std::as_const(m_children)) {
        child->queueAudio(frame);
    }
}

// Each child's rate comes from its byte growth since the last tick: 250,000 bytes over 1.0 s gives
// 250000·8/1/1000 = 2000 kbps. A total below the previous one, or a zero elapsed time, gives 0.
void EncodedFrameRelay::publishStats() {
    const qint64 now = m_clockNs();
    const double elapsedSeconds = double(now - m_lastStatsTimeNs) / 1e9;
    m_lastStatsTimeNs = now;
    for (const auto& child : std::as_const(m_children)) {
        const quint64 total = child->bytesSent();
        const quint64 delta = total >= child->lastByteTotal ? total - child->lastByteTotal : 0;
        child->lastByteTotal = total;
        child->sendRateKbps = elapsedSeconds > 0.0 ? double(delta) * 8.0 / elapsedSeconds / 1000.0 : 0.0;
    }
    Q_EMIT statsUpdated(snapshotStats());
}

} // namespace quor
