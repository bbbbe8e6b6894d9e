// RTCP that this library builds, decoded by Wireshark's dissector (tshark) from a capture file.
#include "rtc/rtcpfeedback.h"
#include "support/mediafiles.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace rtc;
using namespace rtc::test;

namespace {

// The -d option below makes tshark decode UDP traffic to this port as RTCP.
constexpr uint16_t kRtcpPort = 5005;

// One line per frame: the requested fields separated by tabs, repeated values joined by commas.
std::vector<std::map<std::string, std::string>> dissect(const std::vector<binary>& datagrams,
                                                        const std::vector<std::string>& fields) {
    // The temporary directory holds the capture file only while this call runs.
    TempDir dir;
    // Each datagram becomes one UDP frame from port 5004 to kRtcpPort, so tshark prints one line
    // per datagram.
    writeFile(dir.file("rtcp.pcap"), toText(pcapOfUdp(datagrams, 5004, kRtcpPort)));
    // -n turns off name resolution; occurrence=a prints every occurrence of a field, joined by the
    // aggregator comma, so a compound packet lists one value per RTCP packet.
    std::vector<std::string> command{"tshark", "-n",
                                     "-r",     dir.file("rtcp.pcap"),
                                     "-d",     "udp.port==" + std::to_string(kRtcpPort) + ",rtcp",
                                     "-T",     "fields",
                                     "-E",     "separator=/t",
                                     "-E",     "occurrence=a",
                                     "-E",     "aggregator=,"};
    for (const auto& field : fields) {
        command.push_back("-e");
        command.push_back(field);
    }
    // The run is allowed 60 seconds; if it fails, the exit status check shows tshark's error
    // output.
    auto result = run(command, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0) << result.errors;
    std::vector<std::map<std::string, std::string>> frames;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> values;
        std::istringstream columns(line);
        // Columns are read in the order of fields; if a line runs short, getline leaves the value
        // empty, so the map still gets a key for each requested field.
        for (const auto& field : fields) {
            std::string value;
            std::getline(columns, value, '\t');
            values[field] = value;
        }
        frames.push_back(values);
    }
    return frames;
}

// Whatever build appends to one buffer becomes one datagram, so several appendTo calls form a
// compound RTCP packet.
binary compound(const std::function<void(binary&)>& build) {
    binary data;
    build(data);
    return data;
}

} // namespace

TEST(RtcpInTshark, ReportsAndFeedbackDecodeWithTheExpectedFields) {
    RtcpSenderReport sr;
    sr.ssrc = 0x1235;
    sr.ntpTimestamp = 0xE8A1B2C3'80000000ULL;
    sr.rtpTimestamp = 123456;
    sr.packetCount = 77;
    sr.octetCount = 88000;
    // The report block values follow the order checked below: source SSRC, fraction lost,
    // cumulative lost, extended highest sequence, jitter, LSR and DLSR.
    RtcpReceiverReport rr{0x4443, {{0x1235, 64, 17, 70010, 321, 0xA1B2C3D4, 98304}}};
    // Seventeen consecutive losses from 100: the PID names 100 and the 16 BLP bits cover 101 to
    // 116.
    const std::vector<uint16_t> missing = {100, 101, 102, 103, 104, 105, 106, 107, 108,
                                           109, 110, 111, 112, 113, 114, 115, 116};
    const std::vector<binary> datagrams = {
        compound([&](binary& b) {
            sr.appendTo(b);
            RtcpSourceDescription{{{0x1235, {{1, "quor-video"}}}}}.appendTo(b);
        }),
        compound([&](binary& b) { rr.appendTo(b); }),
        compound([&](binary& b) { RtcpGenericNack::forSequences(0x4443, 0x1235, missing).appendTo(b); }),
        compound([&](binary& b) {
            RtcpPictureLoss{0x4443, 0x1235}.appendTo(b);
        }),
        compound([&](binary& b) {
            RtcpFullIntraRequest{0x4443, {{0x1235, 9}}}.appendTo(b);
        }),
    };
    const auto frames = dissect(datagrams, {"rtcp.pt",
                                            "rtcp.senderssrc",
                                            "rtcp.timestamp.rtp",
                                            "rtcp.sender.packetcount",
                                            "rtcp.sender.octetcount",
                                            "rtcp.sdes.text",
                                            "rtcp.ssrc.identifier",
                                            "rtcp.ssrc.fraction",
                                            "rtcp.ssrc.cum_nr",
                                            "rtcp.ssrc.ext_high",
                                            "rtcp.ssrc.jitter",
                                            "rtcp.ssrc.lsr",
                                            "rtcp.ssrc.dlsr",
                                            "rtcp.mediassrc",
                                            "rtcp.rtpfb.fmt",
                                            "rtcp.rtpfb.nack_pid",
                                            "rtcp.rtpfb.nack_blp",
                                            "rtcp.psfb.fmt",
                                            "rtcp.psfb.fir.fci.ssrc",
                                            "rtcp.psfb.fir.fci.csn",
                                            "rtcp.length_check",
                                            "rtcp.length"});
    ASSERT_EQ(frames.size(), 5u);

    // The SR (200) and the SDES (202) share one frame, so their types are joined by a comma.
    EXPECT_EQ(frames[0].at("rtcp.pt"), "200,202");
    EXPECT_EQ(frames[0].at("rtcp.senderssrc"), "0x00001235");
    EXPECT_EQ(frames[0].at("rtcp.timestamp.rtp"), "123456");
    EXPECT_EQ(frames[0].at("rtcp.sender.packetcount"), "77");
    EXPECT_EQ(frames[0].at("rtcp.sender.octetcount"), "88000");
    EXPECT_EQ(frames[0].at("rtcp.sdes.text"), "quor-video");

    EXPECT_EQ(frames[1].at("rtcp.pt"), "201");
    EXPECT_EQ(frames[1].at("rtcp.ssrc.identifier"), "0x00001235");
    EXPECT_EQ(frames[1].at("rtcp.ssrc.fraction"), "64");
    EXPECT_EQ(frames[1].at("rtcp.ssrc.cum_nr"), "17");
    EXPECT_EQ(frames[1].at("rtcp.ssrc.ext_high"), "70010");
    EXPECT_EQ(frames[1].at("rtcp.ssrc.jitter"), "321");
    // tshark prints the LSR in decimal, so the expected value is built with to_string.
    EXPECT_EQ(frames[1].at("rtcp.ssrc.lsr"), std::to_string(0xA1B2C3D4u));
    EXPECT_EQ(frames[1].at("rtcp.ssrc.dlsr"), "98304");

    // 205 is transport-layer feedback, where fmt 1 is a generic NACK; 206 below is
    // payload-specific feedback, with fmt 1 for PLI and fmt 4 for FIR.
    EXPECT_EQ(frames[2].at("rtcp.pt"), "205");
    EXPECT_EQ(frames[2].at("rtcp.rtpfb.fmt"), "1");
    EXPECT_EQ(frames[2].at("rtcp.mediassrc"), "0x00001235");
    // 17 consecutive losses are one FCI entry (PID 100, BLP 0xFFFF): a length of 3 words; the
    // dissector lists every sequence number the entry names.
    EXPECT_EQ(frames[2].at("rtcp.length"), "3");
    EXPECT_EQ(frames[2].at("rtcp.rtpfb.nack_blp"), "0xffff");
    EXPECT_EQ(frames[2].at("rtcp.rtpfb.nack_pid"),
              "100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115,116");

    EXPECT_EQ(frames[3].at("rtcp.pt"), "206");
    EXPECT_EQ(frames[3].at("rtcp.psfb.fmt"), "1");
    EXPECT_EQ(frames[3].at("rtcp.mediassrc"), "0x00001235");

    EXPECT_EQ(frames[4].at("rtcp.psfb.fmt"), "4");
    EXPECT_EQ(frames[4].at("rtcp.psfb.fir.fci.ssrc"), "0x00001235");
    EXPECT_EQ(frames[4].at("rtcp.psfb.fir.fci.csn"), "9");
    // tshark sets length_check to False when a declared RTCP length does not match the data, so no
    // frame may contain it.
    for (const auto& frame : frames)
        EXPECT_EQ(frame.at("rtcp.length_check").find("False"), std::string::npos) << "lengths add up";
}
