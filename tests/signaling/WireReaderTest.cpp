// Reading rules and readers of the server's protocol 4 messages.
#include "signaling/ServerMessageReader.h"
#include "signaling/WireFieldReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quor::wire {
namespace {

// Parses JSON text and fails the current test, showing the text, if the text is not valid JSON.
// Valid text that is not an object yields an empty object.
QJsonObject parse(const std::string& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object();
}

// The value of key "v" in {"v": <json>}, or undefined when json is empty (key absent).
QJsonValue valueOf(const std::string& json) {
    // Wrapping the fragment as the value of "v" lets scalars such as 5 or null be parsed and read
    // back as a QJsonValue.
    return json.empty() ? QJsonValue(QJsonValue::Undefined) : parse("{\"v\":" + json + "}").value("v");
}

// readId reads whole, non-negative JSON numbers up to 2^63-1 exactly. 5.0 and 5e0 pass because
// their value is whole. 2^63, 1e19, 5.5 and -1 fail, as do a string, null, a boolean, an array and
// an absent key.
TEST(WireFieldReader, IdsAreReadExactlyOrFail) {
    struct Case {
        std::string json;
        std::optional<quint64> expected;
    };
    const Case cases[] = {
        {"0", 0u},
        {"5", 5u},
        {"5.0", 5u},
        {"5e0", 5u},
        {"9223372036854775807", 9223372036854775807ull}, // 2^63 - 1
        {"9007199254740993", 9007199254740993ull},       // 2^53 + 1: a double would give ...992
        {"9223372036854775808", std::nullopt},           // 2^63
        {"1e19", std::nullopt},
        {"5.5", std::nullopt},
        {"-1", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[5]", std::nullopt},
        {"", std::nullopt},
    };
    // SCOPED_TRACE adds the case's JSON to any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readId(valueOf(c.json)), c.expected);
    }
}

TEST(WireFieldReader, OptionalIdAcceptsAbsentAndNullOnly) {
    // Starts at 3 so the checks show that absent and null clear it.
    std::optional<quint64> out = 3;
    EXPECT_TRUE(readOptionalId(valueOf(""), out));
    EXPECT_FALSE(out);
    EXPECT_TRUE(readOptionalId(valueOf("null"), out));
    EXPECT_FALSE(out);
    // A valid id succeeds and is stored exactly; a string or a negative number makes the call
    // return false.
    EXPECT_TRUE(readOptionalId(valueOf("9007199254740993"), out));
    EXPECT_EQ(out, 9007199254740993ull);
    EXPECT_FALSE(readOptionalId(valueOf("\"7\""), out));
    EXPECT_FALSE(readOptionalId(valueOf("-2"), out));
}

TEST(WireFieldReader, TextIntegerAndFlagRules) {
    // readRequiredText trims, and fails on a non-string or on text that is empty after trimming
    // (spaces and a tab here).
    EXPECT_EQ(readRequiredText(valueOf("\"  abc \"")), QStringLiteral("abc"));
    EXPECT_EQ(readRequiredText(valueOf("\" \\t \"")), std::nullopt);
    EXPECT_EQ(readRequiredText(valueOf("5")), std::nullopt);
    // readText keeps whitespace as is and gives an empty string for a non-string.
    EXPECT_EQ(readText(valueOf("\" abc \"")), QStringLiteral(" abc "));
    EXPECT_EQ(readText(valueOf("5")), QString());

    struct Case {
        std::string json;
        int expected;
    };
    // readSmallInteger returns its second argument, 99 here, unless the value is a whole JSON
    // number within int's range. 2147483647 passes, while 2147483648 and -2147483649, one past
    // either end, fall back, as do 7.5, a string and an absent key.
    const Case integers[] = {{"7", 7},
                             {"-7", -7},
                             {"7.0", 7},
                             {"2147483647", 2147483647},
                             {"2147483648", 99},
                             {"-2147483649", 99},
                             {"7.5", 99},
                             {"\"7\"", 99},
                             {"", 99}};
    for (const Case& c : integers) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readSmallInteger(valueOf(c.json), 99), c.expected);
    }
    // true reads as true; false, the number 1 and the string "true" all read as false.
    EXPECT_TRUE(readFlag(valueOf("true")));
    EXPECT_FALSE(readFlag(valueOf("false")));
    EXPECT_FALSE(readFlag(valueOf("1")));
    EXPECT_FALSE(readFlag(valueOf("\"true\"")));
}

// The envelope is Ok with protocol as the number 4, and 4.0 counts. A missing, different or string
// protocol gives IncompatibleProtocol with an empty type. Text that is not a JSON object,
// including truncated or empty text, gives InvalidMessage. Under Ok, a non-string type gives an
// empty type rather than a failure.
TEST(ServerMessageReader, Envelope) {
    using Status = ServerEnvelope::Status;
    struct Case {
        std::string text;
        Status status;
        QString type;
    };
    const Case cases[] = {
        {R"({"type":"room-closed","protocol":4})", Status::Ok, QStringLiteral("room-closed")},
        {R"({"type":5,"protocol":4.0})", Status::Ok, QString()},
        {R"({"type":"room-closed","protocol":3})", Status::IncompatibleProtocol, QString()},
        {R"({"type":"room-closed"})", Status::IncompatibleProtocol, QString()},
        {R"({"type":"room-closed","protocol":"4"})", Status::IncompatibleProtocol, QString()},
        {R"([{"protocol":4}])", Status::InvalidMessage, QString()},
        {R"("text")", Status::InvalidMessage, QString()},
        {R"({"protocol":4)", Status::InvalidMessage, QString()},
        {"", Status::InvalidMessage, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ServerEnvelope envelope = readServerEnvelope(QByteArray::fromStdString(c.text));
        EXPECT_EQ(envelope.status, c.status);
        EXPECT_EQ(envelope.type, c.type);
    }
}

// A candidate needs a whole, non-negative numeric nodeId and a depth that fits it: node 0 at depth
// 0, node 7 at depth 1. A kind of "host" is accepted for node 0 and "relay" for node 7. A
// mismatched kind or "viewer" fails, and an empty or non-string kind is not checked. displayName
// is kept untrimmed as the candidate's third field.
TEST(ServerMessageReader, Candidates) {
    struct Case {
        std::string json;
        std::optional<ParentCandidate> expected;
    };
    const Case cases[] = {
        {R"({"nodeId":0,"depth":0})", ParentCandidate{0, 0, QString()}},
        {R"({"nodeId":0,"depth":0,"kind":"host","displayName":" H "})",
         ParentCandidate{0, 0, QStringLiteral(" H ")}},
        {R"({"nodeId":7,"depth":1,"kind":"relay","displayName":"v"})",
         ParentCandidate{7, 1, QStringLiteral("v")}},
        {R"({"nodeId":7,"depth":1,"kind":""})", ParentCandidate{7, 1, QString()}},
        {R"({"nodeId":7,"depth":1.0,"kind":5})",
         ParentCandidate{7, 1, QString()}}, // non-string kind: no test
        {R"({"nodeId":0,"depth":0,"kind":"relay"})", std::nullopt},
        {R"({"nodeId":7,"depth":1,"kind":"host"})", std::nullopt},
        {R"({"nodeId":7,"depth":1,"kind":"viewer"})", std::nullopt},
        {R"({"nodeId":7,"depth":0})", std::nullopt},
        {R"({"nodeId":0,"depth":1})", std::nullopt},
        {R"({"nodeId":7,"depth":2})", std::nullopt},
        {R"({"nodeId":7,"depth":-1})", std::nullopt},
        {R"({"nodeId":7,"depth":1.5})", std::nullopt},
        {R"({"nodeId":7})", std::nullopt},
        {R"({"nodeId":"7","depth":1})", std::nullopt},
        {R"({"depth":1})", std::nullopt},
        {R"([7,1])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Arrays are passed in as values too, so the last case checks that a non-object fails.
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(c.json));
        const QJsonValue value =
            document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        EXPECT_EQ(readParentCandidate(value), c.expected);
    }
}

// The selectionId is trimmed, and an empty candidate list is valid. One bad candidate or a
// non-object entry fails the whole selection. A blank id, missing candidates, or candidates given
// as an object also fail.
TEST(ServerMessageReader, SelectionIsInvalidAsAWholeWhenOneCandidateIs) {
    const auto valid = readParentSelection(
        parse(R"({"selectionId":" s1 ","candidates":[{"nodeId":0,"depth":0},{"nodeId":4,"depth":1}]})"));
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->selectionId, QStringLiteral("s1"));
    ASSERT_EQ(valid->candidates.size(), 2);
    EXPECT_EQ(valid->candidates[1].nodeId, 4u);

    const auto empty = readParentSelection(parse(R"({"selectionId":"s2","candidates":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->candidates.isEmpty());

    for (const char* json :
         {R"({"selectionId":"s","candidates":[{"nodeId":0,"depth":0},{"nodeId":7,"depth":2}]})",
          R"({"selectionId":"s","candidates":[{"nodeId":0,"depth":0},3]})",
          R"({"selectionId":" ","candidates":[]})", R"({"selectionId":"s"})",
          R"({"selectionId":"s","candidates":{}})"}) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(readParentSelection(parse(json)));
    }
}

// Fields are nodeId, displayName, parentNodeId, depth and relayReady. For node 7, parent and depth
// are accepted together or both absent, and null counts as absent; one without the other fails.
// Depth 0 or 3 under parent 3 fails, as does a string depth or a negative id. relayReady 1 reads
// as false.
TEST(ServerMessageReader, TopologyNodes) {
    struct Case {
        std::string json;
        std::optional<TopologyNode> expected;
    };
    const Case cases[] = {
        {R"({"nodeId":0,"depth":2,"displayName":"h","relayReady":true})", TopologyNode{0, "h", {}, 0, true}},
        {R"({"nodeId":0})", TopologyNode{0, {}, {}, 0, false}},
        {R"({"nodeId":7,"parentNodeId":0,"depth":1,"relayReady":1})", TopologyNode{7, {}, 0u, 1, false}},
        {R"({"nodeId":7,"parentNodeId":3,"depth":2})", TopologyNode{7, {}, 3u, 2, false}},
        {R"({"nodeId":7,"parentNodeId":null,"depth":null})", TopologyNode{7, {}, {}, {}, false}},
        {R"({"nodeId":7})", TopologyNode{7, {}, {}, {}, false}},
        {R"({"nodeId":0,"parentNodeId":3})", std::nullopt},
        {R"({"nodeId":0,"depth":3})", std::nullopt},
        {R"({"nodeId":7,"parentNodeId":3})", std::nullopt},
        {R"({"nodeId":7,"depth":1})", std::nullopt},
        {R"({"nodeId":7,"parentNodeId":3,"depth":0})", std::nullopt},
        {R"({"nodeId":7,"parentNodeId":3,"depth":3})", std::nullopt},
        {R"({"nodeId":7,"parentNodeId":3,"depth":"1"})", std::nullopt},
        {R"({"nodeId":7,"parentNodeId":-3,"depth":1})", std::nullopt},
        {R"({"nodeId":-7})", std::nullopt},
        {R"({"displayName":"x"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readTopologyNode(parse(c.json)), c.expected);
    }
    // A non-object value is not a node.
    EXPECT_FALSE(readTopologyNode(QJsonValue(5)));

    // A node list fails as a whole when one node fails (here depth without a parent) or when it is
    // not an array; an empty array is valid.
    const auto list =
        readNodeList(parse(R"({"v":[{"nodeId":0},{"nodeId":4,"parentNodeId":0,"depth":1}]})").value("v"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2);
    EXPECT_FALSE(readNodeList(parse(R"({"v":[{"nodeId":0},{"nodeId":4,"depth":1}]})").value("v")));
    EXPECT_FALSE(readNodeList(parse(R"({"v":{"nodeId":0}})").value("v")));
    EXPECT_TRUE(readNodeList(parse(R"({"v":[]})").value("v")));
}

TEST(ServerMessageReader, MediaProfileStartsFromDefaults) {
    const MediaProfile defaults;
    // An empty object gives the default profile.
    EXPECT_EQ(readMediaProfile(QJsonObject()), defaults);

    const MediaProfile full = readMediaProfile(
        parse(R"({"quality":"1080p60","videoBitrateKbps":15000,"mediaTransport":"x","videoCodec":"y",
                 "audioCodec":"z","audioSampleRate":44100,"audioChannels":1})"));
    // Fields in brace order: quality, video bitrate, media transport, video codec, audio codec,
    // sample rate, channels.
    EXPECT_EQ(full, (MediaProfile{"1080p60", 15000, "x", "y", "z", 44100, 1}));

    // Wrong JSON types fall back to the defaults key by key.
    const MediaProfile wrong = readMediaProfile(parse(
        R"({"quality":5,"videoBitrateKbps":"9","mediaTransport":null,"audioSampleRate":1.5,"audioChannels":true})"));
    EXPECT_EQ(wrong, defaults);
}

// A valid receipt whose room code has spaces to trim and whose ids lie past 2^53 (nodeId) or at
// 2^63-1 (revision), so exact integer reading is checked through the whole reader.
const char* const kReceipt =
    R"({"type":"room-joined","protocol":4,"roomCode":" 123456 ","nodeId":9007199254740993,
        "topologyRevision":9223372036854775807,"mediaProfile":{"quality":"720p60","videoBitrateKbps":7000},
        "resumeToken":"tok","selection":{"selectionId":"sel","candidates":[{"nodeId":0,"depth":0,"kind":"host"}]},
        "nodes":[{"nodeId":0},{"nodeId":9007199254740993}]})";

TEST(ServerMessageReader, RoomReceipt) {
    const auto receipt = readRoomReceipt(parse(kReceipt));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->roomCode, QStringLiteral("123456"));
    EXPECT_EQ(receipt->nodeId, 9007199254740993ull);
    EXPECT_EQ(receipt->topologyRevision, 9223372036854775807ull);
    EXPECT_EQ(receipt->mediaProfile.quality, QStringLiteral("720p60"));
    EXPECT_EQ(receipt->mediaProfile.videoBitrateKbps, 7000);
    EXPECT_EQ(receipt->resumeToken, QStringLiteral("tok"));
    ASSERT_TRUE(receipt->selection);
    EXPECT_EQ(receipt->selection->selectionId, QStringLiteral("sel"));
    ASSERT_TRUE(receipt->nodes);
    EXPECT_EQ(receipt->nodes->at(1).nodeId, 9007199254740993ull);

    // An empty mediaProfile object is enough. A null selection and null nodes read as absent, and
    // a non-string resumeToken becomes empty text rather than a failure.
    const auto minimal =
        readRoomReceipt(parse(R"({"roomCode":"1","nodeId":0,"topologyRevision":0,"mediaProfile":{},
                                 "selection":null,"nodes":null,"resumeToken":7})"));
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->selection);
    EXPECT_FALSE(minimal->nodes);
    EXPECT_TRUE(minimal->resumeToken.isEmpty());

    // Each of these breaks one required part of an otherwise valid receipt.
    const std::pair<const char*, QJsonValue> breaks[] = {
        {"roomCode", QStringLiteral("  ")},
        {"nodeId", QJsonValue(QJsonValue::Undefined)},
        {"nodeId", 1.5},
        {"topologyRevision", -1},
        {"mediaProfile", QJsonValue(QJsonValue::Null)},
        {"mediaProfile", QStringLiteral("720p30")},
        {"selection", parse(R"({"selectionId":"s","candidates":[{"nodeId":7,"depth":0}]})")},
        {"selection", 5},
        {"nodes", parse(R"({"nodeId":0})")},
        {"nodes", QJsonArray{parse(R"({"nodeId":7,"parentNodeId":0})")}},
    };
    for (const auto& [key, value] : breaks) {
        SCOPED_TRACE(key);
        QJsonObject message = parse(kReceipt);
        if (value.isUndefined())
            message.remove(QString::fromLatin1(key));
        else
            message.insert(QString::fromLatin1(key), value);
        EXPECT_FALSE(readRoomReceipt(message));
    }
}

TEST(ServerMessageReader, TopologyEvents) {
    // A snapshot needs both topologyRevision and nodes.
    const auto snapshot = readTopologySnapshot(parse(R"({"topologyRevision":3,"nodes":[{"nodeId":0}]})"));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->topologyRevision, 3u);
    EXPECT_EQ(snapshot->nodes.size(), 1);
    EXPECT_FALSE(readTopologySnapshot(parse(R"({"topologyRevision":3})")));
    EXPECT_FALSE(readTopologySnapshot(parse(R"({"nodes":[]})")));

    // The joined node obeys the node rules, so depth without a parent fails; a missing node fails
    // too.
    const auto joined = readNodeJoined(
        parse(R"({"topologyRevision":4,"node":{"nodeId":5,"displayName":"v","relayReady":true}})"));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->node, (TopologyNode{5, "v", {}, {}, true}));
    EXPECT_FALSE(readNodeJoined(parse(R"({"topologyRevision":4,"node":{"nodeId":5,"depth":1}})")));
    EXPECT_FALSE(readNodeJoined(parse(R"({"topologyRevision":4})")));

    // node-left reads ids up to 2^63-1 exactly; a string id or a fractional revision fails.
    const auto left = readNodeLeft(parse(R"({"topologyRevision":5,"nodeId":9223372036854775807})"));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->nodeId, 9223372036854775807ull);
    EXPECT_FALSE(readNodeLeft(parse(R"({"topologyRevision":5,"nodeId":"5"})")));
    EXPECT_FALSE(readNodeLeft(parse(R"({"topologyRevision":5.5,"nodeId":5})")));
}

TEST(ServerMessageReader, EdgeMessages) {
    // The same message feeds both edge readers; its connectionId is trimmed to "c-1".
    const QJsonObject base = parse(
        R"({"topologyRevision":6,"parentNodeId":0,"childNodeId":4,"connectionId":" c-1 ","measuredRttMs":12.5,
                 "mediaProfile":{"quality":"1080p30","videoBitrateKbps":8000}})");
    const auto parent = readParentSelected(base);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->connectionId, QStringLiteral("c-1"));
    EXPECT_DOUBLE_EQ(parent->measuredRttMs, 12.5);
    EXPECT_EQ(parent->mediaProfile.videoBitrateKbps, 8000);

    // readChildSelected accepts the message but leaves mediaProfile at its default even though
    // base carries one.
    const auto child = readChildSelected(base);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->mediaProfile, MediaProfile()); // the child side carries no profile

    // Without mediaProfile the parent side gets the default profile (bitrate 0), and without
    // measuredRttMs the rtt reads as -1. A non-object mediaProfile also yields the default rather
    // than a failure.
    QJsonObject noProfile = base;
    noProfile.remove("mediaProfile");
    noProfile.remove("measuredRttMs");
    const auto bare = readParentSelected(noProfile);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->mediaProfile.videoBitrateKbps, 0);
    EXPECT_DOUBLE_EQ(bare->measuredRttMs, -1);
    noProfile.insert("mediaProfile", 5);
    ASSERT_TRUE(readParentSelected(noProfile));
    EXPECT_EQ(readParentSelected(noProfile)->mediaProfile, MediaProfile());

    // Both readers fail on each of these: child id 0 or 0.5, a parent equal to the child (4), an
    // empty or numeric connectionId, a string revision, or a null parent.
    const std::pair<const char*, QJsonValue> breaks[] = {{"childNodeId", 0},
                                                         {"childNodeId", 0.5},
                                                         {"parentNodeId", 4},
                                                         {"connectionId", QString()},
                                                         {"connectionId", 17},
                                                         {"topologyRevision", QString()},
                                                         {"parentNodeId", QJsonValue()}};
    for (const auto& [key, value] : breaks) {
        SCOPED_TRACE(key);
        QJsonObject message = base;
        message.insert(QString::fromLatin1(key), value);
        EXPECT_FALSE(readParentSelected(message));
        EXPECT_FALSE(readChildSelected(message));
    }
}

TEST(ServerMessageReader, ReconnectRequired) {
    // reason, previousParentNodeId and an optional selection are read; an empty candidate list is
    // valid here.
    const auto full = readReconnectRequired(parse(
        R"({"topologyRevision":8,"reason":"parent-left","previousParentNodeId":3,
            "selection":{"selectionId":"s9","candidates":[]}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->reason, QStringLiteral("parent-left"));
    EXPECT_EQ(full->previousParentNodeId, 3u);
    ASSERT_TRUE(full->selection);
    EXPECT_TRUE(full->selection->candidates.isEmpty());

    // topologyRevision alone is enough, with a null previousParentNodeId read as absent.
    ASSERT_TRUE(readReconnectRequired(parse(R"({"topologyRevision":8,"previousParentNodeId":null})")));
    // A missing revision, a string previous parent, or a selection holding an invalid candidate
    // each fail the message.
    for (const char* json :
         {R"({"reason":"x"})", R"({"topologyRevision":8,"previousParentNodeId":"3"})",
          R"({"topologyRevision":8,"selection":{"selectionId":"s","candidates":[{"nodeId":1}]}})"}) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(readReconnectRequired(parse(json)));
    }
}

TEST(ServerMessageReader, PeerSignal) {
    // connectionId and purpose are trimmed, selectionId is kept as plain text with its spaces, and
    // the payload object is kept as given.
    const QJsonObject base = parse(
        R"({"sourceNodeId":4,"connectionId":" c ","purpose":" media ","payload":{"kind":"x"},"selectionId":" s "})");
    const auto signal = readPeerSignal(base);
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->sourceNodeId, 4u);
    EXPECT_EQ(signal->connectionId, QStringLiteral("c"));
    EXPECT_EQ(signal->purpose, QStringLiteral("media"));
    EXPECT_EQ(signal->selectionId, QStringLiteral(" s ")); // text: not trimmed
    EXPECT_EQ(signal->payload.value("kind").toString(), QStringLiteral("x"));

    // purpose must equal "media" after trimming, and case matters. payload must be an object, so a
    // string holding JSON or an array fails. A negative sourceNodeId or a blank connectionId fails
    // too.
    const std::pair<const char*, QJsonValue> breaks[] = {{"purpose", QStringLiteral("control")},
                                                         {"purpose", QStringLiteral("Media")},
                                                         {"purpose", QString()},
                                                         {"payload", QStringLiteral("{}")},
                                                         {"payload", QJsonArray()},
                                                         {"sourceNodeId", -4},
                                                         {"connectionId", QStringLiteral(" ")}};
    for (const auto& [key, value] : breaks) {
        SCOPED_TRACE(key);
        QJsonObject message = base;
        message.insert(QString::fromLatin1(key), value);
        EXPECT_FALSE(readPeerSignal(message));
    }
}

// readError returns a plain ErrorMessage, never a failure: a non-string code or message becomes
// empty text.
TEST(ServerMessageReader, ErrorNeverFails) {
    const ErrorMessage error = readError(parse(R"({"code":"topology-stale","message":"late"})"));
    EXPECT_EQ(error.code, QStringLiteral("topology-stale"));
    EXPECT_EQ(error.message, QStringLiteral("late"));
    const ErrorMessage odd = readError(parse(R"({"code":5,"message":null})"));
    EXPECT_TRUE(odd.code.isEmpty());
    EXPECT_TRUE(odd.message.isEmpty());
}

} // namespace
} // namespace quor::wire
