// quorvane-rtc-peer: its access-unit splitter, and two of its processes paired through their JSON
// lines inside a private network namespace.
#include "AccessUnitReader.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>
#include <regex>

namespace quor::rtcpeer {
namespace {

using namespace std::chrono_literals;

// Tests the H.264 access-unit splitter on hand-built byte streams, then runs two copies of the
// peer tool against each other. nal builds one NAL unit behind a three-octet start code and join
// concatenates units into a stream. Each table case checks how many access units come out, how
// many NAL units each holds and its key-frame flag. The end-to-end test reads the last stats line
// each process writes to standard error and checks its counters against the output file decoded by
// ffprobe.
rtc::binary nal(std::initializer_list<int> octets) {
    rtc::binary out = {std::byte(0), std::byte(0), std::byte(1)};
    for (int octet : octets)
        out.push_back(std::byte(octet));
    return out;
}

rtc::binary join(std::initializer_list<rtc::binary> parts) {
    rtc::binary out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(AccessUnitReader, SplitsAtPictureBoundaries) {
    const auto sps = nal({0x67, 0x42});
    const auto pps = nal({0x68, 0xCE});
    const auto idrFirst = nal({0x65, 0x88, 0x01});  // first_mb_in_slice 0
    const auto idrSecond = nal({0x65, 0x41, 0x02}); // a later slice of the same picture
    const auto pFirst = nal({0x41, 0x9A, 0x03});
    const auto delimiter = nal({0x09, 0xF0});
    struct Case {
        const char* name;
        rtc::binary stream;
        std::vector<size_t> nalCounts; // NAL units per access unit
        std::vector<bool> keyFrames;
    };
    // Each case's two vectors must be the same length, one entry per expected access unit.
    const std::vector<Case> cases = {
        {"parameter sets and key frame, then P", join({sps, pps, idrFirst, pFirst}), {3, 1}, {true, false}},
        {"two slices of one picture stay together",
         join({sps, pps, idrFirst, idrSecond, pFirst}),
         {4, 1},
         {true, false}},
        {"delimiters start units", join({delimiter, pFirst, delimiter, pFirst}), {2, 2}, {false, false}},
        {"parameter sets after a picture start a unit",
         join({pFirst, sps, pps, idrFirst}),
         {1, 3},
         {false, true}},
        {"no start code at all", rtc::binary(10, std::byte(7)), {}, {}},
    };
    for (const auto& c : cases) {
        const auto units = splitAccessUnits(c.stream);
        ASSERT_EQ(units.size(), c.nalCounts.size()) << c.name;
        for (size_t i = 0; i < units.size(); ++i) {
            size_t starts = 0;
            // Counts 00 00 00 01 patterns, so every NAL unit in the output must carry a four-octet
            // start code even though nal writes three-octet ones; k + 4 <= size keeps k + 3 in
            // range.
            for (size_t k = 0; k + 4 <= units[i].data.size(); ++k)
                starts += units[i].data[k] == std::byte(0) && units[i].data[k + 1] == std::byte(0) &&
                          units[i].data[k + 2] == std::byte(0) && units[i].data[k + 3] == std::byte(1);
            EXPECT_EQ(starts, c.nalCounts[i]) << c.name << ", unit " << i;
            EXPECT_EQ(units[i].keyFrame, c.keyFrames[i]) << c.name << ", unit " << i;
        }
    }
    // Four-octet start codes and trailing zero octets are taken apart correctly.
    const rtc::binary longCodes = {std::byte(0),    std::byte(0),    std::byte(0),    std::byte(1),
                                   std::byte(0x41), std::byte(0x80), std::byte(0),    std::byte(0),
                                   std::byte(0),    std::byte(1),    std::byte(0x41), std::byte(0x80)};
    // Trace: the first unit must be 00 00 00 01 41 80, six octets, so the three zeros before the
    // second 01 go to the next start code and not to the first NAL unit's tail.
    const auto units = splitAccessUnits(longCodes);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].data.size(), 6u);
}

// Expects no space after the colon; returns -1 when the field is absent, which fails every check
// against a positive bound.
int64_t field(const std::string& line, const std::string& name) {
    std::smatch match;
    const std::regex pattern("\"" + name + "\":(-?[0-9]+)");
    return std::regex_search(line, match, pattern) ? std::stoll(match[1]) : -1;
}

// Takes the last stats object in the log; if no newline follows it, find gives npos and substr
// keeps the rest of the text.
std::string statsLine(const std::string& errors) {
    const auto at = errors.rfind("{\"bytesReceived\"");
    return at == std::string::npos ? std::string() : errors.substr(at, errors.find('\n', at) - at);
}

// An offerer sends an H.264 file; the answerer writes what it receives, which ffprobe must decode.
TEST(RtcPeerTool, TwoProcessesExchangeVideoAndPings) {
    // The test fails rather than skips when the tool path is not set in the environment.
    const char* tool = std::getenv("QUOR_RTC_PEER_TOOL");
    ASSERT_TRUE(tool);
    rtc::test::TempDir dir;
    const auto made = rtc::test::encodeTestVideo(dir.file("in.h264"));
    ASSERT_EQ(made.status, 0) << made.errors;
    // The offerer reads b2a and writes a2b while the answerer does the reverse, so the two FIFOs
    // carry each process's JSON lines to the other. Standard error goes to a.err and b.err for the
    // stats.
    const std::string script =
        "cd '" + dir.path() +
        "' || exit 1; mkfifo a2b b2a || exit 1; "
        "'" +
        tool +
        "' --offer --bind 127.0.0.1 --send-h264 in.h264 --fps 30 --duration 3 < b2a > a2b 2> a.err & "
        "'" +
        tool +
        "' --answer --bind 127.0.0.1 --receive-h264 out.h264 --duration 3 > b2a < a2b 2> b.err; "
        "wait";
    // The shell waits for the background offerer, and everything is bounded by 30 seconds.
    const auto result = rtc::test::run({"sh", "-c", script}, 30s);
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::string offerer = statsLine(rtc::test::readFile(dir.file("a.err")));
    const std::string answerer = statsLine(rtc::test::readFile(dir.file("b.err")));
    ASSERT_FALSE(offerer.empty()) << rtc::test::readFile(dir.file("a.err"));
    ASSERT_FALSE(answerer.empty()) << rtc::test::readFile(dir.file("b.err"));
    EXPECT_NE(offerer.find("\"connected\":true"), std::string::npos) << offerer;
    EXPECT_NE(answerer.find("\"connected\":true"), std::string::npos) << answerer;
    EXPECT_GT(field(offerer, "framesSent"), 30) << offerer;
    const int64_t received = field(answerer, "framesReceived");
    EXPECT_GT(received, 30) << answerer;
    EXPECT_GE(field(answerer, "keyFramesReceived"), 1) << answerer;
    EXPECT_GT(field(offerer, "pongsReceived"), 0) << offerer;
    EXPECT_GT(field(answerer, "pingsAnswered"), 0) << answerer;

    const auto probe =
        rtc::test::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames,width,height", "-of", "csv=p=0", dir.file("out.h264")},
                       30s);
    ASSERT_EQ(probe.status, 0) << probe.errors;
    // The decoded frame count must equal framesReceived, so every frame the answerer counted was
    // written out in decodable form.
    EXPECT_EQ(probe.output, "320,240," + std::to_string(received) + "\n");
}

TEST(RtcPeerTool, RejectsBadUsage) {
    const char* tool = std::getenv("QUOR_RTC_PEER_TOOL");
    ASSERT_TRUE(tool);
    // Covers a missing role, a non-numeric rate, an unknown option and an unreadable input file.
    // Each must exit with status 2 and print something on standard error.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {tool},
             {tool, "--offer", "--fps", "zero"},
             {tool, "--offer", "--unknown"},
             {tool, "--offer", "--send-h264", "/nonexistent/file.h264", "--duration", "1"}}) {
        const auto result = rtc::test::run(arguments, 20s);
        EXPECT_EQ(result.status, 2) << arguments.back();
        EXPECT_FALSE(result.errors.empty());
    }
}

} // namespace
} // namespace quor::rtcpeer
