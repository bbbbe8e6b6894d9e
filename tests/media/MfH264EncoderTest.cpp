/*
 * Tests MfH264Encoder against a catalog of injected hardware backends, each scripted to open, fail
 * or emit chosen packets, backed by a libx264 software encoder. Initialization tries the hardware
 * factories in order and falls back to software, writing each decision to logLines. The tests then
 * encode synthetic moving pictures and check the resulting access units: frame numbering,
 * timestamps, key frame placement, Annex-B form with parameter sets ahead of IDR slices, and the
 * stream properties reported by ffprobe. Reinitialising restarts numbering, and reset returns the
 * encoder to its uninitialized state.
 */
#include "media/MfH264Encoder.h"

#include "H264TestSupport.h"
#include "ScriptedH264Backend.h"
#include "media/H264BackendCatalog.h"
#include "media/LibavH264Backend.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

namespace quor {
namespace {

using test::ScriptedH264Backend;

std::string str(const QString& s) {
    return s.toStdString();
}

// The first field is the display name and the second the encoder name; both show up in the
// candidate log line as "Injected <name>" and "编码器=<name>", with the vendor "Test GPU" and the
// hardware flag set.
H264BackendInfo hardwareInfo(const char* name) {
    return {QStringLiteral("Injected %1").arg(QLatin1String(name)), QLatin1String(name),
            QStringLiteral("Test GPU"), true};
}

// Software fallback is always libx264, so an empty hardware list or a list where every candidate
// fails ends on libx264.
H264BackendCatalog catalogWith(std::vector<H264BackendFactory> hardware) {
    H264BackendCatalog catalog;
    catalog.hardware = std::move(hardware);
    catalog.software = [] { return std::make_unique<LibavH264Backend>(LibavH264Backend::Kind::X264); };
    return catalog;
}

// Encodes count moving pictures in order and requests a key frame just before encoding each index
// listed in keyRequests. Each call must report a positive encode time and no readback, and the
// returned units are concatenated in output order.
QList<EncodedVideoFrame> encodeFrames(MfH264Encoder& encoder, int width, int height, int count,
                                      const std::vector<int>& keyRequests = {}) {
    QList<EncodedVideoFrame> all;
    for (int i = 0; i < count; ++i) {
        QString error;
        if (std::find(keyRequests.begin(), keyRequests.end(), i) != keyRequests.end()) {
            EXPECT_TRUE(encoder.requestKeyFrame(error)) << str(error);
        }
        QList<EncodedVideoFrame> units;
        MfH264Encoder::EncodeTimings timings;
        EXPECT_TRUE(encoder.encode(test::makeMovingFrame(width, height, i), units, error, &timings))
            << str(error);
        EXPECT_GT(timings.encodeUs, 0);
        EXPECT_FALSE(timings.readback);
        all.append(units);
    }
    return all;
}

TEST(MfH264EncoderTest, RejectsInvalidParameters) {
    struct Case {
        int width, height, fps, kbps;
    };
    // Odd width (1281), odd height (721), and zero width, rate or bitrate must each be refused.
    for (const Case c : {Case{1281, 720, 30, 4000}, Case{1280, 721, 30, 4000}, Case{0, 720, 30, 4000},
                         Case{1280, 720, 0, 4000}, Case{1280, 720, 30, 0}}) {
        MfH264Encoder encoder(catalogWith({}));
        QString error;
        EXPECT_FALSE(encoder.initialize(c.width, c.height, c.fps, c.kbps, error, {}))
            << c.width << "x" << c.height << "@" << c.fps << " " << c.kbps;
        EXPECT_EQ(str(error), "H.264 编码参数无效");
        // After a refused initialize the encoder stays uninitialized, so both key frame requests
        // and encoding fail with their own texts.
        EXPECT_FALSE(encoder.requestKeyFrame(error));
        EXPECT_EQ(str(error), "H.264 编码器尚未初始化");
        QList<EncodedVideoFrame> units;
        EXPECT_FALSE(encoder.encode(test::makeMovingFrame(64, 64, 0), units, error));
        EXPECT_EQ(str(error), "H.264 编码器或输入帧无效");
    }
}

TEST(MfH264EncoderTest, SoftwarePolicySkipsHardwareAndLogsEachDecision) {
    ScriptedH264Backend::Script hardware;
    hardware.info = hardwareInfo("never_used");
    MfH264Encoder encoder(catalogWith({ScriptedH264Backend::factory(hardware)}));
    QString error;
    // With both option flags set, the log shows GPU conversion disabled by the caller and software
    // forced by policy, as the next lines check.
    ASSERT_TRUE(encoder.initialize(640, 360, 30, 1000, error, {true, true})) << str(error);
    const QStringList lines = encoder.logLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(str(lines[0]), "GPU 颜色转换：未启用；原因=调用方已禁用 GPU 转换");
    EXPECT_EQ(str(lines[1]), "Hardware 编码器回退：测试/运行时策略强制软件编码");
    EXPECT_TRUE(lines.contains(QStringLiteral("H.264 编码配置：B帧数量=0；编码器已接受")));
    EXPECT_TRUE(lines.contains(QStringLiteral("H.264 编码配置：GOP(帧)=60；编码器已接受")));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("最终视频路径：")));
    EXPECT_TRUE(lines.last().contains(
        QStringLiteral("编码器=libx264；厂商=未报告；Hardware=否；GPU转换=否；零拷贝=否；"
                       "输入=CPU NV12；输出=H.264 Annex-B；目标=640×360@30，1000 Kbps")))
        << str(lines.last());
    // The hardware factory is never called, which shows that the policy skips hardware before any
    // candidate is built.
    EXPECT_EQ(hardware.calls->created, 0);
    EXPECT_FALSE(encoder.isHardwareMft());
    EXPECT_FALSE(encoder.isGpuConversionEnabled());
    EXPECT_FALSE(encoder.isZeroCopy());
    EXPECT_TRUE(encoder.needsCpuFrames());
}

// Candidates are tried in order; every one is described, the first that opens is used, the others are
// skipped with their reason, and with none left the software encoder takes over.
TEST(MfH264EncoderTest, WalksHardwareCandidates) {
    struct Case {
        const char* name;
        // A null QString opens the candidate; any other text is the error it fails to open with.
        std::vector<QString> openErrors; // one per candidate, empty = opens
        int chosen;                      // 1-based, 0 = software
    };
    // The error code text is only echoed back in the skip line; the encoder does not parse it.
    const std::vector<Case> cases = {
        {"first opens", {QString(), QString()}, 1},
        {"first fails", {QStringLiteral("打开 h264_a 失败（错误码 0xffffffea）"), QString()}, 2},
        {"all fail", {QStringLiteral("甲"), QStringLiteral("乙")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<H264BackendFactory> factories;
        std::vector<std::shared_ptr<ScriptedH264Backend::Calls>> calls;
        for (std::size_t i = 0; i < c.openErrors.size(); ++i) {
            ScriptedH264Backend::Script script;
            script.info = hardwareInfo(i == 0 ? "h264_a" : "h264_b");
            script.openError = c.openErrors[i];
            // The Calls record is shared with the backend, so the counts stay readable after the
            // encoder takes ownership of the factory.
            calls.push_back(script.calls);
            factories.push_back(ScriptedH264Backend::factory(script));
        }
        MfH264Encoder encoder(catalogWith(factories));
        QString error;
        ASSERT_TRUE(encoder.initialize(320, 240, 30, 500, error, {})) << str(error);
        const QStringList lines = encoder.logLines();
        EXPECT_EQ(str(lines[0]), "GPU 颜色转换：未启用；原因=采集端只提供内存中的 BGRA 帧，没有 GPU 纹理");
        for (std::size_t i = 0; i < c.openErrors.size(); ++i) {
            const int n = int(i) + 1;
            EXPECT_TRUE(lines.contains(
                QStringLiteral("硬件编码候选 #%1：Injected %2；编码器=%2；厂商=Test GPU；Hardware=是")
                    .arg(n)
                    .arg(QLatin1String(i == 0 ? "h264_a" : "h264_b"))));
            // Every factory is called once so that its candidate can be logged, even one that is
            // never opened.
            EXPECT_EQ(calls[i]->created, 1);
            // With no winner every candidate was opened; otherwise only those up to the chosen one
            // were. For example, with chosen = 1, candidate #2 is built but never opened.
            const bool triedBeforeChoice = c.chosen == 0 || n <= c.chosen;
            EXPECT_EQ(calls[i]->opened, triedBeforeChoice ? 1 : 0);
            // Candidates opened without winning are logged as skipped with their error. In the
            // "first fails" case this is #1 only, with the error code text.
            const bool skipped = triedBeforeChoice && n != c.chosen;
            const QString skipLine = QStringLiteral("跳过硬件编码候选 #%1：%2").arg(n).arg(c.openErrors[i]);
            EXPECT_EQ(lines.contains(skipLine), skipped) << n;
        }
        EXPECT_EQ(encoder.isHardwareMft(), c.chosen != 0);
        EXPECT_EQ(lines.contains(QStringLiteral("Hardware 编码器回退：所有硬件编码候选均不可用")),
                  c.chosen == 0);
        // The last line describes the final path, which names libx264 on fallback and reports
        // Hardware=是 otherwise.
        EXPECT_TRUE(lines.last().contains(c.chosen == 0 ? QStringLiteral("编码器=libx264")
                                                        : QStringLiteral("Hardware=是")))
            << str(lines.last());
    }
}

// ffprobe reads the stream as Constrained Baseline of the right size without B frames; key frames come
// at least every 2 x fps pictures and on request, always with SPS and PPS ahead of the IDR slice.
TEST(MfH264EncoderTest, StreamMeetsLiveStreamingSettings) {
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    constexpr int kFps = 15;
    constexpr int kFrames = 75;
    constexpr int kRequestAt = 10;
    MfH264Encoder encoder(catalogWith({}));
    QString error;
    // Both flags force the libx264 path, so no hardware backend is involved here.
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, kFps, 800, error, {true, true})) << str(error);
    const QList<EncodedVideoFrame> units = encodeFrames(encoder, kWidth, kHeight, kFrames, {kRequestAt});
    // One access unit per picture also makes unit index i the picture index i in the checks below.
    ASSERT_EQ(units.size(), kFrames); // zero latency: one access unit per picture

    std::vector<int> keys;
    for (int i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].frameId, quint32(i));
        // The expected stamp is taken from a 2x2 frame, so the test relies on makeMovingFrame's
        // timestamp depending only on the index.
        EXPECT_EQ(units[i].timestampUs, test::makeMovingFrame(2, 2, i).timestampUs);
        EXPECT_EQ(units[i].receivedAtUs, 0u);
        // Either a 4-byte or a 3-byte start code is accepted at the front.
        EXPECT_TRUE(units[i].data.startsWith(QByteArray("\0\0\0\1", 4)) ||
                    units[i].data.startsWith(QByteArray("\0\0\1", 3)));
        if (units[i].keyFrame) {
            keys.push_back(i);
            EXPECT_TRUE(test::parameterSetsPrecedeIdr(units[i].data)) << i;
        }
    }
    // The request starts a new group of pictures; the next key frame follows 2 x fps later.
    EXPECT_EQ(keys, (std::vector<int>{0, kRequestAt, kRequestAt + 2 * kFps, kRequestAt + 4 * kFps}));

    QTemporaryDir dir;
    // The units are written to a file in the temporary directory and read back with ffprobe; an
    // empty object means probing failed.
    const QJsonObject probe = test::probeStream(units, dir.filePath(QStringLiteral("out.h264")), error);
    ASSERT_FALSE(probe.isEmpty()) << str(error);
    const QJsonObject stream = probe[QStringLiteral("streams")].toArray().at(0).toObject();
    EXPECT_EQ(str(stream[QStringLiteral("profile")].toString()), "Constrained Baseline");
    EXPECT_EQ(stream[QStringLiteral("width")].toInt(), kWidth);
    EXPECT_EQ(stream[QStringLiteral("height")].toInt(), kHeight);
    EXPECT_EQ(stream[QStringLiteral("has_b_frames")].toInt(), 0);
    const QJsonArray frames = probe[QStringLiteral("frames")].toArray();
    ASSERT_EQ(frames.size(), kFrames);
    for (int i = 0; i < frames.size(); ++i) {
        const QJsonObject frame = frames[i].toObject();
        EXPECT_NE(str(frame[QStringLiteral("pict_type")].toString()), "B");
        // ffprobe must report a key frame exactly where the encoder marked one.
        EXPECT_EQ(frame[QStringLiteral("key_frame")].toInt() == 1, units[i].keyFrame) << i;
    }
}

TEST(MfH264EncoderTest, ReinitialisingRestartsNumberingWithKeyFrame) {
    MfH264Encoder encoder(catalogWith({}));
    QString error;
    ASSERT_TRUE(encoder.initialize(160, 120, 30, 300, error, {true, true}));
    ASSERT_EQ(encodeFrames(encoder, 160, 120, 5).size(), 5);
    // The second initialize with the same settings must restart frame numbering at 0 and open with
    // an IDR that carries SPS and PPS.
    ASSERT_TRUE(encoder.initialize(160, 120, 30, 300, error, {true, true}));
    const QList<EncodedVideoFrame> units = encodeFrames(encoder, 160, 120, 2);
    ASSERT_EQ(units.size(), 2);
    EXPECT_EQ(units[0].frameId, 0u);
    EXPECT_TRUE(units[0].keyFrame);
    EXPECT_TRUE(test::parameterSetsPrecedeIdr(units[0].data));
    // After reset, the encoder counts as uninitialized again.
    encoder.reset();
    EXPECT_FALSE(encoder.requestKeyFrame(error));
    EXPECT_EQ(str(error), "H.264 编码器尚未初始化");
}

// Hardware encoders hand out forms libx264 never produces; the encoder normalises them.
TEST(MfH264EncoderTest, NormalisesBackendOutput) {
    const QByteArray sps("\x67\x42\xc0\x1e\xda", 5);
    const QByteArray pps("\x68\xce\x3c\x80", 4);
    const QByteArray idr("\x65\x88\x84\x00", 4);
    const QByteArray slice("\x41\x9a\x02\x03", 4);
    const QByteArray start("\0\0\0\1", 4);
    // Writes a 4-byte big-endian length with only the low byte set, so it suits NAL units under
    // 256 bytes such as these.
    const auto lengthPrefixed = [](QByteArray nal) {
        QByteArray out(4, '\0');
        out[3] = char(nal.size());
        return out + nal;
    };
    // An AVC decoder configuration record with one SPS and one PPS.
    QByteArray avcC("\x01\x42\xc0\x1e\xff\xe1", 6);
    // Each parameter set follows its 2-byte length, 5 for the SPS and 4 for the PPS; the single
    // 0x01 before the PPS length is the PPS count.
    avcC += QByteArray("\x00\x05", 2) + sps + QByteArray("\x01\x00\x04", 3) + pps;

    struct Step {
        const char* name;
        std::vector<H264Packet> packets;
        // Packet fields are data, the backend pts and the backend's key flag; expected and keys
        // list, for each delivered unit, its bytes and key mark.
        std::vector<QByteArray> expected; // data of the delivered units
        std::vector<bool> keys;
    };
    const QByteArray garbage("\x09\x10\x00", 3);
    const std::vector<Step> steps = {
        {"first unit gains parameter sets and the key mark",
         {{start + slice, 0, false}},
         {start + sps + start + pps + start + slice},
         {true}},
        {"length-prefixed output becomes Annex-B",
         {{lengthPrefixed(slice), 1, false}},
         {start + slice},
         {false}},
        {"IDR without parameter sets gains the cached ones",
         {{start + idr, 2, true}},
         {start + sps + start + pps + start + idr},
         {true}},
        {"IDR detected from its NAL type",
         {{start + idr, 3, false}},
         {start + sps + start + pps + start + idr},
         {true}},
        {"unreadable output passes unchanged", {{garbage, 4, false}}, {garbage}, {false}},
        {"an empty packet uses up a number",
         {{QByteArray(), 5, false}, {start + slice, 6, false}},
         {start + slice},
         {false}},
    };
    ScriptedH264Backend::Script script;
    script.info = hardwareInfo("h264_scripted");
    script.sequenceHeader = avcC;
    std::vector<std::vector<H264Packet>> perCall;
    for (const Step& step : steps) {
        perCall.push_back(step.packets);
    }
    // Encode call n returns the packets of step n. at() throws on a call beyond the table, so one
    // encode per step is the only order this script supports.
    script.packets = [perCall](int call, qint64) { return perCall.at(std::size_t(call)); };
    MfH264Encoder encoder(catalogWith({ScriptedH264Backend::factory(script)}));
    QString error;
    ASSERT_TRUE(encoder.initialize(64, 64, 30, 100, error, {})) << str(error);
    ASSERT_TRUE(encoder.isHardwareMft());
    quint32 expectedId = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        CapturedFrame frame = test::makeMovingFrame(64, 64, int(i));
        QList<EncodedVideoFrame> units;
        ASSERT_TRUE(encoder.encode(frame, units, error)) << str(error);
        ASSERT_EQ(units.size(), qsizetype(steps[i].expected.size()));
        // A packet that delivers no unit still uses up a frame number. Steps 0 to 4 take ids 0 to
        // 4; in the last step the empty packet takes 5, so the slice gets 6.
        expectedId += quint32(steps[i].packets.size() - steps[i].expected.size());
        for (std::size_t u = 0; u < steps[i].expected.size(); ++u) {
            // Hex strings are compared so that a mismatch prints readable bytes.
            EXPECT_EQ(units[qsizetype(u)].data.toHex().toStdString(),
                      steps[i].expected[u].toHex().toStdString());
            EXPECT_EQ(units[qsizetype(u)].keyFrame, steps[i].keys[u]);
            EXPECT_EQ(units[qsizetype(u)].frameId, expectedId++);
        }
    }
}

// The time stamp of an access unit is that of the picture it encodes; one whose picture is unknown
// takes the time of the current call.
TEST(MfH264EncoderTest, StampsUnitsWithTheirPicturesTime) {
    ScriptedH264Backend::Script script;
    script.info = hardwareInfo("h264_delayed");
    const QByteArray unit("\0\0\0\1\x41\x9a\x02\x03", 8);
    // One picture of delay, then a unit with a pts nobody gave.
    script.packets = [unit](int call, qint64 pts) {
        std::vector<H264Packet> out;
        if (call == 1) {
            out.push_back({unit, pts - 1, false});
        } else if (call == 2) {
            out.push_back({unit, 999, false});
        }
        return out;
    };
    MfH264Encoder encoder(catalogWith({ScriptedH264Backend::factory(script)}));
    QString error;
    ASSERT_TRUE(encoder.initialize(64, 64, 30, 100, error, {}));
    std::vector<qint64> stamps;
    for (int i = 0; i < 3; ++i) {
        CapturedFrame frame = test::makeMovingFrame(64, 64, i);
        frame.timestampUs = 5000 + i;
        QList<EncodedVideoFrame> units;
        ASSERT_TRUE(encoder.encode(frame, units, error));
        for (const EncodedVideoFrame& u : units) {
            stamps.push_back(u.timestampUs);
        }
    }
    EXPECT_EQ(stamps, (std::vector<qint64>{5000, 5002}));
}

TEST(MfH264EncoderTest, EncodeFailureIsReported) {
    ScriptedH264Backend::Script script;
    script.info = hardwareInfo("h264_failing");
    // The backend fails its second encode call, index 1.
    script.failEncodeAt = 1;
    MfH264Encoder encoder(catalogWith({ScriptedH264Backend::factory(script)}));
    QString error;
    ASSERT_TRUE(encoder.initialize(64, 64, 30, 100, error, {}));
    QList<EncodedVideoFrame> units;
    ASSERT_TRUE(encoder.encode(test::makeMovingFrame(64, 64, 0), units, error)) << str(error);
    EXPECT_FALSE(encoder.encode(test::makeMovingFrame(64, 64, 1), units, error));
    EXPECT_EQ(str(error), "注入的编码失败");
    // units already held output from the first call, so the failed encode must have cleared it.
    EXPECT_TRUE(units.isEmpty());

    CapturedFrame truncated = test::makeMovingFrame(64, 64, 2);
    // A BGRA buffer one byte short of 64x64x4 is refused before it reaches the backend.
    truncated.bgra.chop(1);
    EXPECT_FALSE(encoder.encode(truncated, units, error));
    EXPECT_EQ(str(error), "H.264 编码器或输入帧无效");
}

} // namespace
} // namespace quor
