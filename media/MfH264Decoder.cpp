/*
 * Decodes an H.264 stream with libavcodec and converts each picture to an RGB32 image. create sets
 * up a low-delay, slice-threaded context for the expected size. decode copies one access unit into
 * a packet, submits it and then pulls every picture that is ready. For each picture,
 * selectNv12Output takes its size, stride and cropping, and convertPicture builds the image from
 * them. reset frees everything and zeroes the recorded sizes; it runs at the start of create and
 * from the destructor.
 */
#include "media/MfH264Decoder.h"

#include "media/HresultError.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace quor {
namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("quor::MfH264Decoder", text);
}

// Slice threads add no frame delay; more than four gain nothing for the slice counts encoders use.
int sliceThreadCount() {
    // Example: 8 cores give 4 threads, 2 cores give 2, and an unknown count (0) gives 1.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::min(4u, cores));
}

// Only these two planar 4:2:0 formats are accepted; YUVJ420P is the full-range variant.
bool isPlanar420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

} // namespace

MfH264Decoder::~MfH264Decoder() {
    reset();
}

void MfH264Decoder::reset() {
    // The libav free calls null their pointers, so reset can run on a decoder that was never
    // created or is already reset.
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&picture_);
    inputWidth_ = inputHeight_ = fps_ = 0;
    geometry_ = {};
}

bool MfH264Decoder::create(int width, int height, int fps, QString& error) {
    reset();
    if (width < 1 || height < 1 || fps < 1) {
        error = tr("H.264 解码参数无效");
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // A missing decoder leaves context_ null; the error below then reports it as not found rather
    // than as out of memory.
    context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    if (!context_ || !packet_ || !picture_) {
        error = formatHresultError(tr("创建 libavcodec H.264 解码器"),
                                   codec ? AVERROR(ENOMEM) : AVERROR_DECODER_NOT_FOUND);
        reset();
        return false;
    }
    // Low delay makes the decoder hand out each picture as soon as it is decoded, without holding
    // pictures back.
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = sliceThreadCount();
    // Keep the coded frame with its cropping rectangle, so the display area is taken from the stream.
    context_->apply_cropping = 0;
    // The size here is only a hint; selectNv12Output takes each decoded picture's own size.
    context_->width = width;
    context_->height = height;
    context_->framerate = AVRational{fps, 1};
    if (const int rc = avcodec_open2(context_, codec, nullptr); rc < 0) {
        error = formatHresultError(tr("配置 H.264 解码输入格式"), rc);
        reset();
        return false;
    }
    inputWidth_ = width;
    inputHeight_ = height;
    fps_ = fps;
    error.clear();
    return true;
}

bool MfH264Decoder::selectNv12Output(QString& error) {
    geometry_ = {};
    // This check requires planar YUV 4:2:0. The error names the format libavutil reports, or
    // <missing> when it has no name.
    if (!isPlanar420(picture_->format)) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture_->format));
        error = tr("H.264 解码器不支持 NV12 输出（可用：%1）")
                    .arg(name ? QString::fromLatin1(name) : QStringLiteral("<missing>"));
        return false;
    }
    Nv12Geometry g;
    // Falls back to the size given to create when the picture reports none. Unless the stream's
    // own cropping applies, the smaller of the two sizes is shown.
    g.frameWidth = picture_->width > 0 ? picture_->width : inputWidth_;
    g.frameHeight = picture_->height > 0 ? picture_->height : inputHeight_;
    g.cropWidth = std::min(inputWidth_, g.frameWidth);
    g.cropHeight = std::min(inputHeight_, g.frameHeight);
    // The stream's cropping rectangle, when it is a sensible area inside the frame.
    const qint64 left = static_cast<qint64>(picture_->crop_left);
    const qint64 top = static_cast<qint64>(picture_->crop_top);
    const qint64 width = g.frameWidth - left - static_cast<qint64>(picture_->crop_right);
    const qint64 height = g.frameHeight - top - static_cast<qint64>(picture_->crop_bottom);
    // Example: a 1920x1088 frame with crop_bottom 8 gives a 1920x1080 area at 0,0. A crop larger
    // than the frame makes width or height nonpositive, and the default area is kept.
    if (width > 0 && height > 0 && left >= 0 && top >= 0 && g.frameWidth >= width + left &&
        g.frameHeight >= height + top) {
        g.cropX = static_cast<int>(left);
        g.cropY = static_cast<int>(top);
        g.cropWidth = static_cast<int>(width);
        g.cropHeight = static_cast<int>(height);
    }
    g.stride = picture_->linesize[0] != 0 ? picture_->linesize[0] : inputWidth_;
    geometry_ = g;
    return true;
}

QImage MfH264Decoder::convertPicture() const {
    const Nv12Geometry& g = geometry_;
    // A stride narrower than the picture cannot hold a row, so no image is made and decode reports
    // the picture as invalid.
    if (g.stride < g.frameWidth)
        return {};
    return convertYuv420ToRgb32(picture_->data[0], picture_->linesize[0], picture_->data[1],
                                picture_->linesize[1], picture_->data[2], picture_->linesize[2], g);
}

bool MfH264Decoder::decode(const EncodedVideoFrame& frame, DecodedVideoFrame& result, QString& error) {
    result.image = QImage();
    result.hasImage = false;
    if (!context_ || frame.data.isEmpty()) {
        error = tr("H.264 解码器或输入帧无效");
        return false;
    }
    // The access unit is copied into a newly allocated packet rather than referenced, so the
    // packet owns its bytes.
    if (const int rc = av_new_packet(packet_, static_cast<int>(frame.data.size())); rc < 0) {
        error = formatHresultError(tr("创建解码输入样本"), rc);
        return false;
    }
    std::memcpy(packet_->data, frame.data.constData(), static_cast<size_t>(frame.data.size()));
    packet_->pts = frame.timestampUs;
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    // EAGAIN is returned as an error, and the access unit is not kept for a later retry.
    if (sent == AVERROR(EAGAIN)) {
        error = tr("H.264 解码器暂时不接受新帧");
        return false;
    }
    if (sent < 0) {
        error = formatHresultError(tr("提交 H.264 解码帧"), sent);
        return false;
    }
    // Drains every picture this packet released. EAGAIN or EOF ends the call successfully, with or
    // without an image.
    for (;;) {
        const int rc = avcodec_receive_frame(context_, picture_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            error.clear();
            return true;
        }
        if (rc < 0) {
            error = formatHresultError(tr("读取 H.264 解码输出"), rc);
            return false;
        }
        // Size and cropping are taken from every picture, so a stream that changes its format mid-way
        // is shown at its new size from its first new picture on.
        if (!selectNv12Output(error)) {
            av_frame_unref(picture_);
            return false;
        }
        QImage image = convertPicture();
        // The picture is unreferenced before the checks below, so each return path leaves picture_
        // empty for the next call.
        av_frame_unref(picture_);
        if (image.isNull()) {
            error = tr("H.264 解码器返回了无效的 NV12 图像");
            return false;
        }
        // A later picture of the same call replaces this one.
        result.image = std::move(image);
        result.hasImage = true;
        result.timestampUs = frame.timestampUs;
        result.receivedAtUs = frame.receivedAtUs;
    }
}

} // namespace quor
