// Headless Chromium against quorvane-rtc-peer on loopback, inside a private network namespace, both
// ways. browser/relay.py serves the page, relays the JSON lines and prints both sides' figures.
#include "support/subprocess.h"

#include <cmath>
#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace std::chrono_literals;

constexpr const char* kSeconds = "8";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A number after "name": in the relay's JSON (either side); NaN when absent.
double number(const std::string& json, const std::string& side, const std::string& name) {
    const auto at = json.find("\"" + side + "\": {");
    if (at == std::string::npos)
        return std::nan("");
    const auto end = json.find('}', at);
    const std::string part = json.substr(at, end - at);
    std::smatch match;
    if (!std::regex_search(part, match, std::regex("\"" + name + "\": (-?[0-9.]+)")))
        return std::nan("");
    return std::stod(match[1]);
}

std::string relay(const std::string& browserRole, const std::vector<std::string>& toolArguments,
                  const rtc::test::TempDir& dir) {
    std::vector<std::string> command = {"/usr/bin/python3",
                                        env("QUOR_TEST_SOURCE_DIR") + "/tests/rtc/peer/browser/relay.py",
                                        "48080",
                                        kSeconds,
                                        dir.path(),
                                        browserRole,
                                        env("QUOR_RTC_PEER_TOOL"),
                                        "--bind",
                                        "127.0.0.1",
                                        "--stop-on-eof",
                                        "--duration",
                                        "60"};
    command.insert(command.end(), toolArguments.begin(), toolArguments.end());
    const auto result = rtc::test::run(command, 90s);
    EXPECT_EQ(result.status, 0) << result.errors;
    return result.output;
}

class ChromiumInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(env("QUOR_RTC_PEER_TOOL").empty());
        ASSERT_FALSE(env("QUOR_TEST_SOURCE_DIR").empty());
    }
    rtc::test::TempDir dir;
};

// Our downstream-style offer (H.264 + Opus + "quor-stats") answered by Chromium: it decodes our
// video at the sent size, key frames included, over SRTP_AES128_CM_HMAC_SHA1_80, and the channel
// carries ping/pong both ways.
TEST_F(ChromiumInterop, ChromiumAnswersOurOffer) {
    const auto made = rtc::test::encodeTestVideo(dir.file("in.h264"));
    ASSERT_EQ(made.status, 0) << made.errors;
    const std::string output =
        relay("answer", {"--offer", "--send-h264", dir.file("in.h264"), "--fps", "30"}, dir);
    EXPECT_GT(number(output, "browser", "framesDecoded"), 0) << output;
    EXPECT_GE(number(output, "browser", "keyFramesDecoded"), 1) << output;
    EXPECT_EQ(number(output, "browser", "frameWidth"), 320) << output;
    EXPECT_EQ(number(output, "browser", "frameHeight"), 240) << output;
    EXPECT_NE(output.find("\"srtpCipher\": \"SRTP_AES128_CM_HMAC_SHA1_80\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"channelLabel\": \"quor-stats\""), std::string::npos) << output;
    EXPECT_GT(number(output, "browser", "pongs"), 0) << output;
    EXPECT_GT(number(output, "tool", "pongsReceived"), 0) << output;
}

// Chromium's offer (fake camera and microphone, H.264) answered by us: the access units we assemble
// decode in ffprobe, our key-frame requests raise Chromium's pliCount, and our receiver reports give
// Chromium a round-trip time.
TEST_F(ChromiumInterop, WeAnswerChromiumsOffer) {
    const std::string received = dir.file("out.h264");
    const std::string output =
        relay("offer", {"--answer", "--receive-h264", received, "--pli-interval", "2"}, dir);
    const double frames = number(output, "tool", "framesReceived");
    EXPECT_GT(frames, 0) << output;
    EXPECT_GE(number(output, "browser", "sentPliCount"), 1) << output;
    EXPECT_GT(number(output, "browser", "roundTripTimeMeasurements"), 0) << output;
    EXPECT_GE(number(output, "browser", "roundTripTime"), 0) << output;
    EXPECT_GT(number(output, "browser", "pongs"), 0) << output;

    const auto probe =
        rtc::test::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames,width,height", "-of", "csv=p=0", received},
                       30s);
    ASSERT_EQ(probe.status, 0) << probe.errors;
    EXPECT_EQ(probe.output, "640,480," + std::to_string(static_cast<long>(frames)) + "\n") << output;
}

} // namespace
