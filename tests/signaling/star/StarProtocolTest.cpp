// The protocol 3 builders, reading rules and checks, as tables: each row is one message a server,
// host or viewer could send, and what the readers must make of it.
#include "signaling/star/StarProtocol.h"

#include "signaling/star/RoomHostSession.h"
#include "signaling/star/ViewerSession.h"
#include "transport/WebRtcSignal.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMetaType>
#include <QTest>

// Table-driven checks of the protocol-3 helpers: the static builders and hello check on
// RoomHostSession and ViewerSession, the free star readers and checks, WebRtcSignal recognition,
// the reconnect delay formula, and the sessions' meta-type registration. Each _data slot fills a
// table whose rows Qt Test feeds one by one through the slot of the same name via QFETCH. Most
// rows are written as one change to a known-good message through with, so each row shows exactly
// which field makes the difference. These declarations let WelcomeCheck and ServerEnvelope::Status
// serve as table columns.
Q_DECLARE_METATYPE(quor::star::WelcomeCheck)
Q_DECLARE_METATYPE(quor::star::ServerEnvelope::Status)

namespace quor::test {
namespace {

// Text that is not a JSON object gives an empty object.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A welcome that checkWelcome accepts, and also exactly what makeWelcomeMessage builds for 1080p60
// at 8000 kbps.
const QJsonObject kGoodWelcome = json(R"({"type":"welcome","protocol":3,"quality":"1080p60",
    "videoBitrateKbps":8000,"mediaTransport":"webrtc","videoCodec":"h264","audioCodec":"opus",
    "audioSampleRate":48000,"audioChannels":2})");

// An Undefined value removes the key; any other value adds it or replaces the old one.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value) {
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

} // namespace

class StarProtocolTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows where only one of code and token is held give the fresh form, which carries the
    // quality; only with both held does the request become a resume, with no requestedQuality.
    void createRoomIsFreshUnlessCodeAndTokenAreBothHeld_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QJsonObject>("expected");
        const char* fresh =
            R"({"type":"create-room","protocol":3,"role":"host","requestedQuality":"720p30"})";
        QTest::newRow("nothing held") << QString() << QString() << json(fresh);
        QTest::newRow("code only") << QStringLiteral("123456") << QString() << json(fresh);
        QTest::newRow("token only") << QString() << QStringLiteral("tok") << json(fresh);
        QTest::newRow("both held") << QStringLiteral("123456") << QStringLiteral("tok")
                                   << json(R"({"type":"create-room","protocol":3,"role":"host",
                                              "roomCode":"123456","resumeToken":"tok"})");
    }
    void createRoomIsFreshUnlessCodeAndTokenAreBothHeld() {
        QFETCH(QString, code);
        QFETCH(QString, token);
        QFETCH(QJsonObject, expected);
        QCOMPARE(RoomHostSession::makeCreateRoomMessage(QStringLiteral("720p30"), code, token), expected);
    }

    void hostPayloadsCarryTheSettings() {
        RoomNodeSession::HostSettings settings;
        // Default HostSettings give quality 720p30 and 4000 kbps in the welcome.
        QCOMPARE(RoomHostSession::makeWelcomeMessage(settings),
                 with(with(kGoodWelcome, "quality", "720p30"), "videoBitrateKbps", 4000));
        settings.quality = QStringLiteral("1080p60");
        settings.bitrateKbps = 8000;
        // The port does not appear in the welcome, which still equals kGoodWelcome.
        settings.port = 1;
        QCOMPARE(RoomHostSession::makeWelcomeMessage(settings), kGoodWelcome);

        const QJsonObject refusal = RoomHostSession::makeErrorMessage(QStringLiteral("客户端协议不兼容"));
        QCOMPARE(refusal, json(R"({"type":"error","message":"客户端协议不兼容"})"));
        // The refusal to a viewer has no protocol field.
        QVERIFY(!refusal.contains("protocol"));

        const QJsonObject payload =
            json(R"({"type":"webrtc-candidate","candidate":"a=candidate:1","mid":"0"})");
        // A relay from a viewer toward the host carries no viewerId.
        QCOMPARE(RoomHostSession::makeRelayMessage(payload),
                 QJsonObject({{"type", "relay"}, {"protocol", 3}, {"payload", payload}}));
        // Ids beyond 2^53 survive exactly.
        const QJsonObject relay = RoomHostSession::makeViewerRelayMessage(9007199254740993ull, payload);
        // 9007199254740993 is 2^53 + 1, which no double holds exactly, so both building and
        // reading must keep it as an integer.
        QCOMPARE(relay.value("viewerId").toInteger(), 9007199254740993ll);
        QCOMPARE(star::readViewerId(QJsonDocument::fromJson(star::toWireText(relay).toUtf8()).object()),
                 9007199254740993ll);
        // Wire text is compact: no spaces and no trailing newline.
        QVERIFY(!star::toWireText(relay).contains(u' '));
        QVERIFY(!star::toWireText(relay).endsWith(u'\n'));
    }

    // The name is trimmed; whitespace only or empty leaves displayName out of both hello and join.
    void helloAndJoinCarryTheTrimmedName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonValue>("expected");
        QTest::newRow("plain") << QStringLiteral("小明") << QJsonValue("小明");
        QTest::newRow("surrounding spaces") << QStringLiteral("  Ann Lee \t") << QJsonValue("Ann Lee");
        QTest::newRow("only spaces") << QStringLiteral("   ") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("empty") << QString() << QJsonValue(QJsonValue::Undefined);
    }
    void helloAndJoinCarryTheTrimmedName() {
        QFETCH(QString, name);
        QFETCH(QJsonValue, expected);
        const QJsonObject hello = ViewerSession::makeHello(name);
        QCOMPARE(with(hello, "displayName", expected),
                 with(json(R"({"type":"hello","protocol":3,"role":"viewer","client":"Quorvane",
                              "mediaTransport":"webrtc"})"),
                      "displayName", expected));
        // A hello built by ViewerSession always passes the host's check, whatever the name.
        QVERIFY(RoomHostSession::parseViewerHello(hello));
        // The join carries the same hello the row built, next to the room code.
        QCOMPARE(ViewerSession::makeJoinRoomMessage(QStringLiteral("012345"), name),
                 QJsonObject({{"type", "join-room"},
                              {"protocol", 3},
                              {"role", "viewer"},
                              {"roomCode", "012345"},
                              {"hello", hello}}));
    }

    // client and displayName are optional; type must be exactly "hello", protocol the number 3
    // (3.0 counts, "3" does not), role "viewer" and mediaTransport exactly "webrtc".
    void helloCheck_data() {
        QTest::addColumn<QJsonObject>("hello");
        QTest::addColumn<bool>("valid");
        const QJsonObject good = ViewerSession::makeHello(QStringLiteral("v"));
        QTest::newRow("ours") << good << true;
        QTest::newRow("no client, no name") << with(with(good, "client", {}), "displayName", {}) << true;
        QTest::newRow("other client") << with(good, "client", "Other") << true;
        QTest::newRow("empty") << QJsonObject() << false;
        QTest::newRow("type Hello") << with(good, "type", "Hello") << false;
        QTest::newRow("protocol 4") << with(good, "protocol", 4) << false;
        QTest::newRow("protocol \"3\"") << with(good, "protocol", "3") << false;
        QTest::newRow("protocol 3.0") << with(good, "protocol", 3.0) << true;
        QTest::newRow("role host") << with(good, "role", "host") << false;
        QTest::newRow("no mediaTransport") << with(good, "mediaTransport", {}) << false;
        QTest::newRow("mediaTransport webrtc ") << with(good, "mediaTransport", "webrtc ") << false;
    }
    void helloCheck() {
        QFETCH(QJsonObject, hello);
        QFETCH(bool, valid);
        QCOMPARE(RoomHostSession::parseViewerHello(hello), valid);
    }

    // Only exactly six ASCII digits pass; full-width and Arabic-Indic digits, padding and other
    // lengths fail.
    void roomCodeRule_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("valid");
        QTest::newRow("six digits") << QStringLiteral("482913") << true;
        QTest::newRow("six zeros") << QStringLiteral("000000") << true;
        QTest::newRow("five digits") << QStringLiteral("12345") << false;
        QTest::newRow("seven digits") << QStringLiteral("1234567") << false;
        QTest::newRow("a letter") << QStringLiteral("12a456") << false;
        QTest::newRow("full-width digits") << QStringLiteral("１２３４５６") << false;
        QTest::newRow("one full-width digit") << QStringLiteral("12345６") << false;
        QTest::newRow("arabic-indic digits") << QStringLiteral("١٢٣٤٥٦") << false;
        QTest::newRow("padded") << QStringLiteral(" 12345") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void roomCodeRule() {
        QFETCH(QString, code);
        QFETCH(bool, valid);
        QCOMPARE(star::isRoomCode(code), valid);
    }

    // Kind means type "welcome" with protocol 3; media means transport, codecs, rate and channels,
    // all compared exactly; bitrate and quality are optional.
    void welcomeCheck_data() {
        QTest::addColumn<QJsonObject>("welcome");
        QTest::addColumn<star::WelcomeCheck>("result");
        using C = star::WelcomeCheck;
        QTest::newRow("ours") << kGoodWelcome << C::Valid;
        QTest::newRow("no bitrate, no quality")
            << with(with(kGoodWelcome, "videoBitrateKbps", {}), "quality", {}) << C::Valid;
        QTest::newRow("type hello") << with(kGoodWelcome, "type", "hello") << C::KindMismatch;
        QTest::newRow("protocol 2") << with(kGoodWelcome, "protocol", 2) << C::KindMismatch;
        QTest::newRow("no protocol") << with(kGoodWelcome, "protocol", {}) << C::KindMismatch;
        QTest::newRow("webrtc payload")
            << json(R"({"type":"webrtc-description","protocol":3,"sdp":"v=0"})") << C::KindMismatch;
        // Kind is tested before media: a mismatched kind with bad media is still a kind mismatch.
        QTest::newRow("protocol 2, mono")
            << with(with(kGoodWelcome, "protocol", 2), "audioChannels", 1) << C::KindMismatch;
        QTest::newRow("mono") << with(kGoodWelcome, "audioChannels", 1) << C::MediaMismatch;
        QTest::newRow("H264 in capitals") << with(kGoodWelcome, "videoCodec", "H264") << C::MediaMismatch;
        QTest::newRow("44.1 kHz") << with(kGoodWelcome, "audioSampleRate", 44100) << C::MediaMismatch;
        QTest::newRow("rate as text") << with(kGoodWelcome, "audioSampleRate", "48000") << C::MediaMismatch;
        QTest::newRow("transport udp") << with(kGoodWelcome, "mediaTransport", "udp") << C::MediaMismatch;
        QTest::newRow("audio aac") << with(kGoodWelcome, "audioCodec", "aac") << C::MediaMismatch;
    }
    void welcomeCheck() {
        QFETCH(QJsonObject, welcome);
        QFETCH(star::WelcomeCheck, result);
        QCOMPARE(star::checkWelcome(welcome), result);
    }

    // The shared reader failures, in their order: not JSON, then protocol (before type), then type.
    void serverEnvelope_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<star::ServerEnvelope::Status>("status");
        QTest::addColumn<QString>("type");
        using S = star::ServerEnvelope::Status;
        // Bytes that do not parse to a JSON object are InvalidMessage, whatever they hold.
        QTest::newRow("not json") << QByteArray("room-created") << S::InvalidMessage << QString();
        QTest::newRow("truncated") << QByteArray(R"({"type":"relay","protocol":3)") << S::InvalidMessage
                                   << QString();
        QTest::newRow("array") << QByteArray(R"([{"type":"relay","protocol":3}])") << S::InvalidMessage
                               << QString();
        QTest::newRow("empty") << QByteArray() << S::InvalidMessage << QString();
        QTest::newRow("error without protocol") << QByteArray(R"({"type":"error","code":"x","message":"m"})")
                                                << S::IncompatibleProtocol << QString();
        QTest::newRow("protocol as text")
            << QByteArray(R"({"type":"relay","protocol":"3"})") << S::IncompatibleProtocol << QString();
        QTest::newRow("protocol 3.5")
            << QByteArray(R"({"type":"relay","protocol":3.5})") << S::IncompatibleProtocol << QString();
        QTest::newRow("protocol 4") << QByteArray(R"({"type":"relay","protocol":4})")
                                    << S::IncompatibleProtocol << QString();
        // 3.0 equals 3, so the envelope is valid.
        QTest::newRow("protocol 3.0")
            << QByteArray(R"({"type":"relay","protocol":3.0})") << S::Valid << QStringLiteral("relay");
        // A non-text type still reads as Valid, with an empty type.
        QTest::newRow("type not text") << QByteArray(R"({"type":7,"protocol":3})") << S::Valid << QString();
        QTest::newRow("utf-8 type") << QByteArray(R"({"type":"房间","protocol":3})") << S::Valid
                                    << QStringLiteral("房间");
    }
    void serverEnvelope() {
        QFETCH(QByteArray, text);
        QFETCH(star::ServerEnvelope::Status, status);
        QFETCH(QString, type);
        const star::ServerEnvelope envelope = star::readServerEnvelope(text);
        QCOMPARE(envelope.status, status);
        QCOMPARE(envelope.type, type);
    }

    // The code, when not empty, goes in brackets; a missing or non-text message becomes 信令服务器拒绝请求,
    // while an empty text message stays empty.
    void serverErrorText_data() {
        QTest::addColumn<QJsonObject>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("no code") << json(R"({"type":"error","protocol":3,"code":"","message":"满了"})")
                                 << QStringLiteral("信令服务器错误：满了");
        QTest::newRow("code") << json(R"({"type":"error","protocol":3,"code":"room-full","message":"满了"})")
                              << QStringLiteral("信令服务器错误 [room-full]：满了");
        QTest::newRow("no message") << json(R"({"type":"error","protocol":3,"code":"x"})")
                                    << QStringLiteral("信令服务器错误 [x]：信令服务器拒绝请求");
        QTest::newRow("message not text") << json(R"({"type":"error","protocol":3,"message":5})")
                                          << QStringLiteral("信令服务器错误：信令服务器拒绝请求");
        QTest::newRow("empty message")
            << json(R"({"type":"error","protocol":3,"message":""})") << QStringLiteral("信令服务器错误：");
    }
    void serverErrorText() {
        QFETCH(QJsonObject, error);
        QFETCH(QString, text);
        QCOMPARE(star::readServerError(error).failureText(), text);
    }

    void fieldReaders() {
        // Only JSON integers count as ids: text or a fraction reads as 0, a negative is returned
        // as is, and the int64 maximum survives exactly.
        QCOMPARE(star::readViewerId(json(R"({"viewerId":"5"})")), 0);
        QCOMPARE(star::readViewerId(json(R"({"viewerId":2.5})")), 0);
        QCOMPARE(star::readViewerId(json(R"({"viewerId":-4})")), -4);
        QCOMPARE(star::readViewerId(json(R"({"viewerId":9223372036854775807})")), 9223372036854775807ll);
        // 1e300 lies outside the integer range, so it reads as 0.
        QCOMPARE(star::readViewerId(json(R"({"viewerId":1e300})")), 0);
        // 2^32 is out of range for a count and reads as 0, as does a boolean.
        QCOMPARE(star::readCount(json(R"({"n":4294967296})"), QLatin1String("n")), 0);
        QCOMPARE(star::readCount(json(R"({"n":true})"), QLatin1String("n")), 0);
        // A field of the wrong kind reads as the empty object or string.
        QCOMPARE(star::readObject(json(R"({"payload":"x"})"), QLatin1String("payload")), QJsonObject());
        QCOMPARE(star::readText(json(R"({"code":null})"), QLatin1String("code")), QString());
    }

    // Only the exact, lower-case type strings count, and only when type is text.
    void webRtcSignalRecognition_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("recognised");
        QTest::newRow("description") << json(R"({"type":"webrtc-description"})") << true;
        QTest::newRow("candidate") << json(R"({"type":"webrtc-candidate","mid":"0"})") << true;
        QTest::newRow("restart") << json(R"({"type":"webrtc-restart"})") << true;
        QTest::newRow("capitals") << json(R"({"type":"WebRTC-restart"})") << false;
        QTest::newRow("padded") << json(R"({"type":" webrtc-restart"})") << false;
        QTest::newRow("welcome") << kGoodWelcome << false;
        QTest::newRow("not text") << json(R"({"type":["webrtc-restart"]})") << false;
        QTest::newRow("empty") << QJsonObject() << false;
    }
    void webRtcSignalRecognition() {
        QFETCH(QJsonObject, message);
        QFETCH(bool, recognised);
        QCOMPARE(WebRtcSignal::isWebRtcSignal(message), recognised);
    }

    void backOffDoublesFourTimesThenStays() {
        QList<qint64> delays;
        for (int attempts = 0; attempts < 7; ++attempts)
            delays.append(star::reconnectDelay(star::kDefaultReconnectBaseDelay, attempts).count());
        QCOMPARE(delays, QList<qint64>({500, 1000, 2000, 4000, 8000, 8000, 8000}));
    }

    void sessionsAreMetaTypesThatOnlyConstructAndDestroy() {
        for (const QMetaType type :
             {QMetaType::fromType<RoomHostSession>(), QMetaType::fromType<ViewerSession>()}) {
            QVERIFY(type.isValid());
            // create with no argument builds a default object, which must have no parent.
            void* object = type.create();
            QVERIFY(object);
            QCOMPARE(static_cast<QObject*>(object)->parent(), nullptr);
            // Given an object to copy, create returns nullptr, so the types have no copy.
            QCOMPARE(type.create(object), nullptr); // no copies
            type.destroy(object);
        }
        // The declared names resolve once the ids are asked for.
        QCOMPARE(QMetaType::fromName("quor::RoomHostSession").id(), qMetaTypeId<RoomHostSession>());
        QCOMPARE(QMetaType::fromName("quor::ViewerSession").id(), qMetaTypeId<ViewerSession>());
        // The debug text of the State values carries the full quor::…::State scope.
        QCOMPARE(QDebug::toString(RoomHostSession::State::CreatingRoom),
                 QStringLiteral("quor::RoomHostSession::State::CreatingRoom"));
        QCOMPARE(QDebug::toString(ViewerSession::State::Handshaking),
                 QStringLiteral("quor::ViewerSession::State::Handshaking"));
    }
};

} // namespace quor::test

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(quor::test::StarProtocolTest)
#include "StarProtocolTest.moc"
