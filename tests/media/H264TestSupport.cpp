/*
 * Helpers shared by the H.264 encoder tests. One generates changing BGRA frames to feed encoders,
 * one lists the NAL unit types of Annex-B output, and one writes encoded units to a file and
 * returns ffprobe's JSON view of them. makeMovingFrame depends only on its arguments, so repeated
 * runs feed identical input.
 */
#include "H264TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <cstdint>
#include <random>

namespace quor::test {

CapturedFrame makeMovingFrame(int width, int height, int index) {
    CapturedFrame frame;
    frame.width = width;
    frame.height = height;
    // Rows are packed tightly at four bytes per pixel, with no padding.
    frame.stride = width * 4;
    frame.bgra.resize(qsizetype(frame.stride) * height);
    // Seeding the noise from the index makes each frame reproducible yet different from its
    // neighbours.
    std::minstd_rand random(std::uint32_t(index + 1));
    auto* p = reinterpret_cast<std::uint8_t*>(frame.bgra.data());
    // The 64-pixel box moves 16 pixels per frame and wraps within width − 64. The max keeps the
    // modulus at least 1 for frames 64 pixels wide or narrower. Example: width 640 and index 40
    // give 640 % 576 = 64.
    const int boxX = (index * 16) % std::max(1, width - 64);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = p + qsizetype(y) * frame.stride + qsizetype(x) * 4;
            const bool inBox = x >= boxX && x < boxX + 64 && y >= height / 3 && y < height / 3 + 64;
            px[0] = std::uint8_t(inBox ? 255 : (x + index * 3) & 0xff);
            px[1] = std::uint8_t(inBox ? 255 : (y * 2) & 0xff);
            px[2] = std::uint8_t(inBox ? 255 : ((x + y) / 2 + (random() & 15)) & 0xff);
            px[3] = 0xff;
        }
    }
    // Timestamps start at 1 s and step by 33 333 µs, about one frame at 30 fps.
    frame.timestampUs = 1'000'000 + qint64(index) * 33'333;
    return frame;
}

std::vector<int> nalTypes(const QByteArray& au) {
    std::vector<int> types;
    // A 4-byte start code is found at its last three bytes, so both start code forms are counted.
    for (qsizetype i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1f);
            i += 2;
        }
    }
    return types;
}

bool parameterSetsPrecedeIdr(const QByteArray& au) {
    bool sps = false;
    bool pps = false;
    for (int type : nalTypes(au)) {
        sps = sps || type == 7;
        pps = pps || type == 8;
        if (type == 5) {
            return sps && pps;
        }
    }
    // Also false when the unit contains no IDR slice at all.
    return false;
}

QJsonObject probeStream(const QList<EncodedVideoFrame>& units, const QString& path, QString& error) {
    QFile file(path);
    // Truncate keeps leftovers from an earlier, longer file at the same path out of the stream.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = file.errorString();
        return {};
    }
    for (const EncodedVideoFrame& unit : units) {
        file.write(unit.data);
    }
    file.close();
    QProcess ffprobe;
    // -f h264 forces the raw Annex-B demuxer, because the file has no container.
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                   QStringLiteral("h264"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=profile,width,height,has_b_frames:frame=pict_type,key_frame"),
                   QStringLiteral("-of"), QStringLiteral("json"), path});
    // A timeout or non-zero exit gives an empty object, with ffprobe's standard error as the
    // reason.
    if (!ffprobe.waitForFinished(60'000) || ffprobe.exitCode() != 0) {
        error = QString::fromUtf8(ffprobe.readAllStandardError());
        return {};
    }
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

} // namespace quor::test
