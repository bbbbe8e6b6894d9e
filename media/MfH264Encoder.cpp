/*
 * Drives one H.264 backend picked from a catalog of factories. initialize checks the size, then
 * tries the hardware factories in order unless the policy or an empty list rules them out, falls
 * back to the software factory, and records each decision in logLines and videoPath. encode
 * converts each BGRA frame to NV12 in a reused buffer, files its capture time under a rising pts,
 * and hands it to the backend together with any pending key-frame request. appendAccessUnit then
 * shapes every returned packet into a numbered EncodedVideoFrame. reset clears everything except
 * the catalog, and initialize calls it first, so each initialize restarts numbering and stamps.
 */
#include "media/MfH264Encoder.h"

#include "media/H264ByteStream.h"

#include <QCoreApplication>
#include <chrono>
#include <deque>
#include <utility>

namespace quor {

namespace {

// Free functions have no tr of their own, so this one looks strings up under the class's context
// and shares its translations.
QString tr(const char* text) {
    return QCoreApplication::translate("quor::MfH264Encoder", text);
}

// Uses the steady clock so that a change of wall-clock time cannot distort the durations reported
// in EncodeTimings; only differences of these values are used.
qint64 steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString yesNo(bool value) {
    return value ? tr("是") : tr("否");
}

constexpr int kNalTypeIdr = 5;
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;
// Pictures handed to a backend whose access units have not come out yet; a backend that falls further
// behind than this has lost them, and their stamps are dropped oldest first.
constexpr std::size_t kMaxPendingStamps = 64;

// Usable only with positive size, rows of at least 4 bytes per pixel and a full stride for every
// row. For example, 1920×1080 with stride 7680 needs at least 8 294 400 bytes.
bool hasCpuImage(const CapturedFrame& frame) {
    return frame.width > 0 && frame.height > 0 && frame.stride >= 4 * frame.width &&
           frame.bgra.size() >= qsizetype(frame.height) * frame.stride;
}

MfH264Encoder::TransformInfo toTransformInfo(const H264BackendInfo& info) {
    MfH264Encoder::TransformInfo result;
    result.friendlyName = info.friendlyName;
    // The codec name falls back to "unknown", but an empty vendor stays empty; describeTransform
    // and videoPath word that case themselves.
    result.codecName = info.codecName.isEmpty() ? QStringLiteral("unknown") : info.codecName;
    result.vendor = info.vendor;
    result.hardware = info.hardware;
    return result;
}

} // namespace

// Held behind s_ so the class moves by moving one pointer. A moved-from object has a null s_.
struct MfH264Encoder::State {
    H264BackendCatalog catalog;
    std::unique_ptr<H264EncoderBackend> backend;
    BgraToNv12Converter converter;
    QByteArray nv12;
    QByteArray parameterSets;
    QString videoPath;
    QStringList logLines;
    int width = 0;
    int height = 0;
    int fps = 0;
    quint32 nextFrameId = 0;
    qint64 nextPts = 0;
    std::deque<std::pair<qint64, qint64>> pendingStamps; // (pts, timestampUs) of pictures in the backend
    bool hardware = false;
    // Set by requestKeyFrame and consumed by the next encode call, whether or not that call
    // succeeds.
    bool keyFrameRequested = false;
};

MfH264Encoder::MfH264Encoder(H264BackendCatalog catalog)
    : s_(std::make_unique<State>()) {
    s_->catalog = std::move(catalog);
}

MfH264Encoder::~MfH264Encoder() {
    // A moved-from encoder has no State, so reset must not run on it.
    if (s_) {
        reset();
    }
}

MfH264Encoder::MfH264Encoder(MfH264Encoder&&) noexcept = default;
MfH264Encoder& MfH264Encoder::operator=(MfH264Encoder&&) noexcept = default;

// The backend is destroyed first. The catalog survives so that a later initialize can build
// backends again.
void MfH264Encoder::reset() {
    State& s = *s_;
    s.backend.reset();
    s.nv12.clear();
    s.parameterSets.clear();
    s.videoPath.clear();
    s.logLines.clear();
    s.width = s.height = s.fps = 0;
    s.nextFrameId = 0;
    s.nextPts = 0;
    s.pendingStamps.clear();
    s.hardware = false;
    s.keyFrameRequested = false;
}

QString MfH264Encoder::describeTransform(const TransformInfo& info) {
    return tr("%1；编码器=%2；厂商=%3；Hardware=%4")
        .arg(info.friendlyName.isEmpty() ? tr("未命名 H.264 编码器") : info.friendlyName,
             info.codecName.isEmpty() ? QStringLiteral("unknown") : info.codecName,
             info.vendor.isEmpty() ? tr("未报告") : info.vendor, yesNo(info.hardware));
}

bool MfH264Encoder::initialize(int width, int height, int fps, int bitrateKbps, QString& error,
                               Policy policy) {
    reset();
    State& s = *s_;
    // NV12 chroma covers 2×2 blocks, so only even sizes pass. For example, 1366×768 is accepted
    // and 1365×768 is refused.
    if (width < 1 || height < 1 || width % 2 != 0 || height % 2 != 0 || fps < 1 || bitrateKbps < 1) {
        error = tr("H.264 编码参数无效");
        return false;
    }
    s.width = width;
    s.height = height;
    s.fps = fps;

    // X11 capture yields pictures in memory only, so there is nothing a GPU converter could start from.
    s.logLines.append(tr("GPU 颜色转换：未启用；原因=%1")
                          .arg(policy.disableGpuConversion
                                   ? tr("调用方已禁用 GPU 转换")
                                   : tr("采集端只提供内存中的 BGRA 帧，没有 GPU 纹理")));

    const H264EncoderSettings settings{width, height, fps, bitrateKbps};
    if (policy.forceSoftware) {
        s.logLines.append(tr("Hardware 编码器回退：测试/运行时策略强制软件编码"));
    } else if (s.catalog.hardware.empty()) {
        s.logLines.append(tr("Hardware 编码器回退：未找到 NV12→H.264 硬件编码器"));
    } else {
        chooseHardware(settings);
    }
    // Software is tried only when no hardware backend opened. A failure resets everything, so size
    // and log lines do not linger without a backend.
    if (!s.backend && !openSoftware(settings, error)) {
        reset();
        return false;
    }

    const TransformInfo info = toTransformInfo(s.backend->info());
    // GPU conversion and zero copy are always reported as no, matching isGpuConversionEnabled and
    // isZeroCopy.
    s.videoPath =
        tr("%1；编码器=%2；厂商=%3；Hardware=%4；GPU转换=%5；零拷贝=%6；输入=%7；输出=H.264 "
           "Annex-B；目标=%8×%9@%10，%11 Kbps")
            .arg(info.friendlyName, info.codecName, info.vendor.isEmpty() ? tr("未报告") : info.vendor,
                 yesNo(s.hardware), yesNo(false), yesNo(false), QStringLiteral("CPU NV12"))
            .arg(width)
            .arg(height)
            .arg(fps)
            .arg(bitrateKbps);
    s.logLines.append(tr("最终视频路径：%1").arg(s.videoPath));
    error.clear();
    return true;
}

void MfH264Encoder::chooseHardware(const H264EncoderSettings& settings) {
    State& s = *s_;
    int n = 0;
    // n counts from 1 in catalog order. Candidates built after the choice exist only long enough
    // to be described; the local unique_ptr destroys them at the end of their iteration.
    for (const H264BackendFactory& factory : s.catalog.hardware) {
        ++n;
        std::unique_ptr<H264EncoderBackend> candidate = factory ? factory() : nullptr;
        TransformInfo info;
        // Marked hardware before any info is read, so a factory that returns nothing is still
        // listed as a hardware candidate.
        info.hardware = true;
        if (candidate) {
            info = toTransformInfo(candidate->info());
        }
        s.logLines.append(tr("硬件编码候选 #%1：%2").arg(n).arg(describeTransform(info)));
        if (s.backend) {
            // Every candidate is described even after the choice, so the log shows what the machine has.
            continue;
        }
        QString reason;
        if (!candidate) {
            reason = tr("无法创建硬件编码器");
        } else {
            QStringList settingLines;
            // The backend's setting lines reach the log only when it opens; on failure only its
            // reason does.
            if (candidate->open(settings, settingLines, reason)) {
                s.logLines.append(settingLines);
                s.backend = std::move(candidate);
                s.hardware = true;
                continue;
            }
        }
        s.logLines.append(tr("跳过硬件编码候选 #%1：%2").arg(n).arg(reason));
    }
    if (!s.backend) {
        s.logLines.append(tr("Hardware 编码器回退：所有硬件编码候选均不可用"));
    }
}

bool MfH264Encoder::openSoftware(const H264EncoderSettings& settings, QString& error) {
    State& s = *s_;
    std::unique_ptr<H264EncoderBackend> software = s.catalog.software ? s.catalog.software() : nullptr;
    if (!software) {
        error = tr("创建 libx264 软件编码器失败");
        return false;
    }
    QStringList settingLines;
    // The backend's own error text is passed up unchanged, and initialize then resets.
    if (!software->open(settings, settingLines, error)) {
        return false;
    }
    s.logLines.append(settingLines);
    s.backend = std::move(software);
    s.hardware = false;
    return true;
}

bool MfH264Encoder::encode(const CapturedFrame& frame, QList<EncodedVideoFrame>& out, QString& error,
                           EncodeTimings* timings) {
    State& s = *s_;
    // out holds only this call's units. It can stay empty when the backend keeps the picture back.
    out.clear();
    if (timings != nullptr) {
        *timings = EncodeTimings{};
    }
    if (!s.backend || !hasCpuImage(frame)) {
        error = tr("H.264 编码器或输入帧无效");
        return false;
    }
    const qint64 start = steadyNowUs();
    s.converter.convert(frame, s.width, s.height, s.nv12);
    const qint64 converted = steadyNowUs();
    if (timings != nullptr) {
        timings->conversionUs = converted - start;
    }

    // Every submitted picture takes the next pts (0, 1, 2, …), even one the backend then fails to
    // encode.
    const qint64 pts = s.nextPts++;
    s.pendingStamps.emplace_back(pts, frame.timestampUs);
    if (s.pendingStamps.size() > kMaxPendingStamps) {
        s.pendingStamps.pop_front();
    }
    std::vector<H264Packet> packets;
    const bool forceKeyFrame = std::exchange(s.keyFrameRequested, false);
    const bool encoded = s.backend->encode(s.nv12, pts, forceKeyFrame, packets, error);
    // On failure no packet is turned into a unit, but the encode duration is still filled in.
    if (encoded) {
        for (H264Packet& packet : packets) {
            appendAccessUnit(std::move(packet), frame.timestampUs, out);
        }
    }
    if (timings != nullptr) {
        timings->encodeUs = steadyNowUs() - converted;
    }
    if (!encoded) {
        return false;
    }
    error.clear();
    return true;
}

void MfH264Encoder::appendAccessUnit(H264Packet packet, qint64 fallbackTs, QList<EncodedVideoFrame>& out) {
    State& s = *s_;
    QByteArray bytes = std::move(packet.data);
    if (!H264ByteStream::isAnnexB(bytes)) {
        if (QByteArray converted = H264ByteStream::lengthPrefixedToAnnexB(bytes); !converted.isEmpty()) {
            bytes = std::move(converted);
        }
    }
    // A unit counts as key when the backend says so or when it contains an IDR slice.
    const bool keyFrame = packet.keyFrame || H264ByteStream::containsNalType(bytes, kNalTypeIdr);
    // The first unit of a stream is treated like a key frame so that a receiver can start decoding
    // from it.
    if (keyFrame || s.nextFrameId == 0) {
        const bool hasSps = H264ByteStream::containsNalType(bytes, kNalTypeSps);
        const bool hasPps = H264ByteStream::containsNalType(bytes, kNalTypePps);
        // A unit that carries both SPS and PPS refreshes the stored copy. Otherwise the stored
        // copy is put in front, fetched from the backend's sequence header if none is stored yet.
        if (hasSps && hasPps) {
            // Keep the latest parameter sets for key frames of encoders that state them only once.
            if (QByteArray sets = H264ByteStream::extractParameterSets(bytes); !sets.isEmpty()) {
                s.parameterSets = std::move(sets);
            }
        } else {
            if (s.parameterSets.isEmpty()) {
                refreshParameterSets();
            }
            if (!s.parameterSets.isEmpty()) {
                bytes.prepend(s.parameterSets);
            }
        }
    }
    qint64 timestampUs = fallbackTs;
    // Stamps are queued in pts order. Example: queue (0,t0),(1,t1),(2,t2) and a packet with pts 1
    // pop the first two and take t1, leaving (2,t2). When no stamp matches, for instance because
    // it was evicted, the capture time of the frame being encoded now is used.
    while (!s.pendingStamps.empty() && s.pendingStamps.front().first <= packet.pts) {
        if (s.pendingStamps.front().first == packet.pts) {
            timestampUs = s.pendingStamps.front().second;
        }
        s.pendingStamps.pop_front();
    }
    EncodedVideoFrame unit;
    unit.data = std::move(bytes);
    unit.frameId = s.nextFrameId++;
    unit.timestampUs = timestampUs;
    unit.receivedAtUs = 0;
    // Unit 0 is always flagged as key, consistent with the parameter sets handled for it above.
    unit.keyFrame = keyFrame || unit.frameId == 0;
    if (!unit.data.isEmpty()) {
        out.append(std::move(unit));
    }
}

// Leaves the stored sets untouched when there is no backend or its sequence header yields nothing
// in Annex-B form.
void MfH264Encoder::refreshParameterSets() {
    State& s = *s_;
    if (!s.backend) {
        return;
    }
    if (QByteArray sets = H264ByteStream::sequenceHeaderToAnnexB(s.backend->sequenceHeader());
        !sets.isEmpty()) {
        s.parameterSets = std::move(sets);
    }
}

// Only raises a flag; the next encode passes it to the backend once, and reset clears it.
bool MfH264Encoder::requestKeyFrame(QString& error) {
    if (!s_->backend) {
        error = tr("H.264 编码器尚未初始化");
        return false;
    }
    s_->keyFrameRequested = true;
    error.clear();
    return true;
}

QStringList MfH264Encoder::logLines() const {
    return s_->logLines;
}

QString MfH264Encoder::videoPath() const {
    return s_->videoPath;
}

bool MfH264Encoder::isGpuConversionEnabled() const {
    return false; // no GPU converter exists on this platform yet
}

bool MfH264Encoder::isHardwareMft() const {
    return s_->hardware;
}

bool MfH264Encoder::isZeroCopy() const {
    return false; // pictures always reach the encoder through memory here
}

// isGpuConversionEnabled is always false here, so this is always true.
bool MfH264Encoder::needsCpuFrames() const {
    return !isGpuConversionEnabled();
}

} // namespace quor
