/*
 * Wraps one libavcodec H.264 encoder chosen by Kind. open frees anything from before and finds the
 * codec. It creates the VA-API device when needed and allocates context, input frame and packet.
 * It then sets the low-latency, rate, GOP, scene-cut, B-frame and profile options, logging each
 * one as accepted or with its av_opt_set error, and finally opens the codec and the input frame
 * buffer. encode copies a tightly packed NV12 picture into the reused frame, uploads it to a
 * VA-API surface for that kind, then sends it and drains every packet that is ready. Every failure
 * in open calls release, so the object is left empty and can be opened again.
 */
#include "media/LibavH264Backend.h"

#include "media/HresultError.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace quor {

namespace {

// Looks texts up under the quor::MfH264Encoder translation context, not under a context of this
// class.
QString tr(const char* text) {
    return QCoreApplication::translate("quor::MfH264Encoder", text);
}

// Returns the empty string only for a value outside the four enumerators.
const char* codecNameOf(LibavH264Backend::Kind kind) {
    switch (kind) {
    case LibavH264Backend::Kind::X264:
        return "libx264";
    case LibavH264Backend::Kind::Vaapi:
        return "h264_vaapi";
    case LibavH264Backend::Kind::Nvenc:
        return "h264_nvenc";
    case LibavH264Backend::Kind::Qsv:
        return "h264_qsv";
    }
    return "";
}

// Vendor name for info(); the software encoder has none, so its vendor stays empty.
QString vendorOf(LibavH264Backend::Kind kind) {
    switch (kind) {
    case LibavH264Backend::Kind::X264:
        return {};
    case LibavH264Backend::Kind::Vaapi:
        return QStringLiteral("VA-API");
    case LibavH264Backend::Kind::Nvenc:
        return QStringLiteral("NVIDIA NVENC");
    case LibavH264Backend::Kind::Qsv:
        return QStringLiteral("Intel Quick Sync Video");
    }
    return {};
}

// Reference pixel rates in pixels per second: 55,296,000 for 1280x720 at 60 fps and 62,208,000 for
// 1920x1080 at 30 fps.
constexpr qint64 kPixelRate720p60 = 1280LL * 720 * 60;
constexpr qint64 kPixelRate1080p30 = 1920LL * 1080 * 30;

qint64 pixelRateOf(const H264EncoderSettings& settings) {
    // Widened to 64 bits before multiplying, because width x height x fps can exceed int's range:
    // 3840x2160 at 300 fps is 2,488,320,000.
    return qint64(settings.width) * settings.height * settings.fps;
}

} // namespace

bool LibavH264Backend::isAvailable(Kind kind) {
    return avcodec_find_encoder_by_name(codecNameOf(kind)) != nullptr;
}

const char* LibavH264Backend::x264PresetFor(const H264EncoderSettings& settings) {
    // At or below half the 720p60 rate (27,648,000 pixels/s) the slower veryfast preset is used.
    // 1280x720 at 30 fps sits exactly on the limit and gets veryfast, while 1920x1080 at 30 fps
    // (62,208,000) gets ultrafast.
    return pixelRateOf(settings) <= kPixelRate720p60 / 2 ? "veryfast" : "ultrafast";
}

int LibavH264Backend::x264ThreadsFor(const H264EncoderSettings& settings) {
    // Two slice threads beat libx264's automatic choice for small pictures; larger pixel rates need
    // more to stay real-time, but never more than the machine has.
    const int wanted = pixelRateOf(settings) <= kPixelRate1080p30 ? 2 : 4;
    // hardware_concurrency may report 0 when the count is unknown, so at least one core is
    // assumed. Example: 1920x1080 at 60 fps (124,416,000) wants 4 threads but gets 2 on a two-core
    // machine.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(wanted, cores);
}

LibavH264Backend::LibavH264Backend(Kind kind)
    : kind_(kind) {}

LibavH264Backend::~LibavH264Backend() {
    release();
}

// Each libav free call takes the address of its pointer and nulls it, so release can run any
// number of times; open and the destructor both rely on that.
void LibavH264Backend::release() {
    av_packet_free(&packet_);
    av_frame_free(&hwFrame_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
    av_buffer_unref(&device_);
}

// Works whether or not the encoder is open. friendlyName stays empty when this libavcodec lacks
// the encoder or gives it no long name.
H264BackendInfo LibavH264Backend::info() const {
    H264BackendInfo result;
    result.codecName = QString::fromLatin1(codecNameOf(kind_));
    result.vendor = vendorOf(kind_);
    result.hardware = kind_ != Kind::X264;
    if (const AVCodec* codec = avcodec_find_encoder_by_name(codecNameOf(kind_));
        codec != nullptr && codec->long_name != nullptr) {
        result.friendlyName = QString::fromUtf8(codec->long_name);
    }
    return result;
}

void LibavH264Backend::logAccepted(QStringList& logLines, const QString& label, const QString& value) {
    // Used for settings written straight into the context, which report no result of their own, so
    // they are always logged as accepted.
    logLines.append(tr("H.264 编码配置：%1=%2；%3").arg(label, value, tr("编码器已接受")));
}

void LibavH264Backend::setOption(QStringList& logLines, const QString& label, const char* name,
                                 const QByteArray& value) {
    // Private options go to priv_data. Any nonzero result, such as an option this encoder does not
    // know, is only logged and does not stop open.
    const int result = av_opt_set(context_->priv_data, name, value.constData(), 0);
    logLines.append(tr("H.264 编码配置：%1=%2；%3")
                        .arg(label, QString::fromUtf8(value),
                             result == 0 ? tr("编码器已接受") : formatHresultError(tr("设置失败"), result)));
}

bool LibavH264Backend::open(const H264EncoderSettings& settings, QStringList& logLines, QString& error) {
    // Starting from an empty state lets open be called again after a failure or with new settings.
    release();
    const AVCodec* codec = avcodec_find_encoder_by_name(codecNameOf(kind_));
    if (codec == nullptr) {
        error = formatHresultError(tr("查找 %1 编码器").arg(QString::fromLatin1(codecNameOf(kind_))),
                                   AVERROR_ENCODER_NOT_FOUND);
        return false;
    }
    // h264_vaapi needs its device before the context is configured, because the surface pool made
    // in openVaapiFrames is built on it.
    if (kind_ == Kind::Vaapi) {
        if (const int result = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
            result < 0) {
            error = formatHresultError(tr("打开 VA-API 设备"), result);
            release();
            return false;
        }
    }
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        error = formatHresultError(tr("创建 H.264 编码器"), AVERROR(ENOMEM));
        release();
        return false;
    }
    // Kilobits to bits in 64 bits; 8000 kbps gives 8,000,000 bps.
    const qint64 bitsPerSecond = qint64(settings.bitrateKbps) * 1000;
    context_->width = settings.width;
    context_->height = settings.height;
    // With a time base of 1/fps, the pts handed to encode is read in units of one picture.
    context_->time_base = AVRational{1, settings.fps};
    context_->framerate = AVRational{settings.fps, 1};
    // VA-API takes hardware surfaces; every other kind takes NV12 frames in system memory.
    context_->pix_fmt = kind_ == Kind::Vaapi ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_NV12;
    context_->sample_aspect_ratio = AVRational{1, 1};
    // No AV_CODEC_FLAG_GLOBAL_HEADER: the parameter sets must travel in band with every IDR, since
    // viewers join at any key frame.

    // Low latency first, in the order the settings are logged.
    switch (kind_) {
    case Kind::X264:
        setOption(logLines, tr("低延迟"), "tune", "zerolatency");
        break;
    case Kind::Nvenc:
        setOption(logLines, tr("低延迟"), "zerolatency", "1");
        setOption(logLines, tr("低延迟调优"), "tune", "ull");
        break;
    case Kind::Vaapi:
    case Kind::Qsv:
        setOption(logLines, tr("低延迟"), "async_depth", "1");
        break;
    }
    // Constant bitrate: the rate never exceeds the average and the buffer holds one second. libx264's
    // HRD mode is left off on purpose, as it pads every frame with filler data.
    context_->bit_rate = bitsPerSecond;
    context_->rc_max_rate = bitsPerSecond;
    // One second of data, clamped because rc_buffer_size is an int; at 8,000,000 bps the buffer is
    // 8,000,000 bits.
    context_->rc_buffer_size = int(std::min<qint64>(bitsPerSecond, INT32_MAX));
    switch (kind_) {
    case Kind::Vaapi:
        setOption(logLines, tr("码率控制模式(CBR)"), "rc_mode", "CBR");
        break;
    case Kind::Nvenc:
        setOption(logLines, tr("码率控制模式(CBR)"), "rc", "cbr");
        break;
    case Kind::X264:
    case Kind::Qsv:
        // No private rate-mode option is set for these two kinds, so only the log line is written.
        logAccepted(logLines, tr("码率控制模式(CBR)"), QStringLiteral("0"));
        break;
    }
    logAccepted(logLines, tr("平均码率(bps)"), QString::number(bitsPerSecond));

    // Two seconds of pictures per group, for example 60 at 30 fps.
    context_->gop_size = 2 * settings.fps;
    logAccepted(logLines, tr("GOP(帧)"), QString::number(context_->gop_size));
    // Key frames come only from the group of pictures and from requests.
    if (kind_ == Kind::X264) {
        // libx264 gets scenecut through its x264-params string; VA-API and QSV get no scene-cut
        // option.
        setOption(logLines, tr("场景切换关键帧"), "x264-params", "scenecut=0");
    } else if (kind_ == Kind::Nvenc) {
        setOption(logLines, tr("场景切换关键帧"), "no-scenecut", "1");
    }
    context_->max_b_frames = 0;
    logAccepted(logLines, tr("B帧数量"), QStringLiteral("0"));

    if (kind_ == Kind::X264) {
        setOption(logLines, tr("编码预设"), "preset", x264PresetFor(settings));
        setOption(logLines, tr("配置档"), "profile", "baseline");
        setOption(logLines, tr("强制关键帧为 IDR"), "forced-idr", "1");
        // Slice threads split each picture among themselves and add no frame of delay.
        context_->thread_count = x264ThreadsFor(settings);
        context_->thread_type = FF_THREAD_SLICE;
        logAccepted(logLines, tr("编码线程"), QString::number(context_->thread_count));
    } else {
        // The hardware kinds get their profile from the context field, not from a private option.
        context_->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
        logAccepted(logLines, tr("配置档"), QStringLiteral("constrained_baseline"));
        if (kind_ == Kind::Nvenc) {
            setOption(logLines, tr("强制关键帧为 IDR"), "forced-idr", "1");
        }
    }

    // The surface pool must be attached before avcodec_open2, which reads hw_frames_ctx.
    if (kind_ == Kind::Vaapi && !openVaapiFrames(error)) {
        release();
        return false;
    }
    if (const int result = avcodec_open2(context_, codec, nullptr); result < 0) {
        error = formatHresultError(tr("打开 H.264 编码器 %1").arg(QString::fromLatin1(codecNameOf(kind_))),
                                   result);
        release();
        return false;
    }
    // The input frame is allocated only after the codec opened. For VA-API it stays the
    // system-memory picture that encode uploads from.
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = settings.width;
    frame_->height = settings.height;
    if (const int result = av_frame_get_buffer(frame_, 0); result < 0) {
        error = formatHresultError(tr("创建 H.264 输入帧"), result);
        release();
        return false;
    }
    error.clear();
    return true;
}

// Builds a pool of four VA-API surfaces with NV12 contents at the context's size. On any failure
// open calls release, which also frees the device and any surface frame.
bool LibavH264Backend::openVaapiFrames(QString& error) {
    AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
    if (frames == nullptr) {
        error = formatHresultError(tr("创建 VA-API 表面池"), AVERROR(ENOMEM));
        return false;
    }
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VAAPI;
    framesContext->sw_format = AV_PIX_FMT_NV12;
    framesContext->width = context_->width;
    framesContext->height = context_->height;
    framesContext->initial_pool_size = 4;
    if (const int result = av_hwframe_ctx_init(frames); result < 0) {
        av_buffer_unref(&frames);
        error = formatHresultError(tr("创建 VA-API 表面池"), result);
        return false;
    }
    context_->hw_frames_ctx = frames; // the context takes this reference
    hwFrame_ = av_frame_alloc();
    if (hwFrame_ == nullptr) {
        error = formatHresultError(tr("创建 VA-API 表面池"), AVERROR(ENOMEM));
        return false;
    }
    return true;
}

bool LibavH264Backend::encode(const QByteArray& nv12, qint64 pts, bool forceKeyFrame,
                              std::vector<H264Packet>& out, QString& error) {
    out.clear();
    // A tightly packed NV12 picture holds width x height luma bytes plus half that again of
    // interleaved chroma; 1920x1080 gives 2,073,600 + 1,036,800 = 3,110,400 bytes.
    const qsizetype lumaSize =
        qsizetype(context_ != nullptr ? context_->width : 0) * (context_ != nullptr ? context_->height : 0);
    if (context_ == nullptr || nv12.size() != lumaSize + lumaSize / 2) {
        error = tr("H.264 编码器或输入帧无效");
        return false;
    }
    // The encoder may still hold a reference to the previous picture's buffers; making the frame
    // writable gives it its own buffers first, so that picture is not overwritten.
    if (const int result = av_frame_make_writable(frame_); result < 0) {
        error = formatHresultError(tr("创建 H.264 输入帧"), result);
        return false;
    }
    const int width = context_->width;
    const auto* source = reinterpret_cast<const std::uint8_t*>(nv12.constData());
    // Copied row by row because the frame's linesize may be padded beyond the width, while the
    // source rows are exactly width bytes.
    for (int row = 0; row < context_->height; ++row) {
        std::memcpy(frame_->data[0] + qsizetype(row) * frame_->linesize[0], source + qsizetype(row) * width,
                    std::size_t(width));
    }
    // The interleaved UV plane has half as many rows, each width bytes long (width/2 pairs of U
    // and V).
    for (int row = 0; row < context_->height / 2; ++row) {
        std::memcpy(frame_->data[1] + qsizetype(row) * frame_->linesize[1],
                    source + lumaSize + qsizetype(row) * width, std::size_t(width));
    }
    AVFrame* input = frame_;
    if (hwFrame_ != nullptr) {
        // Drops the previous surface before taking a fresh one from the pool.
        av_frame_unref(hwFrame_);
        int result = av_hwframe_get_buffer(context_->hw_frames_ctx, hwFrame_, 0);
        if (result >= 0) {
            result = av_hwframe_transfer_data(hwFrame_, frame_, 0);
        }
        if (result < 0) {
            error = formatHresultError(tr("上传 VA-API 编码表面"), result);
            return false;
        }
        input = hwFrame_;
    }
    input->pts = pts;
    // AV_PICTURE_TYPE_I asks for a key frame; NONE leaves the choice to the encoder and its group
    // of pictures.
    input->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    return sendFrame(input, out, error);
}

bool LibavH264Backend::sendFrame(AVFrame* frame, std::vector<H264Packet>& out, QString& error) {
    int result = avcodec_send_frame(context_, frame);
    if (result == AVERROR(EAGAIN)) {
        // The encoder holds output it wants collected before it takes more input.
        if (!receivePackets(out, error)) {
            return false;
        }
        // A second EAGAIN is not retried and is reported by the error below.
        result = avcodec_send_frame(context_, frame);
    }
    if (result < 0) {
        error = formatHresultError(tr("提交 H.264 输入帧"), result);
        return false;
    }
    return receivePackets(out, error);
}

bool LibavH264Backend::receivePackets(std::vector<H264Packet>& out, QString& error) {
    for (;;) {
        const int result = avcodec_receive_packet(context_, packet_);
        // EAGAIN means the encoder wants more input and EOF that it is drained; both end the call
        // successfully with whatever packets were collected.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            error = formatHresultError(tr("读取 H.264 编码输出"), result);
            return false;
        }
        H264Packet packet;
        // The payload is copied out, so packet_ can be unreferenced and reused for the next
        // packet.
        packet.data = QByteArray(reinterpret_cast<const char*>(packet_->data), packet_->size);
        packet.pts = packet_->pts;
        packet.keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(packet));
        av_packet_unref(packet_);
    }
}

QByteArray LibavH264Backend::sequenceHeader() const {
    // Empty when the encoder is not open or has produced no extradata.
    if (context_ == nullptr || context_->extradata == nullptr || context_->extradata_size <= 0) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(context_->extradata), context_->extradata_size);
}

} // namespace quor
