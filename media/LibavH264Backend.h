#pragma once

#include "media/H264EncoderBackend.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quor {

// An H.264 encoder of the system's libavcodec, set up for live streaming: low latency, constant
// bitrate with a one-second buffer, a key frame every 2 x fps pictures and on request only (no scene-cut
// key frames), no B frames, (constrained) baseline profile, SPS and PPS in band before every IDR, Annex-B
// output.
class LibavH264Backend final : public H264EncoderBackend {
public:
    enum class Kind {
        X264,  // libx264, the software encoder
        Vaapi, // h264_vaapi: pictures are uploaded to a VA-API surface first
        Nvenc, // h264_nvenc
        Qsv,   // h264_qsv
    };

    // Whether this libavcodec has the encoder at all (it may still fail to open).
    static bool isAvailable(Kind kind);
    // libx264's speed preset and slice-thread count for a picture rate: faster presets and more threads
    // as the pixel rate grows, so that the largest preset still keeps up in real time.
    static const char* x264PresetFor(const H264EncoderSettings& settings);
    static int x264ThreadsFor(const H264EncoderSettings& settings);

    explicit LibavH264Backend(Kind kind);
    ~LibavH264Backend() override;
    LibavH264Backend(const LibavH264Backend&) = delete;
    LibavH264Backend& operator=(const LibavH264Backend&) = delete;

    H264BackendInfo info() const override;
    bool open(const H264EncoderSettings& settings, QStringList& logLines, QString& error) override;
    bool encode(const QByteArray& nv12, qint64 pts, bool forceKeyFrame, std::vector<H264Packet>& out,
                QString& error) override;
    QByteArray sequenceHeader() const override;

private:
    void setOption(QStringList& logLines, const QString& label, const char* name, const QByteArray& value);
    void logAccepted(QStringList& logLines, const QString& label, const QString& value);
    bool openVaapiFrames(QString& error);
    bool sendFrame(AVFrame* frame, std::vector<H264Packet>& out, QString& error);
    bool receivePackets(std::vector<H264Packet>& out, QString& error);
    void release();

    Kind kind_;
    AVBufferRef* device_ = nullptr; // VA-API device, when the encoder needs one
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;   // reused input picture in system memory
    AVFrame* hwFrame_ = nullptr; // reused VA-API surface
    AVPacket* packet_ = nullptr;
};

} // namespace quor
