#pragma once

#include "media/CapturedFrame.h"
#include "media/DesktopDuplicationCapture.h"
#include "media/H264BackendCatalog.h"
#include "media/HostMediaPipeline.h"
#include "media/MfH264Encoder.h"
#include "media/PerformanceWindow.h"

#include <stop_token>

namespace quor {

// The body of the Host video thread: start-up, the paced capture and encode loop, recovery from a lost
// desktop and from a failing hardware encoder, and the performance reports. Created, run and destroyed on
// the pipeline's worker thread; it talks to the main thread only through the pipeline's signals and its
// atomic key-frame flag.
class HostCaptureLoop {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        int fps = 0;
        int bitrateKbps = 0;
    };

    static constexpr int kCaptureTimeoutMs = 16;
    static constexpr qint64 kReportWindowNs = 5'000'000'000;

    HostCaptureLoop(HostMediaPipeline& pipeline, const Settings& settings, H264BackendCatalog catalog,
                    HostMediaPipeline::FrameTimingSink timingSink);

    void run(std::stop_token stop);

private:
    bool initializeEncoder();
    bool rebuildAfterAccessLost();
    bool fallBackToSoftware();
    // Handles one captured picture; false when the loop must end.
    bool encodeFrame(qint64 frameStartNs, const CaptureTiming& captureTiming);
    void pace();
    void flush(bool final);

    HostMediaPipeline& pipeline_;
    Settings settings_;
    HostMediaPipeline::FrameTimingSink timingSink_;
    DesktopDuplicationCapture capturer_;
    MfH264Encoder encoder_;
    MfH264Encoder::Policy policy_;
    QString errorText_;
    CapturedFrame frame_;
    QList<EncodedVideoFrame> units_;
    qint64 intervalUs_ = 0;
    qint64 deadlineBaseNs_ = 0;
    PerformanceWindow window_;
};

} // namespace quor
