/*
 * Decodes received H.264 frames on a worker thread. submitFrame pushes into a bounded queue under
 * queueMutex_ and drops the oldest frame when the queue is full. The worker started by start pops
 * frames, decodes them, and emits each image with its receive time. Submission counters are
 * atomics shared with the worker, which swaps them to zero for each report; decode counters live
 * in a DecodeWindow owned by the worker. stop requests the stop, wakes the worker, joins it and
 * clears the queue.
 */
#include "media/ViewerDecoderPipeline.h"

#include "media/MediaFoundationScope.h"
#include "media/MfH264Decoder.h"
#include "media/TimingStats.h"

#include <QCoreApplication>
#include <chrono>

namespace quor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportInterval = std::chrono::seconds(5);

// Microseconds on the steady clock; they are compared with frame.receivedAtUs for latency, so both
// must come from the same clock.
quint64 steadyNowUs() {
    return static_cast<quint64>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

void raiseToAtLeast(std::atomic<quint64>& target, quint64 value) {
    quint64 current = target.load();
    // A failed exchange reloads current, and the loop ends once the stored value is at least
    // value. e.g. stored 900 with threads offering 1200 and 1500 ends at 1500 in either order.
    while (current < value && !target.compare_exchange_weak(current, value)) {
    }
}

} // namespace

// Counters that only the decode thread touches.
struct ViewerDecoderPipeline::DecodeWindow {
    Clock::time_point start = Clock::now();
    quint64 decodedFrames = 0;
    quint64 imagesOut = 0;
    quint64 emptyOutputs = 0;
    TimingStats decodeTiming;
    TimingStats latencyTiming;
};

ViewerDecoderPipeline::ViewerDecoderPipeline(QObject* parent)
    : QObject(parent) {}

ViewerDecoderPipeline::~ViewerDecoderPipeline() {
    stop();
}

bool ViewerDecoderPipeline::start(int width, int height, int fps) {
    stop();
    // The arguments are checked after stop, so an invalid call also ends a running pipeline.
    if (width < 1 || height < 1 || fps < 1)
        return false;
    for (auto* counter :
         {&submittedFrames_, &droppedFrames_, &submittedBytes_, &maxFrameBytes_, &maxQueueDepth_})
        counter->store(0);
    // The thread captures this, so it must be joined before the object goes away, as stop does
    // from the destructor.
    worker_ = std::jthread([this, width, height, fps](std::stop_token stopToken) {
        runDecodeLoop(stopToken, width, height, fps);
    });
    return true;
}

void ViewerDecoderPipeline::stop() {
    if (worker_.joinable()) {
        worker_.request_stop();
        queueCondition_.notify_all();
        worker_.join();
    }
    std::lock_guard lock(queueMutex_);
    // Frames still queued when the worker ends are discarded, so a later start begins with an
    // empty queue.
    inputQueue_.clear();
}

void ViewerDecoderPipeline::submitFrame(quor::EncodedVideoFrame frame) {
    const auto bytes = static_cast<quint64>(frame.data.size());
    submittedFrames_.fetch_add(1);
    submittedBytes_.fetch_add(bytes);
    raiseToAtLeast(maxFrameBytes_, bytes);
    {
        std::lock_guard lock(queueMutex_);
        // At the limit the oldest frame is removed and counted as dropped, so the newest frames
        // are the ones decoded.
        if (inputQueue_.size() >= kMaxQueuedFrames) {
            inputQueue_.pop_front();
            droppedFrames_.fetch_add(1);
        }
        inputQueue_.push_back(std::move(frame));
        raiseToAtLeast(maxQueueDepth_, inputQueue_.size());
    }
    // The notify comes after the lock is released, so the woken worker need not block on the
    // mutex.
    queueCondition_.notify_one();
}

void ViewerDecoderPipeline::runDecodeLoop(std::stop_token stopToken, int width, int height, int fps) {
    MediaFoundationScope scope;
    QString error;
    if (!scope.start(error)) {
        Q_EMIT pipelineError(error);
        return;
    }
    MfH264Decoder decoder;
    if (!decoder.create(width, height, fps, error)) {
        Q_EMIT pipelineError(error);
        return;
    }
    DecodeWindow window;
    DecodedVideoFrame result;
    while (!stopToken.stop_requested()) {
        EncodedVideoFrame frame;
        {
            std::unique_lock lock(queueMutex_);
            // Waits for a queued frame or a stop request; false means a stop arrived while the
            // queue was empty.
            if (!queueCondition_.wait(lock, stopToken, [this] { return !inputQueue_.empty(); }))
                break;
            frame = std::move(inputQueue_.front());
            inputQueue_.pop_front();
        }
        const auto began = Clock::now();
        const bool decoded = decoder.decode(frame, result, error);
        const auto elapsed = Clock::now() - began;
        if (decoded) {
            ++window.decodedFrames;
            window.decodeTiming.add(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
            const quint64 nowUs = steadyNowUs();
            // Frames with no receive time, or one later than now, are left out rather than giving
            // a negative latency.
            if (frame.receivedAtUs != 0 && nowUs >= frame.receivedAtUs)
                window.latencyTiming.add(static_cast<qint64>(nowUs - frame.receivedAtUs));
            if (result.hasImage) {
                ++window.imagesOut;
                Q_EMIT imageReady(result.image);
                // These signals are emitted on the worker thread.
                Q_EMIT frameDecoded(result.receivedAtUs);
            } else {
                ++window.emptyOutputs;
            }
        } else {
            Q_EMIT pipelineError(error);
        }
        // Runs after every frame but returns early until the 5 s interval has passed.
        flushPerformanceReport(window, false);
    }
    // A forced final report covers the partial window before the decoder is released.
    flushPerformanceReport(window, true);
    decoder.reset();
}

void ViewerDecoderPipeline::flushPerformanceReport(DecodeWindow& window, bool forced) {
    const auto now = Clock::now();
    if (!forced && now - window.start < kReportInterval)
        return;
    // exchange reads and zeroes each counter in one step, so frames submitted during the report
    // count toward the next window.
    const quint64 submitted = submittedFrames_.exchange(0);
    const quint64 dropped = droppedFrames_.exchange(0);
    const quint64 bytes = submittedBytes_.exchange(0);
    const quint64 maxBytes = maxFrameBytes_.exchange(0);
    const quint64 peak = maxQueueDepth_.exchange(0);
    // An idle window emits nothing and only restarts its clock.
    if (submitted == 0 && window.decodedFrames == 0) {
        window.start = now;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - window.start).count();
    const double averageKiB =
        submitted == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(submitted) / 1024.0;
    Q_EMIT pipelineDiagnostics(
        QCoreApplication::translate(
            "quor::ViewerDecoderPipeline",
            "Viewer 解码性能（%1 秒）：收到 %2 个视频访问单元，送入解码 %3，输入覆盖 %4，"
            "输出图像 %5，无图像输出 %6；访问单元平均/最大 %7/%8 KiB；输入队列峰值 %9/%10；"
            "耗时平均/最大：解码及 NV12→RGB %11，接收→解码完成 %12")
            .arg(seconds, 0, 'f', 1)
            .arg(submitted)
            .arg(window.decodedFrames)
            .arg(dropped)
            .arg(window.imagesOut)
            .arg(window.emptyOutputs)
            .arg(averageKiB, 0, 'f', 1)
            .arg(static_cast<double>(maxBytes) / 1024.0, 0, 'f', 1)
            .arg(peak)
            .arg(kMaxQueuedFrames)
            .arg(formatTimingAverageMax(window.decodeTiming), formatTimingAverageMax(window.latencyTiming)));
    // Resetting the worker's counters starts the next window at this report's time.
    window = DecodeWindow{};
    window.start = now;
}

} // namespace quor
