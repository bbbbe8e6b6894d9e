#pragma once

#include "media/BgraToNv12Converter.h"
#include "media/CapturedFrame.h"
#include "media/H264BackendCatalog.h"
#include "transport/EncodedVideoFrame.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace quor {

// Turns captured desktop frames into H.264 access units in Annex-B form. Prefers a hardware encoder
// (each candidate is described and logged, the first that opens is used), falls back to libx264, and
// turns every output packet into a `quor::EncodedVideoFrame` numbered from 0 after each `initialize`;
// key frames always carry SPS and PPS. Every decision taken while initialising is kept as a diagnostic
// line for the pipeline to forward.
//
// Lives on the Host's capture thread: created, initialised, fed, reset and destroyed there only.
class MfH264Encoder {
public:
    // The caller's choice for `initialize`; the capture thread moves to {true, true} after a failure of
    // the hardware path.
    struct Policy {
        bool forceSoftware = false;        // skip the hardware candidates
        bool disableGpuConversion = false; // do not build a GPU colour converter
    };

    // Description of one candidate encoder.
    struct TransformInfo {
        QString friendlyName;
        QString codecName; // "unknown" when the backend does not name itself
        QString vendor;    // empty for the software encoder
        bool hardware = false;
    };

    // Durations of one `encode` call in steady-clock microseconds.
    struct EncodeTimings {
        qint64 conversionUs = 0; // from the start of `encode` until the NV12 picture exists
        qint64 readbackUs = 0;   // GPU to CPU copies; stays 0 while no GPU converter exists
        qint64 encodeUs = 0;     // from handing the picture to the backend until `encode` returns
        bool readback = false;
    };

    explicit MfH264Encoder(H264BackendCatalog catalog = H264BackendCatalog::system());
    ~MfH264Encoder();
    MfH264Encoder(MfH264Encoder&&) noexcept;
    MfH264Encoder& operator=(MfH264Encoder&&) noexcept;

    bool initialize(int width, int height, int fps, int bitrateKbps, QString& error, Policy policy);
    bool encode(const CapturedFrame& frame, QList<EncodedVideoFrame>& out, QString& error,
                EncodeTimings* timings = nullptr);
    bool requestKeyFrame(QString& error);
    void reset();

    QStringList logLines() const;
    QString videoPath() const;
    bool isGpuConversionEnabled() const;
    bool isHardwareMft() const;
    bool isZeroCopy() const;
    bool needsCpuFrames() const;

    static QString describeTransform(const TransformInfo& info);

private:
    struct State;

    void chooseHardware(const H264EncoderSettings& settings);
    bool openSoftware(const H264EncoderSettings& settings, QString& error);
    void appendAccessUnit(H264Packet packet, qint64 fallbackTs, QList<EncodedVideoFrame>& out);
    void refreshParameterSets();

    std::unique_ptr<State> s_;
};

} // namespace quor
