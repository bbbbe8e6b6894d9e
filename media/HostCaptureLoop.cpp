/*
 * Drives the Host's video capture on the worker thread: it grabs a desktop picture, encodes it,
 * emits the encoded units through the pipeline's signals, then sleeps to a fixed per-frame
 * deadline. The encoder decides whether the capturer delivers CPU or GPU frames. Lost capture
 * access rebuilds both capturer and encoder, and a failing hardware or GPU-conversion encode
 * switches the policy to software encoding for the rest of the run. A statistics window collects
 * timings and is reported as a diagnostics line every kReportWindowNs and once more at stop.
 * errorText_ is the single error buffer that every step writes into.
 */
#include "media/HostCaptureLoop.h"

#include "media/MediaFoundationScope.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <thread>

namespace quor {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("quor::HostMediaPipeline", text);
}

qint64 steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString onOff(bool value) {
    return value ? tr("启用") : tr("未启用");
}

} // namespace

HostCaptureLoop::HostCaptureLoop(HostMediaPipeline& pipeline, const Settings& settings,
                                 H264BackendCatalog catalog, HostMediaPipeline::FrameTimingSink timingSink)
    : pipeline_(pipeline)
    , settings_(settings)
    , timingSink_(std::move(timingSink))
    , encoder_(std::move(catalog)) {}

// Resetting first lets a rebuild or a fallback reopen the encoder from a closed state; policy_
// carries whatever fallBackToSoftware has set.
bool HostCaptureLoop::initializeEncoder() {
    encoder_.reset();
    if (!encoder_.initialize(settings_.width, settings_.height, settings_.fps, settings_.bitrateKbps,
                             errorText_, policy_)) {
        return false;
    }
    for (const QString& line : encoder_.logLines()) {
        Q_EMIT pipeline_.pipelineDiagnostics(line);
    }
    return true;
}

void HostCaptureLoop::run(std::stop_token stop) {
    MediaFoundationScope scope;
    // A failure here emits pipelineError without pipelineStopped, since the loop never began.
    if (!scope.start(errorText_) || !capturer_.initialize(errorText_) || !initializeEncoder()) {
        Q_EMIT pipeline_.pipelineError(errorText_);
        return;
    }
    Q_EMIT pipeline_.pipelineStarted(QStringLiteral("%1×%2 → %3×%4 @ %5 FPS")
                                         .arg(capturer_.width())
                                         .arg(capturer_.height())
                                         .arg(settings_.width)
                                         .arg(settings_.height)
                                         .arg(settings_.fps));
    Q_EMIT pipeline_.pipelineDiagnostics(tr("采集 GPU 帧：%1；Hardware 编码器=%2；GPU 转换=%3；零拷贝=%4")
                                             .arg(capturer_.availability(), onOff(encoder_.isHardwareMft()),
                                                  onOff(encoder_.isGpuConversionEnabled()),
                                                  onOff(encoder_.isZeroCopy())));

    // fps must be positive here; at 60 fps the interval is 16666 µs.
    intervalUs_ = 1'000'000 / settings_.fps;
    deadlineBaseNs_ = steadyNowNs();
    window_.restart(deadlineBaseNs_);

    while (!stop.stop_requested()) {
        const qint64 frameStartNs = steadyNowNs();
        CaptureTiming captureTiming;
        // The capture path is asked of the encoder each frame, so it follows the encoder after a
        // rebuild or a fallback.
        const CaptureResult result =
            encoder_.needsCpuFrames()
                ? capturer_.captureCpuFrame(kCaptureTimeoutMs, frame_, errorText_, &captureTiming)
                : capturer_.captureGpuFrame(kCaptureTimeoutMs, frame_, errorText_, &captureTiming);
        window_.acquire.add(captureTiming.acquireUs);
        // A timeout records the acquire time and may flush the window, but it skips pacing, so the
        // next capture starts at once.
        if (result == CaptureResult::Timeout) {
            ++window_.timeouts;
            if (timingSink_) {
                timingSink_({result, captureTiming.acquireUs, 0, 0, 0, 0});
            }
            flush(false);
            continue;
        }
        // Only a failed rebuild ends the loop; a successful one simply captures again.
        if (result == CaptureResult::AccessLost) {
            if (!rebuildAfterAccessLost()) {
                Q_EMIT pipeline_.pipelineError(errorText_);
                break;
            }
            continue;
        }
        // Any other result is fatal and ends the loop.
        if (result != CaptureResult::Frame) {
            Q_EMIT pipeline_.pipelineError(errorText_);
            break;
        }
        if (!encodeFrame(frameStartNs, captureTiming)) {
            break;
        }
    }

    // The final flush reports whatever the window holds, even before a whole window has passed.
    flush(true);
    Q_EMIT pipeline_.pipelineStopped();
    encoder_.reset();
    capturer_.reset();
}

bool HostCaptureLoop::rebuildAfterAccessLost() {
    encoder_.reset();
    capturer_.reset();
    if (!capturer_.initialize(errorText_) || !initializeEncoder()) {
        return false;
    }
    Q_EMIT pipeline_.pipelineWarning(tr("X11 访问丢失后已重建采集设备、颜色转换器和编码器"));
    // The new encoder has to start on a key frame, so a request is left for encodeFrame to take.
    pipeline_.setKeyFrameRequest();
    flush(false);
    return true;
}

bool HostCaptureLoop::fallBackToSoftware() {
    Q_EMIT pipeline_.pipelineWarning(
        tr("GPU/Hardware 编码路径运行失败：%1；自动回退到 CPU BGRA + libx264 软件编码器").arg(errorText_));
    // policy_ keeps this value, so a later rebuild after lost access also reopens the software
    // path.
    policy_ = MfH264Encoder::Policy{true, true};
    if (!initializeEncoder()) {
        Q_EMIT pipeline_.pipelineError(errorText_);
        return false;
    }
    pipeline_.setKeyFrameRequest();
    // The pacing grid restarts from now, so the time spent reopening is not caught up with a burst
    // of frames.
    deadlineBaseNs_ = steadyNowNs();
    return true;
}

bool HostCaptureLoop::encodeFrame(qint64 frameStartNs, const CaptureTiming& captureTiming) {
    ++window_.inputFrames;
    if (captureTiming.cpuCopied) {
        window_.readback.add(captureTiming.copyUs);
    }
    // Frames carry the wall time of encoding in microseconds, not the time of capture.
    frame_.timestampUs = steadyNowNs() / 1000;
    if (pipeline_.takeKeyFrameRequest()) {
        // A refused key-frame request is only a warning, and its text is cleared so it does not
        // reach a later message.
        if (!encoder_.requestKeyFrame(errorText_)) {
            Q_EMIT pipeline_.pipelineWarning(errorText_);
            errorText_.clear();
        }
    }
    MfH264Encoder::EncodeTimings timings;
    const bool encoded = encoder_.encode(frame_, units_, errorText_, &timings);
    if (!encoded) {
        units_.clear(); // whatever a failed encode left behind is never sent
        // The hardware path (or a GPU converter) failing mid-stream is recoverable in software; the
        // software encoder failing is not.
        if (encoder_.isGpuConversionEnabled() || encoder_.isHardwareMft()) {
            // On success the loop carries on and the failed frame is dropped.
            return fallBackToSoftware();
        }
        Q_EMIT pipeline_.pipelineError(errorText_);
        return false;
    }
    window_.conversion.add(timings.conversionUs);
    window_.encode.add(timings.encodeUs);
    if (timings.readback) {
        window_.readback.add(timings.readbackUs);
    }
    window_.encodedUnits += quint64(units_.size());
    for (const EncodedVideoFrame& unit : std::as_const(units_)) {
        window_.encodedBytes += quint64(unit.data.size());
        window_.maxUnitBytes = std::max(window_.maxUnitBytes, quint64(unit.data.size()));
        Q_EMIT pipeline_.frameEncoded(unit);
    }
    units_.clear();
    const qint64 totalUs = (steadyNowNs() - frameStartNs) / 1000;
    window_.total.add(totalUs);
    // A frame counts as missed when capture to emit takes longer than one interval, for example 20
    // ms at 60 fps.
    if (totalUs > intervalUs_) {
        ++window_.missedDeadlines;
    }
    if (timingSink_) {
        timingSink_({CaptureResult::Frame, captureTiming.acquireUs, captureTiming.copyUs,
                     timings.conversionUs, timings.encodeUs, totalUs});
    }
    flush(false);
    pace();
    return true;
}

void HostCaptureLoop::pace() {
    // Each deadline is one interval after the previous deadline rather than after this frame's
    // start, which keeps frames on a fixed grid.
    const qint64 deadlineNs = deadlineBaseNs_ + intervalUs_ * 1000;
    for (qint64 now = steadyNowNs(); now < deadlineNs; now = steadyNowNs()) {
        // Whole milliseconds, a partial one counted as whole: the grid is kept by the deadline, not by
        // the length of the sleep.
        const qint64 waitMs = (deadlineNs - now + 999'999) / 1'000'000;
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
    const qint64 now = steadyNowNs();
    // More than one whole interval past the deadline restarts the grid at now instead of catching
    // up with a burst; otherwise the next deadline builds on this one.
    deadlineBaseNs_ = now > deadlineNs + intervalUs_ * 1000 ? now : deadlineNs;
}

void HostCaptureLoop::flush(bool final) {
    const qint64 now = steadyNowNs();
    if (!final && now - window_.windowStartNs < kReportWindowNs) {
        return;
    }
    // An empty window is never reported, not even by the final flush.
    if (window_.inputFrames == 0 && window_.timeouts == 0) {
        return;
    }
    Q_EMIT pipeline_.pipelineDiagnostics(window_.report(now, intervalUs_));
    window_.restart(now);
}

} // namespace quor
