#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace quor {

// What the encoder asks of a backend: picture size and rate, constant bitrate in kbps.
struct H264EncoderSettings {
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrateKbps = 0;
};

// One line of a backend's description, as the encoder logs it.
struct H264BackendInfo {
    QString friendlyName;
    QString codecName; // the libavcodec encoder name, e.g. "libx264"
    QString vendor;    // the hardware service, empty for a software encoder
    bool hardware = false;
};

// One compressed access unit as the backend hands it out.
struct H264Packet {
    QByteArray data;
    qint64 pts = 0; // the pts of the picture it encodes, as given to `encode`
    bool keyFrame = false;
};

// An H.264 encoder behind `quor::MfH264Encoder`: takes tightly packed NV12 pictures of the opened size
// and returns access units. The encoder owns its backend and calls it from the capture thread only.
// Tests put their own backends here to inject failures that real hardware cannot be made to produce.
class H264EncoderBackend {
public:
    virtual ~H264EncoderBackend() = default;

    virtual H264BackendInfo info() const = 0;
    // Configures and opens the encoder. Appends one "H.264 编码配置：…" line per codec setting to
    // `logLines`; a refused setting is logged, never fatal.
    virtual bool open(const H264EncoderSettings& settings, QStringList& logLines, QString& error) = 0;
    // Encodes one picture; `out` receives the access units that became ready (usually exactly one).
    virtual bool encode(const QByteArray& nv12, qint64 pts, bool forceKeyFrame, std::vector<H264Packet>& out,
                        QString& error) = 0;
    // SPS and PPS as the codec states them out of band (any form `H264ByteStream` reads), or empty.
    virtual QByteArray sequenceHeader() const = 0;
};

using H264BackendFactory = std::function<std::unique_ptr<H264EncoderBackend>()>;

} // namespace quor
