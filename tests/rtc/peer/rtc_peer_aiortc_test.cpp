// The data channel against aiortc, another WebRTC implementation, in both roles: quorvane-rtc-peer
// and a small aiortc peer trade their JSON lines through FIFOs. aioice never gathers loopback
// addresses, so the test's private network namespace gets a veth pair of its own.
#include "support/subprocess.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class AiortcInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Both ends stay in this test's namespace; nothing leaves it.
        const auto result = rtc::test::run(
            {"sh", "-c",
             "ip link show qv0 >/dev/null 2>&1 || { ip link add qv0 type veth peer name qv1 && "
             "ip addr add 10.77.0.1/24 dev qv0 && ip addr add 10.77.0.2/24 dev qv1 && "
             "ip link set qv0 up && ip link set qv1 up; }"},
            10s);
        ASSERT_EQ(result.status, 0) << result.errors;
    }

    // Runs both peers for a few seconds; returns the last line each wrote on standard error.
    std::pair<std::string, std::string> pair(bool weOffer) {
        const char* tool = std::getenv("QUOR_RTC_PEER_TOOL");
        const char* source = std::getenv("QUOR_TEST_SOURCE_DIR");
        EXPECT_TRUE(tool && source);
        if (!tool || !source)
            return {};
        const std::string ours = std::string("'") + tool + "' " + (weOffer ? "--offer" : "--answer") +
                                 " --bind 10.77.0.1 --duration 8";
        const std::string theirs = std::string("/usr/bin/python3 '") + source +
                                   "/tests/rtc/peer/aiortc_peer.py' " + (weOffer ? "answer" : "offer") + " 8";
        // The first peer reads b2a and writes a2b; the second opens b2a for writing first, so that
        // neither blocks on opening its FIFOs.
        const std::string first = weOffer ? ours : theirs;
        const std::string second = weOffer ? theirs : ours;
        const std::string script = "cd '" + dir.path() + "' || exit 1; mkfifo a2b b2a || exit 1; " + first +
                                   " < b2a > a2b 2> first.err & " + second +
                                   " > b2a < a2b 2> second.err; status=$?; wait $! || exit 1; exit $status";
        const auto result = rtc::test::run({"sh", "-c", script}, 40s);
        EXPECT_EQ(result.status, 0) << result.errors << rtc::test::readFile(dir.file("first.err"))
                                    << rtc::test::readFile(dir.file("second.err"));
        auto lastLine = [](std::string text) {
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        };
        const std::string firstLine = lastLine(rtc::test::readFile(dir.file("first.err")));
        const std::string secondLine = lastLine(rtc::test::readFile(dir.file("second.err")));
        return weOffer ? std::make_pair(firstLine, secondLine) : std::make_pair(secondLine, firstLine);
    }

    rtc::test::TempDir dir;
};

void expectPingsBothWays(const std::string& ours, const std::string& theirs) {
    EXPECT_NE(ours.find("\"connected\":true"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("\"pongsReceived\":0"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("\"pingsAnswered\":0"), std::string::npos) << ours;
    EXPECT_NE(theirs.find("\"channelOpen\": true"), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("\"label\": \"quor-stats\""), std::string::npos) << theirs;
    EXPECT_EQ(theirs.find("\"pongsReceived\": 0"), std::string::npos) << theirs;
    EXPECT_EQ(theirs.find("\"pingsAnswered\": 0"), std::string::npos) << theirs;
}

// Our downstream-style offer (H.264, Opus, "quor-stats") answered by aiortc: DTLS-SRTP and SCTP.
TEST_F(AiortcInterop, OurOfferTheirAnswer) {
    const auto [ours, theirs] = pair(true);
    expectPingsBothWays(ours, theirs);
}

// aiortc's data-only offer answered by us: plain DTLS and SCTP, our channel accepted by label.
TEST_F(AiortcInterop, TheirOfferOurAnswer) {
    const auto [ours, theirs] = pair(false);
    expectPingsBothWays(ours, theirs);
}

} // namespace
