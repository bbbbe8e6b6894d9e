#pragma once

#include "app/QualityPreset.h"
#include "media/CapturedFrame.h"
#include "media/H264BackendCatalog.h"
#include "transport/EncodedVideoFrame.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace quor {

// The Host's video stream: one worker thread captures the desktop, converts and encodes each picture at
// the preset's frame rate and emits every access unit as `frameEncoded`. The thread rebuilds capture and
// encoder when the desktop's geometry changes, falls back to libx264 when a hardware encoder fails, and
// reports its performance every five seconds.
//
// The object lives on the main thread; every signal is emitted on the worker thread and so reaches the
// main thread's receivers queued. `start`, `stop`, `isRunning` and the destructor belong to the main
// thread; `requestKeyFrame` may be called from any thread.
class HostMediaPipeline : public QObject {
    Q_OBJECT

public:
    // Durations of one capture attempt, handed to the frame timing sink (see below).
    struct FrameTimings {
        CaptureResult capture = CaptureResult::Error;
        qint64 acquireUs = 0;    // waiting for a changed desktop
        qint64 copyUs = 0;       // reading the pixels
        qint64 conversionUs = 0; // BGRA to NV12 (encoded frames only)
        qint64 encodeUs = 0;     // H.264 encoder (encoded frames only)
        qint64 totalUs = 0;      // the whole iteration (encoded frames only)
    };
    using FrameTimingSink = std::function<void(const FrameTimings&)>;

    explicit HostMediaPipeline(QObject* parent = nullptr);
    ~HostMediaPipeline() override;

    bool start(const QualityPreset& preset, int bitrateKbps);
    void stop();
    bool isRunning() const;

    // The encoders the next `start` may use (the system's libavcodec encoders by default).
    void setEncoderBackendCatalog(H264BackendCatalog catalog);
    // Called on the worker thread after every capture attempt, for measuring tools; set before `start`.
    void setFrameTimingSink(FrameTimingSink sink);

public Q_SLOTS:
    void requestKeyFrame();

Q_SIGNALS:
    void frameEncoded(quor::EncodedVideoFrame frame);
    void pipelineError(QString message);
    void pipelineWarning(QString message);
    void pipelineStarted(QString captureDescription);
    void pipelineDiagnostics(QString message);
    void pipelineStopped();

private:
    friend class HostCaptureLoop;

    // Taken by the capture loop before its next encode; several requests in between force one key frame.
    bool takeKeyFrameRequest() { return keyFrameRequested_.exchange(false); }
    void setKeyFrameRequest() { keyFrameRequested_.store(true); }

    std::jthread worker_;
    std::atomic<bool> keyFrameRequested_{false};
    H264BackendCatalog catalog_;
    FrameTimingSink timingSink_;
};

} // namespace quor
