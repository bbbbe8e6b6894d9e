#pragma once

#include "media/DecodedVideoFrame.h"
#include "media/Nv12ToRgb32.h"
#include "transport/EncodedVideoFrame.h"

#include <QString>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quor {

// H.264 access units in, RGB32 pictures of the stream's display area out. Backed by libavcodec's
// software decoder in low-delay mode with slice threads, so a picture leaves with the access unit that
// completes it. Lives on the decode thread; not thread-safe.
class MfH264Decoder {
public:
    MfH264Decoder() = default;
    ~MfH264Decoder();
    MfH264Decoder(const MfH264Decoder&) = delete;
    MfH264Decoder& operator=(const MfH264Decoder&) = delete;

    bool create(int width, int height, int fps, QString& error);
    bool decode(const EncodedVideoFrame& frame, DecodedVideoFrame& result, QString& error);
    void reset();

    // The display geometry of the pictures decoded last (all 0 before the first picture).
    const Nv12Geometry& geometry() const { return geometry_; }

private:
    // Takes the picture geometry (frame size, display area, stride) from the frame just decoded.
    bool selectNv12Output(QString& error);
    QImage convertPicture() const;

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    int inputWidth_ = 0;
    int inputHeight_ = 0;
    int fps_ = 0;
    Nv12Geometry geometry_;
};

} // namespace quor
