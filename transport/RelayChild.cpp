/*
 * Relays frames to one child through a per-child sender thread. queueVideo and queueAudio append
 * under the mutex and wake the thread. run takes at most one audio and one video frame per wake-up
 * and calls the sender callbacks outside the lock, counting sent bytes and drops in atomics. Video
 * is held back until a key frame arrives, at first, after an overflow and after resynchronise. The
 * destructor calls stop; a second stop finds the thread already joined and returns.
 */
#include "transport/RelayChild.h"

#include <algorithm>
#include <optional>
#include <pthread.h>
#include <system_error>

namespace quor {

RelayChild::RelayChild(quint64 childNodeId, QString connectionId, RelayVideoSender videoSender,
                       RelayAudioSender audioSender, int videoQueueLimit, int audioQueueLimit)
    : m_childNodeId(childNodeId)
    , m_connectionId(std::move(connectionId))
    , m_videoSender(std::move(videoSender))
    , m_audioSender(std::move(audioSender))
    , m_videoQueueLimit(videoQueueLimit)
    , m_audioQueueLimit(audioQueueLimit) {}

// The thread runs code on this object, so it must be joined before the members are destroyed.
RelayChild::~RelayChild() {
    stop();
}

bool RelayChild::start(QString* error) {
    try {
        // The lambda captures this; stop, called from the destructor, keeps the object alive until
        // the thread ends.
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        if (error) {
            *error = QString::fromLocal8Bit(e.what());
        }
        return false;
    }
    // Visible in debuggers and `top -H`; the kernel keeps at most 15 characters.
    const QByteArray name = "relay " + QByteArray::number(m_childNodeId);
    // Example: "relay 12345678901" has 17 characters and is cut to "relay 123456789". The call's
    // result is ignored, so naming is best effort.
    pthread_setname_np(m_thread.native_handle(), name.left(15).constData());
    return true;
}

void RelayChild::stop() {
    {
        std::lock_guard lock(m_mutex);
        // Setting the flag and clearing the queues under one lock means the woken thread returns
        // without sending leftovers.
        m_stopping = true;
        m_videoQueue.clear();
        m_audioQueue.clear();
    }
    m_wake.notify_all();
    // Not joinable when start never succeeded or stop already joined the thread.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void RelayChild::dropOneQueuedVideoFrame() {
    // Key frames already queued are the child's way back to a decodable picture: spare them while any
    // other frame can go.
    auto victim = std::find_if(m_videoQueue.begin(), m_videoQueue.end(),
                               [](const EncodedVideoFrame& queued) { return !queued.keyFrame; });
    // Every queued frame is a key frame, so the oldest one goes.
    if (victim == m_videoQueue.end()) {
        victim = m_videoQueue.begin();
    }
    // Callers hold m_mutex and ensure the queue is not empty.
    m_videoQueue.erase(victim);
    m_videoFramesDropped.fetch_add(1, std::memory_order_relaxed);
}

RelayChild::VideoResult RelayChild::queueVideo(const EncodedVideoFrame& frame) {
    VideoResult result = VideoResult::Queued;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return VideoResult::Ignored;
        }
        // The flag starts true, so the first video frame a child gets is a key frame.
        if (m_waitingForKeyFrame) {
            if (!frame.keyFrame) {
                m_videoFramesDropped.fetch_add(1, std::memory_order_relaxed);
                return VideoResult::DroppedWaiting;
            }
            m_waitingForKeyFrame = false;
        }
        bool overflowed = false;
        // Example: limit 4 with four deltas queued. A new delta drops the oldest delta, then is
        // dropped itself and sets the wait (DroppedOverflow). A new key frame instead is appended,
        // bringing the queue back to 4. A limit of 0 or less empties the queue before appending.
        while (!m_videoQueue.empty() && qsizetype(m_videoQueue.size()) >= m_videoQueueLimit) {
            dropOneQueuedVideoFrame();
            overflowed = true;
        }
        // The incoming frame is counted as well, so one overflow adds at least two drops.
        if (overflowed && !frame.keyFrame) {
            // The picture is broken from here on: stop feeding deltas until a fresh key frame arrives.
            m_videoFramesDropped.fetch_add(1, std::memory_order_relaxed);
            m_waitingForKeyFrame = true;
            result = VideoResult::DroppedOverflow;
        } else {
            m_videoQueue.push_back(frame);
        }
    }
    m_wake.notify_one();
    return result;
}

void RelayChild::queueAudio(const EncodedAudioFrame& frame) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        // Audio has no key frames: the oldest frame simply gives way.
        while (!m_audioQueue.empty() && qsizetype(m_audioQueue.size()) >= m_audioQueueLimit) {
            m_audioQueue.pop_front();
            m_audioFramesDropped.fetch_add(1, std::memory_order_relaxed);
        }
        m_audioQueue.push_back(frame);
    }
    m_wake.notify_one();
}

void RelayChild::resynchronise() {
    std::lock_guard lock(m_mutex);
    // No notify is needed, since nothing was added and the thread keeps waiting.
    m_waitingForKeyFrame = true;
    m_videoQueue.clear();
    m_audioQueue.clear();
}

quint64 RelayChild::bytesSent() const {
    return m_videoBytesSent.load(std::memory_order_relaxed) +
           m_audioBytesSent.load(std::memory_order_relaxed);
}

RelayChildStats RelayChild::stats() const {
    RelayChildStats stats;
    stats.childNodeId = m_childNodeId;
    stats.connectionId = m_connectionId;
    stats.videoFramesSent = m_videoFramesSent.load(std::memory_order_relaxed);
    stats.videoBytesSent = m_videoBytesSent.load(std::memory_order_relaxed);
    stats.audioFramesSent = m_audioFramesSent.load(std::memory_order_relaxed);
    stats.audioBytesSent = m_audioBytesSent.load(std::memory_order_relaxed);
    stats.videoFramesDropped = m_videoFramesDropped.load(std::memory_order_relaxed);
    stats.audioFramesDropped = m_audioFramesDropped.load(std::memory_order_relaxed);
    // A plain field written by the main thread's statistics tick, read here without a lock.
    stats.sendRateKbps = sendRateKbps;
    {
        std::lock_guard lock(m_mutex);
        stats.waitingForKeyFrame = m_waitingForKeyFrame;
    }
    return stats;
}

void RelayChild::run() {
    for (;;) {
        std::optional<EncodedAudioFrame> audio;
        std::optional<EncodedVideoFrame> video;
        {
            std::unique_lock lock(m_mutex);
            // The predicate covers spurious wake-ups and notifications that arrive before the
            // thread waits.
            m_wake.wait(lock,
                        [this] { return m_stopping || !m_audioQueue.empty() || !m_videoQueue.empty(); });
            // Stopping wins over pending frames: anything still queued is never sent.
            if (m_stopping) {
                return;
            }
            // One of each per wake-up, audio first, so a burst of video never starves the sound.
            if (!m_audioQueue.empty()) {
                audio = std::move(m_audioQueue.front());
                m_audioQueue.pop_front();
            }
            if (!m_videoQueue.empty()) {
                video = std::move(m_videoQueue.front());
                m_videoQueue.pop_front();
            }
        }
        // The callback runs outside the lock so a slow link does not block queueing. A false
        // return counts as a drop; with no sender, the frame is discarded uncounted.
        if (audio && m_audioSender) {
            if (m_audioSender(m_childNodeId, m_connectionId, *audio)) {
                // Bytes count only the frame payload.
                m_audioBytesSent.fetch_add(quint64(audio->data.size()), std::memory_order_relaxed);
                m_audioFramesSent.fetch_add(1, std::memory_order_relaxed);
            } else {
                m_audioFramesDropped.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (video && m_videoSender) {
            if (m_videoSender(m_childNodeId, m_connectionId, *video)) {
                m_videoBytesSent.fetch_add(quint64(video->data.size()), std::memory_order_relaxed);
                m_videoFramesSent.fetch_add(1, std::memory_order_relaxed);
            } else {
                m_videoFramesDropped.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

} // namespace quor
