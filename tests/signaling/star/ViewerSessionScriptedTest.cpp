// The viewer session against a scripted endpoint that plays both the server and, inside relays, the
// host: receipts in the wrong state or for another room, welcomes that do not match, refusals,
// empty relays and messages meant for a host. The same session against the real server is in
// StarSessionServerTest.
#include "ScriptedSignalingServer.h"
#include "StarSessionRecorder.h"
#include "signaling/star/ViewerSession.h"

#include <QJsonDocument>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace quor::test {
namespace {

// Shorter than the real-server test, since the scripted endpoint answers at once.
constexpr int kWaitMs = 5000;

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Stamps protocol 3 on a server message. The "error without protocol" row shows that a message
// without it ends the session as incompatible.
QJsonObject star(QJsonObject message) {
    message.insert("protocol", 3);
    return message;
}

// The payload can be any JSON value, so rows can relay a string, an empty object or nothing at
// all.
QJsonObject relay(const QJsonValue& payload) {
    return star({{"type", "relay"}, {"payload", payload}});
}

// Receipt for room 482913, the code join() sends once its spaces are trimmed. A different roomCode
// makes it fatal.
const QJsonObject kRoomJoined = json(R"({"type":"room-joined","protocol":3,"roomCode":"482913"})");
// A welcome the viewer accepts. Rows change one field at a time to find which mismatch ends the
// session with which reason.
const QJsonObject kWelcome =
    json(R"({"type":"welcome","protocol":3,"quality":"1080p60","videoBitrateKbps":8000,
    "mediaTransport":"webrtc","videoCodec":"h264","audioCodec":"opus","audioSampleRate":48000,"audioChannels":2})");
const QJsonObject kDescription =
    json(R"({"type":"webrtc-description","descriptionType":"offer","sdp":"v=0\r\n"})");

// Returns a copy with one key set. Passing QJsonValue() stores null, which the viewer reports as a
// bitrate of 0.
QJsonObject with(QJsonObject object, const char* key, const QJsonValue& value) {
    object.insert(QLatin1String(key), value);
    return object;
}

} // namespace

// Every test gets a new scripted endpoint and a viewer with a 5 ms base delay. The endpoint sends
// frames on cue and records every message the viewer sends.
class ViewerSessionScriptedTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedSignalingServer> m_server;
    std::unique_ptr<ViewerSession> m_viewer;
    std::unique_ptr<StarSessionRecorder> m_recorder;

    // Code and name are padded, so the join request proves they are trimmed. The helper waits for
    // exactly one new message, and the viewer is Handshaking before any reply.
    void join() {
        const qsizetype before = m_server->received().size();
        m_viewer->joinRoom(QStringLiteral("127.0.0.1"), m_server->port(), QStringLiteral(" 482913 "), false,
                           QStringLiteral("  小明 "));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), before + 1, kWaitMs);
        QCOMPARE(m_viewer->state(), ViewerSession::State::Handshaking);
    }
    // Receipt first, then welcome: the order a real server gives.
    void joinConnected() {
        join();
        m_server->send(kRoomJoined);
        m_server->send(relay(kWelcome));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Connected, kWaitMs);
    }

private Q_SLOTS:
    void init() {
        m_server = std::make_unique<ScriptedSignalingServer>();
        QVERIFY(m_server->listen());
        m_viewer = std::make_unique<ViewerSession>();
        // With 5 ms as the base, the back-off in these tests runs 5, 10, 20, 40, 80.
        m_viewer->setReconnectBaseDelay(5ms);
        m_recorder = std::make_unique<StarSessionRecorder>(*m_viewer);
    }
    void cleanup() {
        m_recorder.reset();
        m_viewer.reset();
        m_server.reset();
    }

    // Covers one whole session: join, the receipt, the welcome, payloads both ways, a second
    // welcome, a drop and rejoin, and finally a room close.
    void joinsExchangesPayloadsAndRejoinsAfterADrop() {
        join();
        // The join carries the trimmed code and name, and a nested hello that repeats the protocol
        // and the role.
        QCOMPARE(
            m_server->received().first(),
            json(
                R"({"type":"join-room","protocol":3,"role":"viewer","roomCode":"482913","hello":{"type":"hello",
                      "protocol":3,"role":"viewer","client":"Quorvane","mediaTransport":"webrtc","displayName":"小明"}})"));
        QVERIFY(m_recorder->logs.contains(QStringLiteral("已连接信令服务器，正在加入房间 482913")));

        // The endpoint's message count below shows this early payload never went out.
        m_viewer->sendWebRtcSignal(kDescription); // not yet Connected: dropped
        m_server->send(kRoomJoined);
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->logs.contains(QStringLiteral("已加入房间，等待 Host 确认")),
                                 kWaitMs);
        QCOMPARE(m_viewer->state(), ViewerSession::State::Handshaking);
        m_server->send(relay(kWelcome));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Connected, kWaitMs);
        QCOMPARE(m_recorder->events, QStringList({"state:Connecting", "state:Handshaking", "state:Connected",
                                                  "params:1080p60:8000"}));
        QCOMPARE(m_recorder->lastLog(),
                 QStringLiteral("握手成功，媒体参数：1080p60，8000 Kbps，WebRTC H.264/Opus"));
        m_recorder->clear();

        // Payloads both ways, unchanged; anything but a WebRTC payload is not sent.
        m_server->send(relay(kDescription));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->signalPayloads, QList<QJsonObject>({kDescription}), kWaitMs);
        m_viewer->sendWebRtcSignal(json(R"({"type":"welcome"})"));
        m_viewer->sendWebRtcSignal(kDescription);
        // Two messages means the join plus one relay. Neither the early payload nor the
        // welcome-typed object was sent.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 2, kWaitMs);
        QCOMPARE(m_server->received().last(),
                 QJsonObject({{"type", "relay"}, {"protocol", 3}, {"payload", kDescription}}));

        // A second welcome is taken again and reported again.
        m_server->send(relay(with(kWelcome, "videoBitrateKbps", QJsonValue())));
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->events.contains("params:1080p60:0"), kWaitMs);
        QCOMPARE(m_viewer->state(), ViewerSession::State::Connected);
        m_recorder->clear();

        // After a drop the same join goes out again and a new receipt is accepted.
        m_server->dropClient();
        // The third message is the rejoin, identical to the first join. The single 5 ms delay
        // shows the back-off was at its base after the welcome.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->received().size(), 3, kWaitMs);
        QCOMPARE(m_server->received().last(), m_server->received().first());
        QCOMPARE(m_recorder->retryDelays(), QList<int>({5}));
        QVERIFY(m_recorder->logs.contains(QStringLiteral("连接中断，正在自动重连")));
        m_server->send(kRoomJoined);
        m_server->send(relay(kWelcome));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Connected, kWaitMs);

        // Closing the room makes the viewer leave: a normal close with the reason "leaving room",
        // and no further retry beyond the earlier one.
        m_server->send(star({{"type", "room-closed"}}));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Disconnected, kWaitMs);
        QVERIFY(m_recorder->logs.contains(QStringLiteral("Host 已关闭房间")));
        QCOMPARE(m_recorder->lastLog(), QStringLiteral("已离开信令房间"));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), kWaitMs);
        QCOMPARE(m_server->lastCloseCode(), QWebSocketProtocol::CloseCodeNormal);
        QCOMPARE(m_server->lastCloseReason(), QStringLiteral("leaving room"));
        QCOMPARE(m_recorder->retryDelays(), QList<int>({5}));
    }

    // Each row: what arrives after the join request, and how the session ends. A leave closes the
    // socket normally; a fatal failure aborts it.
    void endings_data() {
        // Each row is a list of raw frames sent in order, the log line expected just before the
        // last one, and whether that last line is the fatal stop or the plain leave.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("fatal");
        auto text = [](const QJsonObject& message) {
            return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
        };
        const QString joined = text(kRoomJoined);
        const QString welcome = text(relay(kWelcome));
        const QString badReceipt = QStringLiteral("信令服务器返回无效加入房间回执");
        // The receipt names a room other than the one joined.
        QTest::newRow("receipt for another room")
            << QStringList({text(with(kRoomJoined, "roomCode", "482914"))}) << badReceipt << true;
        QTest::newRow("second receipt") << QStringList({joined, joined}) << badReceipt << true;
        // The welcome arrives first, so this receipt comes while the viewer is Connected.
        QTest::newRow("receipt while connected") << QStringList({welcome, joined}) << badReceipt << true;
        // An empty object, a string and a missing payload all give the same empty-relay reason.
        QTest::newRow("empty relay") << QStringList({text(relay(QJsonObject()))})
                                     << QStringLiteral("信令服务器返回空的转发消息") << true;
        QTest::newRow("relay of text")
            << QStringList({text(relay("welcome"))}) << QStringLiteral("信令服务器返回空的转发消息") << true;
        QTest::newRow("relay without payload") << QStringList({text(star({{"type", "relay"}}))})
                                               << QStringLiteral("信令服务器返回空的转发消息") << true;
        // viewer-joined is meant for a host, so a viewer treats it as unsupported.
        QTest::newRow("a host's message")
            << QStringList({text(star({{"type", "viewer-joined"}, {"viewerId", 1}}))})
            << QStringLiteral("信令服务器返回不支持的消息") << true;
        QTest::newRow("server error")
            << QStringList({text(
                   star({{"type", "error"}, {"code", "room-not-found"}, {"message", "no room 482913"}}))})
            << QStringLiteral("信令服务器错误 [room-not-found]：no room 482913") << true;
        // The error has no protocol field, so the incompatibility reason wins over the error's own
        // text.
        QTest::newRow("error without protocol")
            << QStringList({QStringLiteral(R"({"type":"error","code":"","message":"m"})")})
            << QStringLiteral("信令服务器协议不兼容") << true;
        QTest::newRow("not json") << QStringList({QStringLiteral("room-joined")})
                                  << QStringLiteral("信令服务器返回无效消息") << true;
        // A WebRTC payload before any welcome ends the session without the fatal state.
        QTest::newRow("webrtc payload before the welcome")
            << QStringList({joined, text(relay(kDescription))}) << QStringLiteral("Host 协议不兼容") << false;
        QTest::newRow("welcome of protocol 2") << QStringList({text(relay(with(kWelcome, "protocol", 2)))})
                                               << QStringLiteral("Host 协议不兼容") << false;
        QTest::newRow("mono welcome") << QStringList({text(relay(with(kWelcome, "audioChannels", 1)))})
                                      << QStringLiteral("Host 音频参数不兼容") << false;
        QTest::newRow("44.1 kHz welcome")
            << QStringList({text(relay(with(kWelcome, "audioSampleRate", 44100)))})
            << QStringLiteral("Host 音频参数不兼容") << false;
        // A welcome over udp ends with the same reason as the audio mismatches.
        QTest::newRow("welcome over udp")
            << QStringList({text(relay(with(kWelcome, "mediaTransport", "udp")))})
            << QStringLiteral("Host 音频参数不兼容") << false;
        // A refusal with no message leaves nothing after the colon.
        QTest::newRow("refusal without message") << QStringList({text(relay(json(R"({"type":"error"})")))})
                                                 << QStringLiteral("Host 拒绝连接：") << false;
        QTest::newRow("refusal while connected")
            << QStringList({welcome, text(relay(json(R"({"type":"error","message":"客户端协议不兼容"})")))})
            << QStringLiteral("Host 拒绝连接：客户端协议不兼容") << false;
        QTest::newRow("room closed") << QStringList({joined, text(star({{"type", "room-closed"}}))})
                                     << QStringLiteral("Host 已关闭房间") << false;
    }
    // Plays a row's frames after the join, then expects Disconnected with no retry.
    void endings() {
        QFETCH(QStringList, script);
        QFETCH(QString, reason);
        QFETCH(bool, fatal);
        join();
        for (const QString& text : script)
            m_server->sendText(text);
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Disconnected, kWaitMs);
        // The reason is the second-to-last log because the last one is always the closing line.
        QCOMPARE(m_recorder->logs.at(m_recorder->logs.size() - 2), reason);
        QCOMPARE(m_recorder->lastLog(), fatal ? QStringLiteral("信令会话已进入致命错误状态，停止自动重连")
                                              : QStringLiteral("已离开信令房间"));
        QVERIFY(m_recorder->retryDelays().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_server->clientClosed(), kWaitMs);
        // Only the non-fatal endings are checked for a normal close code, since a fatal failure
        // aborts the socket.
        if (!fatal)
            QCOMPARE(m_server->lastCloseCode(), QWebSocketProtocol::CloseCodeNormal);
    }

    // A welcome needs no prior receipt. A receipt sent after it arrives while the viewer is
    // Connected.
    void welcomeBeforeTheReceiptIsAccepted() {
        join();
        m_server->send(relay(kWelcome));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Connected, kWaitMs);
        // The receipt after the welcome comes while Connected: fatal.
        m_server->send(kRoomJoined);
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Disconnected, kWaitMs);
    }

    // With the endpoint deaf, each reconnect fails. The delays double from 5 ms and then stay at
    // 80, as 5, 10, 20, 40, 80, 80 shows. The endpoint then listens again on the same port.
    void backOffResetsOnlyOnAWelcome() {
        joinConnected();
        const quint16 port = m_server->port();
        m_server->stopListening();
        m_server->dropClient();
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->retryDelays().size() >= 6, kWaitMs);
        QCOMPARE(m_recorder->retryDelays().mid(0, 6), QList<int>({5, 10, 20, 40, 80, 80}));
        QVERIFY(m_server->listen(port));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Handshaking, kWaitMs);

        // A join receipt is no success for the back-off; the welcome is.
        m_server->send(kRoomJoined);
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->logs.contains(QStringLiteral("已加入房间，等待 Host 确认")),
                                 kWaitMs);
        m_recorder->clear();
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->retryDelays().size(), 1, kWaitMs);
        QCOMPARE(m_recorder->retryDelays().first(), 80);
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Handshaking, kWaitMs);
        m_server->send(relay(kWelcome));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Connected, kWaitMs);
        m_recorder->clear();
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->retryDelays(), QList<int>({5}), kWaitMs);
    }

    // Leaving before any join emits no state change and writes no log.
    void leaveWhenAlreadyDisconnectedChangesNothing() {
        m_viewer->leave();
        QCOMPARE(m_viewer->state(), ViewerSession::State::Disconnected);
        QVERIFY(m_recorder->events.isEmpty());
        QVERIFY(m_recorder->logs.isEmpty());
    }

    // The viewer is the context object, so this receiver lives and dies with it. Calling leave
    // while the viewer is Connecting must end the session, schedule no retry, and open no second
    // connection to the endpoint.
    void leaveFromAStateReceiverEndsTheSession() {
        joinConnected();
        connect(m_viewer.get(), &ViewerSession::stateChanged, m_viewer.get(),
                [this](ViewerSession::State state) {
                    if (state == ViewerSession::State::Connecting)
                        m_viewer->leave();
                });
        m_recorder->clear();
        m_server->dropClient();
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->state(), ViewerSession::State::Disconnected, kWaitMs);
        QCOMPARE(m_recorder->events, QStringList({"state:Connecting", "state:Disconnected"}));
        QVERIFY(m_recorder->retryDelays().isEmpty());
        QCOMPARE(m_server->connectionCount(), 1);
    }
};

} // namespace quor::test

// Runs with a QCoreApplication, so the sessions get an event loop without a GUI.
QTEST_GUILESS_MAIN(quor::test::ViewerSessionScriptedTest)
#include "ViewerSessionScriptedTest.moc"
