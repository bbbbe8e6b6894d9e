#pragma once

#include "transport/EncodedAudioFrame.h"
#include "transport/EncodedVideoFrame.h"
#include "transport/RelayChildStats.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quor {

using RelayVideoSender =
    std::function<bool(quint64 childNodeId, const QString& connectionId, const EncodedVideoFrame& frame)>;
using RelayAudioSender =
    std::function<bool(quint64 childNodeId, const QString& connectionId, const EncodedAudioFrame& frame)>;

// One child viewer of the relay: two bounded queues and the sender thread that drains them into the
// child's link.
//
// Threads: constructed, fed, flagged and stopped on the main thread; run() is the sender thread. The
// queues, the key-frame wait and the stopping flag are guarded by m_mutex; the counters are atomics that
// the sender thread writes and the main thread reads.
class RelayChild {
public:
    // What queueing one video frame did.
    enum class VideoResult {
        Queued,
        Ignored,         // the child is stopping
        DroppedWaiting,  // the child waits for a key frame and this is not one
        DroppedOverflow, // the queue was full and this non-key frame was dropped: the child now waits
    };

    RelayChild(quint64 childNodeId, QString connectionId, RelayVideoSender videoSender,
               RelayAudioSender audioSender, int videoQueueLimit, int audioQueueLimit);
    ~RelayChild();

    RelayChild(const RelayChild&) = delete;
    RelayChild& operator=(const RelayChild&) = delete;

    // Starts the sender thread; false (and the reason) when the system refuses another thread.
    bool start(QString* error);
    // Ends the sender thread, discarding whatever is still queued; returns after joining it.
    void stop();

    VideoResult queueVideo(const EncodedVideoFrame& frame);
    void queueAudio(const EncodedAudioFrame& frame);
    // Forgets everything queued and waits for the next key frame (a new upstream source).
    void resynchronise();

    quint64 childNodeId() const { return m_childNodeId; }
    const QString& connectionId() const { return m_connectionId; }
    quint64 bytesSent() const;
    // Counters without a lock; the key-frame wait under the mutex; sendRateKbps as last computed.
    RelayChildStats stats() const;

    // Main-thread bookkeeping of the statistics tick.
    quint64 lastByteTotal = 0;
    double sendRateKbps = 0.0;

private:
    void run();
    void dropOneQueuedVideoFrame();

    const quint64 m_childNodeId;
    const QString m_connectionId;
    const RelayVideoSender m_videoSender;
    const RelayAudioSender m_audioSender;
    const int m_videoQueueLimit;
    const int m_audioQueueLimit;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<EncodedVideoFrame> m_videoQueue; // bound m_videoQueueLimit; overflow drops the oldest non-key
    std::deque<EncodedAudioFrame> m_audioQueue; // bound m_audioQueueLimit; overflow drops the oldest
    bool m_waitingForKeyFrame = true;
    bool m_stopping = false;

    std::atomic<quint64> m_videoFramesSent{0};
    std::atomic<quint64> m_videoBytesSent{0};
    std::atomic<quint64> m_audioFramesSent{0};
    std::atomic<quint64> m_audioBytesSent{0};
    std::atomic<quint64> m_videoFramesDropped{0};
    std::atomic<quint64> m_audioFramesDropped{0};

    std::thread m_thread;
};

} // namespace quor
