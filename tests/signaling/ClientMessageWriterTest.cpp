// Messages the node writes: every key of every type, the fresh/resume pairs and exact 64-bit ids.
#include "signaling/ClientMessageWriter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <string>

namespace quor::wire {
namespace {

// Keys are compared on the parsed text that goes on the wire, not on the object, so what the
// serialiser does to numbers is part of the check.
QJsonObject onTheWire(const QJsonObject& message) {
    // The wire text must be compact: one line, with no space after a colon.
    const QString text = toWireText(message);
    EXPECT_FALSE(text.contains(QLatin1Char('\n')));
    EXPECT_FALSE(text.contains(QStringLiteral(": ")));
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The expected literal goes through the same parser, so both sides are compared as parsed objects.
QJsonObject expected(const std::string& json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// The stamp's revision is the largest signed 64-bit value, so every stamped case also checks that
// the revision survives exactly.
TEST(ClientMessageWriter, EveryMessageType) {
    const Stamp stamp{QStringLiteral("123456"), 9223372036854775807ull};
    struct Case {
        const char* name;
        QJsonObject written;
        std::string json;
    };
    // create-room is written as a resume only when both code and token are given, and then it
    // omits quality and bitrate. With either one missing it is a fresh create, and the lone code
    // or token is left out. A join's display name is trimmed, and a blank name gives an empty
    // hello. selectionId appears only when one is given.
    const Case cases[] = {
        {"fresh create-room", writeCreateRoom({}, {}, QStringLiteral("1080p60"), 15000),
         R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"1080p60","requestedBitrateKbps":15000})"},
        {"code without token", writeCreateRoom(QStringLiteral("123456"), {}, QStringLiteral("720p30"), 4000),
         R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"720p30","requestedBitrateKbps":4000})"},
        {"token without code", writeCreateRoom({}, QStringLiteral("t"), QStringLiteral("720p30"), 4000),
         R"({"type":"create-room","protocol":4,"role":"host","requestedQuality":"720p30","requestedBitrateKbps":4000})"},
        {"resume create-room",
         writeCreateRoom(QStringLiteral("123456"), QStringLiteral("t"), QStringLiteral("720p30"), 4000),
         R"({"type":"create-room","protocol":4,"role":"host","roomCode":"123456","resumeToken":"t"})"},
        {"join-room with name", writeJoinRoom(QStringLiteral("654321"), QStringLiteral("  小明 ")),
         R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"654321","hello":{"displayName":"小明"}})"},
        {"join-room without name", writeJoinRoom(QStringLiteral("654321"), QStringLiteral("   ")),
         R"({"type":"join-room","protocol":4,"role":"viewer","roomCode":"654321","hello":{}})"},
        {"select-parent", writeSelectParent(stamp, QStringLiteral("s1"), 9007199254740993ull, 12.25),
         R"({"type":"select-parent","protocol":4,"roomCode":"123456","topologyRevision":9223372036854775807,
             "selectionId":"s1","parentNodeId":9007199254740993,"measuredRttMs":12.25})"},
        {"link-ready", writeLinkReady(stamp, 0, QStringLiteral("c1")),
         R"({"type":"link-ready","protocol":4,"roomCode":"123456","topologyRevision":9223372036854775807,
             "parentNodeId":0,"connectionId":"c1"})"},
        {"link-failed", writeLinkFailed(stamp, 3, QStringLiteral("c1"), QStringLiteral("timeout")),
         R"({"type":"link-failed","protocol":4,"roomCode":"123456","topologyRevision":9223372036854775807,
             "parentNodeId":3,"connectionId":"c1","reason":"timeout"})"},
        {"peer-signal with selection",
         writePeerSignal(stamp, 5, QStringLiteral("s1"), QStringLiteral("c1"), QStringLiteral("probe"),
                         QJsonObject{{"kind", "webrtc-restart"}}),
         R"({"type":"peer-signal","protocol":4,"roomCode":"123456","topologyRevision":9223372036854775807,
             "targetNodeId":5,"connectionId":"c1","purpose":"probe","payload":{"kind":"webrtc-restart"},"selectionId":"s1"})"},
        {"peer-signal without selection",
         writePeerSignal(stamp, 5, {}, QStringLiteral("c1"), QStringLiteral("media"), QJsonObject{{"a", 1}}),
         R"({"type":"peer-signal","protocol":4,"roomCode":"123456","topologyRevision":9223372036854775807,
             "targetNodeId":5,"connectionId":"c1","purpose":"media","payload":{"a":1}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onTheWire(c.written), expected(c.json));
    }
}

// Checks the raw text rather than parsed objects. 9007199254740993 is 2^53 + 1, which a double
// would round to 2^53, and 9223372036854775807 is the largest qint64; both must appear digit for
// digit. The two values swap places here compared with the stamp in the test above.
TEST(ClientMessageWriter, LargeIdsAreWrittenAsExactIntegers) {
    const QString text = toWireText(writeLinkReady({QStringLiteral("1"), 9007199254740993ull},
                                                   9223372036854775807ull, QStringLiteral("c")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"topologyRevision\":9007199254740993"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\"parentNodeId\":9223372036854775807"))) << text.toStdString();
}

} // namespace
} // namespace quor::wire
