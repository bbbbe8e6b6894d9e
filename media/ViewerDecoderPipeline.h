#pragma once

#include "transport/EncodedVideoFrame.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quor {

// Decodes the access units of a Viewer's upstream link on a thread of its own and emits each picture.
// Lives on the main thread; submitFrame, start, stop and destruction run there. All signals are emitted
// on the decode thread. The input queue holds at most three access units: a decoder that falls behind
// drops the oldest rather than adding delay.
class ViewerDecoderPipeline : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxQueuedFrames = 3;

    explicit ViewerDecoderPipeline(QObject* parent = nullptr);
    ~ViewerDecoderPipeline() override;

    bool start(int width, int height, int fps);
    void stop();

public Q_SLOTS:
    void submitFrame(quor::EncodedVideoFrame frame);

Q_SIGNALS:
    void imageReady(QImage image);
    void frameDecoded(qulonglong receivedAtUs);
    void pipelineDiagnostics(QString message);
    void pipelineError(QString message);

private:
    struct DecodeWindow;

    void runDecodeLoop(std::stop_token stopToken, int width, int height, int fps);
    void flushPerformanceReport(DecodeWindow& window, bool forced);

    std::jthread worker_;
    std::mutex queueMutex_; // guards inputQueue_
    std::condition_variable_any queueCondition_;
    std::deque<EncodedVideoFrame> inputQueue_; // oldest first, never more than kMaxQueuedFrames

    // Submit statistics of the current report window: written by submitFrame, taken by the report.
    std::atomic<quint64> submittedFrames_{0};
    std::atomic<quint64> droppedFrames_{0};
    std::atomic<quint64> submittedBytes_{0};
    std::atomic<quint64> maxFrameBytes_{0};
    std::atomic<quint64> maxQueueDepth_{0};
};

} // namespace quor
