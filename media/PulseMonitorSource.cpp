/*
 * Captures audio from a PulseAudio source through a private main loop that the capture thread
 * iterates itself. openDevice connects a context and looks up either the requested source or the
 * default sink's monitor, then reports the sample format. startStream opens a record stream on
 * that source, and nextPacket and releasePacket peek and drop one fragment at a time. Every setup
 * wait is bounded by connectTimeout_, and reads only dispatch what is already pending. close
 * releases the stream, the context and the main loop, and it can run again on a closed object
 * because each handle is checked and nulled.
 */
#include "media/PulseMonitorSource.h"

#include "media/HresultError.h"

#include <QCoreApplication>
#include <algorithm>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

namespace quor {
namespace {

// These step labels go into formatHresultError messages, so each failure names its stage together
// with the Pulse error code.
QString openStep() {
    return QCoreApplication::translate("quor::PulseMonitorSource", "打开默认系统输出设备");
}
QString startStep() {
    return QCoreApplication::translate("quor::PulseMonitorSource", "启动 PulseAudio 监视源");
}
QString readStep() {
    return QCoreApplication::translate("quor::PulseMonitorSource", "读取 PulseAudio 监视源数据");
}

// About 10 ms per fragment keeps capture latency low without waking the server for every few samples.
constexpr pa_usec_t kFragmentUs = 10000;

// Bounds the events handled per read so a flood of server messages cannot keep the capture loop busy.
constexpr int kMaxDispatchPerPass = 64;

// Formats the capture facade converts itself; any other sample format is recorded as float and converted by
// the server, so an unusual sink never stops the capture.
bool facadeReadsNatively(pa_sample_format_t format) {
    return format == PA_SAMPLE_FLOAT32LE || format == PA_SAMPLE_S16LE || format == PA_SAMPLE_S32LE;
}

} // namespace

PulseMonitorSource::PulseMonitorSource(QByteArray sourceName, std::chrono::milliseconds connectTimeout)
    : requestedSource_(std::move(sourceName))
    , connectTimeout_(connectTimeout) {}

PulseMonitorSource::~PulseMonitorSource() {
    close();
}

int PulseMonitorSource::contextError() const {
    // Without a context the code falls back to connection refused. A context reporting PA_OK still
    // yields PA_ERR_UNKNOWN, so a failure is never formatted with a success code.
    const int code = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED;
    return code != PA_OK ? code : PA_ERR_UNKNOWN;
}

bool PulseMonitorSource::iterateUntil(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    // Once the deadline has passed, no further iteration is attempted and the caller treats it as
    // failure.
    if (now >= deadline) {
        return false;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // The prepare timeout is in microseconds and is capped at 100 ms, which also keeps it within
    // int. With 2.5 s left, one pass still waits at most 100000 us before returning to the
    // caller's state check.
    if (pa_mainloop_prepare(mainloop_, static_cast<int>(std::min<std::int64_t>(remaining.count(), 100000))) <
        0) {
        return false;
    }
    return pa_mainloop_poll(mainloop_) >= 0 && pa_mainloop_dispatch(mainloop_) >= 0;
}

bool PulseMonitorSource::dispatchPending() {
    for (int i = 0; i < kMaxDispatchPerPass; ++i) {
        // Block flag 0 makes each iteration return at once. A negative result means the loop
        // failed. Zero means nothing was pending and ends the pass early.
        const int dispatched = pa_mainloop_iterate(mainloop_, 0, nullptr);
        if (dispatched < 0) {
            return false;
        }
        if (dispatched == 0) {
            break;
        }
    }
    return true;
}

bool PulseMonitorSource::connectContext(QString& error) {
    mainloop_ = pa_mainloop_new();
    if (!mainloop_) {
        error = formatHresultError(openStep(), PA_ERR_INTERNAL);
        return false;
    }
    // The context is bound to this object's own main loop, which is why every later wait iterates
    // mainloop_ directly.
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "Quorvane");
    if (!context_) {
        error = formatHresultError(openStep(), PA_ERR_INTERNAL);
        return false;
    }
    // Never start a sound server of our own: without a running server the capture must fail, not wait.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = formatHresultError(openStep(), contextError());
        return false;
    }
    // Connecting is asynchronous, so the state is polled and the loop iterated until READY, a bad
    // state, or the deadline.
    const auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            return true;
        }
        if (!PA_CONTEXT_IS_GOOD(state) || !iterateUntil(deadline)) {
            // A state that is still good here means the deadline ran out, which is reported as a
            // timeout; otherwise the context's own error is used.
            error = formatHresultError(openStep(), PA_CONTEXT_IS_GOOD(state) ? PA_ERR_TIMEOUT : contextError());
            return false;
        }
    }
}

// A null operation means the request could not be issued and counts as failure. A non-null one is
// unreferenced on every path.
bool PulseMonitorSource::waitForOperation(pa_operation* operation) {
    if (!operation) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
    bool done = true;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !iterateUntil(deadline)) {
            // Cancelling keeps the pending callback from running later with `this` after this wait
            // has given up.
            pa_operation_cancel(operation);
            done = false;
            break;
        }
    }
    pa_operation_unref(operation);
    return done;
}

bool PulseMonitorSource::findSource(QString& error) {
    // Cleared first so that only a callback from this lookup can mark success.
    lookupOk_ = false;
    if (requestedSource_.isEmpty()) {
        // Captureless lambdas convert to the C callback type, and the object travels through the
        // userdata pointer.
        auto onServer = [](pa_context*, const pa_server_info* info, void* self) {
            auto* source = static_cast<PulseMonitorSource*>(self);
            source->defaultSink_ =
                info && info->default_sink_name ? QByteArray(info->default_sink_name) : QByteArray();
        };
        if (!waitForOperation(pa_context_get_server_info(context_, onServer, this))) {
            error = formatHresultError(openStep(), contextError());
            return false;
        }
        if (defaultSink_.isEmpty()) {
            error = formatHresultError(openStep(), PA_ERR_NOENTITY);
            return false;
        }
        auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* self) {
            auto* source = static_cast<PulseMonitorSource*>(self);
            // The list callback runs for the entry and once more with eol set. Only the entry call
            // carries data, and a sink without a monitor name leaves lookupOk_ false.
            if (eol == 0 && info && info->monitor_source_name) {
                source->sourceName_ = info->monitor_source_name;
                source->sourceSpec_ = info->sample_spec;
                source->channelMap_ = info->channel_map;
                source->lookupOk_ = true;
            }
        };
        if (!waitForOperation(
                pa_context_get_sink_info_by_name(context_, defaultSink_.constData(), onSink, this))) {
            error = formatHresultError(openStep(), contextError());
            return false;
        }
    } else {
        auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* self) {
            auto* source = static_cast<PulseMonitorSource*>(self);
            if (eol == 0 && info && info->name) {
                source->sourceName_ = info->name;
                source->sourceSpec_ = info->sample_spec;
                source->channelMap_ = info->channel_map;
                source->lookupOk_ = true;
            }
        };
        if (!waitForOperation(
                pa_context_get_source_info_by_name(context_, requestedSource_.constData(), onSource, this))) {
            error = formatHresultError(openStep(), contextError());
            return false;
        }
    }
    // An operation can finish without any matching entry, so success is judged by lookupOk_ and a
    // valid spec, not by the wait alone.
    if (!lookupOk_ || !pa_sample_spec_valid(&sourceSpec_)) {
        error = formatHresultError(openStep(), PA_ERR_NOENTITY);
        return false;
    }
    return true;
}

bool PulseMonitorSource::openDevice(Format& format, QString& error) {
    // Closing first makes a reopen start from fresh handles. A failure closes again, so no
    // half-built context or loop is left.
    close();
    if (!connectContext(error) || !findSource(error)) {
        close();
        return false;
    }
    streamSpec_ = sourceSpec_;
    // For example, a sink in S24LE is recorded as FLOAT32LE. For float stereo at 48 kHz, the
    // format reads Float, 32 bits, 2 channels, and frameBytes_ becomes 8.
    if (!facadeReadsNatively(sourceSpec_.format)) {
        streamSpec_.format = PA_SAMPLE_FLOAT32LE;
    }
    format.kind = streamSpec_.format == PA_SAMPLE_FLOAT32LE ? SampleKind::Float : SampleKind::Integer;
    format.bitsPerSample = static_cast<int>(pa_sample_size(&streamSpec_) * 8);
    format.channels = streamSpec_.channels;
    format.sampleRate = static_cast<int>(streamSpec_.rate);
    // frameBytes_ converts peeked byte counts into whole frames in nextPacket.
    frameBytes_ = pa_frame_size(&streamSpec_);
    return true;
}

bool PulseMonitorSource::waitForStreamReady() {
    const auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) {
            return true;
        }
        if (!PA_STREAM_IS_GOOD(state) || !iterateUntil(deadline)) {
            return false;
        }
    }
}

bool PulseMonitorSource::startStream(QString& error) {
    // A successful openDevice is required; after close or a failed lookup this reports a bad
    // state.
    if (!context_ || !lookupOk_) {
        error = formatHresultError(startStep(), PA_ERR_BADSTATE);
        return false;
    }
    stream_ = pa_stream_new(context_, "Quorvane 系统声音", &streamSpec_,
                            pa_channel_map_valid(&channelMap_) ? &channelMap_ : nullptr);
    if (!stream_) {
        error = formatHresultError(startStep(), contextError());
        return false;
    }
    pa_buffer_attr attr;
    // Setting (uint32)-1 leaves these fields to the server; only fragsize is chosen. For float
    // stereo at 48 kHz, 10 ms is 480 frames × 8 bytes = 3840 bytes. ADJUST_LATENCY asks the server
    // to size its buffering around that fragment.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &streamSpec_));
    if (pa_stream_connect_record(stream_, sourceName_.constData(), &attr, PA_STREAM_ADJUST_LATENCY) < 0 ||
        !waitForStreamReady()) {
        const int code = pa_stream_get_state(stream_) == PA_STREAM_READY ? PA_ERR_TIMEOUT : contextError();
        error = formatHresultError(startStep(), code);
        return false;
    }
    return true;
}

bool PulseMonitorSource::nextPacket(Packet& packet, QString& error) {
    // The packet is reset first, so every early return carries no data. A true result with zero
    // frames means nothing was readable yet.
    packet = {};
    // Pending events are dispatched first so the readable size and stream state are current. A
    // failed loop or a stream that is not READY is an error, not an empty read.
    if (!stream_ || !dispatchPending() || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        error = formatHresultError(readStep(), contextError());
        return false;
    }
    const std::size_t readable = pa_stream_readable_size(stream_);
    // (size_t)-1 is the library's error result for this query.
    if (readable == static_cast<std::size_t>(-1)) {
        error = formatHresultError(readStep(), contextError());
        return false;
    }
    if (readable == 0) {
        return true;
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Peek returns a pointer into the stream's own buffer, and the data stays there until
    // releasePacket drops the fragment.
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        error = formatHresultError(readStep(), contextError());
        return false;
    }
    if (bytes == 0) {
        return true; // empty buffer: nothing to drop
    }
    // peeked_ marks that a fragment must be dropped. This includes a hole, which peek reports as
    // null data with a nonzero size.
    peeked_ = true;
    packet.data = static_cast<const std::uint8_t*>(data);
    // e.g. 3840 bytes at 8 bytes per frame give 480 frames.
    packet.frames = static_cast<int>(bytes / frameBytes_);
    packet.silent = data == nullptr; // a hole in the record buffer
    return true;
}

void PulseMonitorSource::releasePacket() {
    // The drop happens only after a successful peek, so a second call or a call without a peek
    // does nothing.
    if (peeked_ && stream_) {
        pa_stream_drop(stream_);
    }
    peeked_ = false;
}

void PulseMonitorSource::close() {
    // Each object is released before the one it was created from: stream, then context, then main
    // loop.
    peeked_ = false;
    if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (mainloop_) {
        pa_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
    // Resetting lookupOk_ makes startStream refuse to run until the next successful openDevice.
    lookupOk_ = false;
    frameBytes_ = 0;
    defaultSink_.clear();
    sourceName_.clear();
}

} // namespace quor
