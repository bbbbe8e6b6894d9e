/*
 * Owns the Host's one capture thread. start joins any earlier worker, checks the preset and
 * bitrate, then runs a HostCaptureLoop inside a new jthread that gets copies of the catalog and
 * timing sink, so setters called later affect only the next start. stop asks the thread to stop
 * through its stop token and waits for it. The destructor calls stop, so the loop never outlives
 * the object it signals through.
 */
#include "media/HostMediaPipeline.h"

#include "media/HostCaptureLoop.h"

#include <system_error>

namespace quor {

HostMediaPipeline::HostMediaPipeline(QObject* parent)
    : QObject(parent)
    , catalog_(H264BackendCatalog::system()) {
    qRegisterMetaType<quor::EncodedVideoFrame>();
}

HostMediaPipeline::~HostMediaPipeline() {
    stop();
}

bool HostMediaPipeline::start(const QualityPreset& preset, int bitrateKbps) {
    stop();
    // Cleared after the old worker has been joined, so a request made for the previous stream does
    // not force a key frame in the new one.
    keyFrameRequested_.store(false);
    if (preset.width < 1 || preset.height < 1 || preset.fps < 1 || bitrateKbps < 1) {
        return false;
    }
    HostCaptureLoop::Settings settings{preset.width, preset.height, preset.fps, bitrateKbps};
    try {
        worker_ =
            std::jthread([this, settings, catalog = catalog_, sink = timingSink_](std::stop_token stop) {
                HostCaptureLoop loop(*this, settings, catalog, sink);
                loop.run(stop);
            });
    } catch (const std::system_error& failure) {
        // The system refused a thread (resource limits): report it like any start-up failure.
        Q_EMIT pipelineError(tr("无法创建画面采集线程：%1").arg(QString::fromLocal8Bit(failure.what())));
        return false;
    }
    return true;
}

void HostMediaPipeline::stop() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

bool HostMediaPipeline::isRunning() const {
    return worker_.joinable();
}

void HostMediaPipeline::setEncoderBackendCatalog(H264BackendCatalog catalog) {
    catalog_ = std::move(catalog);
}

void HostMediaPipeline::setFrameTimingSink(FrameTimingSink sink) {
    timingSink_ = std::move(sink);
}

void HostMediaPipeline::requestKeyFrame() {
    keyFrameRequested_.store(true);
}

} // namespace quor
