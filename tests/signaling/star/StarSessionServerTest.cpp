// Both star sessions against the real signaling server, in process, over ws and over wss with a
// throw-away CA. The host reaches the server through a TCP proxy, so a test can cut its connection
// the way a network fault would.
#include "LoopbackTcpProxy.h"
#include "StarSessionRecorder.h"
#include "server/SignalingServer.h"
#include "signaling/star/RoomHostSession.h"
#include "signaling/star/ViewerSession.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace quor::test {
namespace {

// Upper bound for each QTRY wait. Those macros keep running the event loop until the condition
// holds or this many milliseconds pass.
constexpr int kWaitMs = 8000;
// Address both sessions dial. The server listens on QHostAddress::LocalHost.
const QString kLoopback = QStringLiteral("127.0.0.1");

// Malformed text, or text that is not an object, gives an empty QJsonObject. A broken fixture then
// shows up as a payload mismatch, not as a parse error.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Offer the host sends to viewer 1. The viewer must receive it field for field, which shows the
// relay does not rewrite it.
const QJsonObject kOffer = json(R"({"type":"webrtc-description","descriptionType":"offer",
    "sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n","negotiationId":"6f1c2a9e-0d7b-4e55-9a51-2b1f0c7d9e11"})");
const QJsonObject kCandidate =
    json(R"({"type":"webrtc-candidate","candidate":"a=candidate:1 1 udp 2122260223 ::1 50000 typ host",
    "mid":"0"})");

} // namespace

// Each test starts its own server with startServer, and optionally trusts the test CA. init and
// cleanup give every test a fresh host and recorder, and they restore the process-wide SSL default
// between tests.
class StarSessionServerTest : public QObject {
    Q_OBJECT

private:
    // Holds the CA, server certificate and key made once in initTestCase. The directory is deleted
    // with the test object.
    QTemporaryDir m_caDir;
    // Process-wide SSL default captured before any test trusts the CA. cleanup puts it back, so a
    // test that starts without trust, like untrustedCertificateIsRetriedNotFatal, does not inherit
    // trust from an earlier test.
    QSslConfiguration m_originalDefault;
    std::unique_ptr<SignalingServer> m_server;
    // Only the host connects through this proxy, while viewers dial the server port directly.
    // Cutting the proxy therefore drops the host alone.
    std::unique_ptr<LoopbackTcpProxy> m_hostProxy;
    std::unique_ptr<RoomHostSession> m_host;
    std::unique_ptr<StarSessionRecorder> m_hostEvents;
    // Remembers the scheme chosen in startServer, so startHost and joinViewer dial with the same
    // one.
    bool m_tls = false;

    // Port 0 lets the system pick a free port. The proxy is built after listen because it needs
    // the port the server actually got.
    void startServer(bool tls) {
        SignalingServerOptions options;
        options.plain = !tls;
        if (tls) {
            options.certificateFile = m_caDir.filePath(QStringLiteral("server.pem"));
            options.keyFile = m_caDir.filePath(QStringLiteral("server.key"));
        }
        m_tls = tls;
        m_server = std::make_unique<SignalingServer>(options);
        QString error;
        QVERIFY2(m_server->listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        m_hostProxy = std::make_unique<LoopbackTcpProxy>(m_server->serverPort());
        QVERIFY(m_hostProxy->listen());
    }
    // Adds the test CA to the process default configuration. The host's next connection attempt is
    // then verified against it, with no need to restart the session.
    void trustTestCa() {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(
            QSslCertificate::fromPath(m_caDir.filePath(QStringLiteral("ca.pem"))));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    // Waits for the host to reach Active through the proxy. It then checks that the server holds
    // exactly one star room, with the host's code.
    void startHost(const RoomNodeSession::HostSettings& settings = {}) {
        m_host->startHost(kLoopback, m_hostProxy->port(), settings, m_tls);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Active, kWaitMs);
        QCOMPARE(m_server->starRoomCodes(), QStringList({m_host->roomCode()}));
    }
    // Connects straight to the server port, bypassing the proxy, and waits until the viewer is
    // Connected.
    void joinViewer(ViewerSession& viewer, const QString& name) {
        viewer.joinRoom(kLoopback, m_server->serverPort(), m_host->roomCode(), m_tls, name);
        QTRY_COMPARE_WITH_TIMEOUT(viewer.state(), ViewerSession::State::Connected, kWaitMs);
    }

private Q_SLOTS:
    // Runs the CA script from QUOR_TEST_SOURCE_DIR with the temporary directory as its argument,
    // allowing up to 30 s. A non-zero exit fails the whole test case.
    void initTestCase() {
        QVERIFY(m_caDir.isValid());
        QProcess process;
        process.start(QStringLiteral("bash"),
                      {qEnvironmentVariable("QUOR_TEST_SOURCE_DIR") + "/tests/fixtures/make-test-ca.sh",
                       m_caDir.path()});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        m_originalDefault = QSslConfiguration::defaultConfiguration();
    }
    // A 10 ms base delay keeps reconnects fast. The recorder is attached right after the host is
    // built, so it sees every emission from the start.
    void init() {
        m_host = std::make_unique<RoomHostSession>();
        m_host->setReconnectBaseDelay(10ms);
        m_hostEvents = std::make_unique<StarSessionRecorder>(*m_host);
    }
    // The recorder goes first, so its lambdas no longer run while the host shuts down. The host
    // goes before the proxy and server it talks to.
    void cleanup() {
        m_hostEvents.reset();
        m_host.reset();
        m_hostProxy.reset();
        m_server.reset();
        QSslConfiguration::setDefaultConfiguration(m_originalDefault);
    }

    // Runs the same meeting once over plain ws and once over wss.
    void hostAndViewerMeetThroughTheServer_data() {
        QTest::addColumn<bool>("tls");
        QTest::newRow("ws") << false;
        QTest::newRow("wss") << true;
    }
    void hostAndViewerMeetThroughTheServer() {
        QFETCH(bool, tls);
        startServer(tls);
        // Trust is added after the server starts and before the host dials, so the wss host
        // verifies on its first attempt.
        if (tls)
            trustTestCa();
        RoomNodeSession::HostSettings settings;
        settings.quality = QStringLiteral("1080p30");
        settings.bitrateKbps = 6000;
        startHost(settings);
        QVERIFY(m_hostEvents->events.contains(QStringLiteral("roomCreated:") + m_host->roomCode()));
        QVERIFY(m_hostEvents->logs.contains(tls ? QStringLiteral("WSS 已建立，信令服务器证书验证成功")
                                                : QStringLiteral("测试用 WS 连接已建立")));

        ViewerSession viewer;
        StarSessionRecorder viewerEvents(viewer);
        // The name is padded with spaces. The host's readyHello event later shows it without them.
        joinViewer(viewer, QStringLiteral(" 小明 "));
        QCOMPARE(viewerEvents.events.last(), QStringLiteral("params:1080p30:6000"));
        // The server answers the viewer before it tells the host, so the receipt precedes the welcome.
        const qsizetype joinedAt = viewerEvents.logs.indexOf(QStringLiteral("已加入房间，等待 Host 确认"));
        QVERIFY(joinedAt >= 0);
        QVERIFY(joinedAt < viewerEvents.logs.indexOf(
                               QStringLiteral("握手成功，媒体参数：1080p30，6000 Kbps，WebRTC H.264/Opus")));
        // On a fresh server the first viewer gets id 1, which the later signal and disconnect
        // checks rely on.
        QTRY_VERIFY_WITH_TIMEOUT(m_hostEvents->events.contains("ready:1"), kWaitMs);
        QVERIFY(m_hostEvents->events.contains("readyHello:1:小明"));
        QCOMPARE(m_host->viewerCount(), 1);

        // WebRTC payloads cross unchanged both ways.
        m_host->sendWebRtcSignal(1, kOffer);
        // The whole list is compared, so an extra or altered payload would also fail.
        QTRY_COMPARE_WITH_TIMEOUT(viewerEvents.signalPayloads, QList<QJsonObject>({kOffer}), kWaitMs);
        viewer.sendWebRtcSignal(kCandidate);
        QTRY_COMPARE_WITH_TIMEOUT(m_hostEvents->signalPayloads, QList<QJsonObject>({kCandidate}), kWaitMs);
        QVERIFY(m_hostEvents->events.contains("signal:1:webrtc-candidate"));

        // leave takes effect at once: the state and the last log are checked without waiting.
        viewer.leave();
        QCOMPARE(viewer.state(), ViewerSession::State::Disconnected);
        QCOMPARE(viewerEvents.lastLog(), QStringLiteral("已离开信令房间"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 0, kWaitMs);
        QVERIFY(m_hostEvents->events.contains("disconnected:1"));
        QCOMPARE(m_host->state(), RoomHostSession::State::Active);

        // The host's state is Disconnected at once, but the server drops the room asynchronously,
        // so only that part is polled.
        m_host->leave();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->starRoomCodes(), QStringList(), kWaitMs);
        QCOMPARE(m_host->state(), RoomHostSession::State::Disconnected);
        QVERIFY(m_server->roomCodes().isEmpty());
    }

    // cutAll breaks the host's connection through the proxy. The host reconnects through the same
    // proxy, keeps its room code, and gets the same viewers back under the same ids.
    void hostResumesAfterADropAndSeesItsViewersAgain() {
        startServer(false);
        startHost();
        const QString code = m_host->roomCode();
        ViewerSession first;
        ViewerSession second;
        StarSessionRecorder firstEvents(first);
        joinViewer(first, QStringLiteral("a"));
        joinViewer(second, QStringLiteral("b"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 2, kWaitMs);
        // Clearing here makes the events of the drop start at index 0 for the positional checks
        // below.
        m_hostEvents->clear();
        firstEvents.clear();

        m_hostProxy->cutAll();
        QTRY_VERIFY_WITH_TIMEOUT(
            m_hostEvents->logs.contains(QStringLiteral("房间连接已恢复，房间号：") + code), kWaitMs);
        QCOMPARE(m_host->roomCode(), code);
        QVERIFY(!m_hostEvents->events.contains("roomClosed"));
        QVERIFY(!m_hostEvents->events.join(' ').contains("roomCreated"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->viewerCount(), 2, kWaitMs);
        // The two disconnections can arrive in either order, so they are sorted. The next two
        // events must be count:0 and then state:Connecting.
        QStringList dropped = m_hostEvents->events.mid(0, 2);
        dropped.sort();
        QCOMPARE(dropped, QStringList({"disconnected:1", "disconnected:2"}));
        QCOMPARE(m_hostEvents->events.mid(2, 2), QStringList({"count:0", "state:Connecting"}));
        QVERIFY(m_hostEvents->events.contains("ready:1") && m_hostEvents->events.contains("ready:2"));
        QCOMPARE(m_server->starRoomCodes(), QStringList({code}));

        // The viewers waited through the drop; each is welcomed again and the payloads flow again.
        QTRY_VERIFY_WITH_TIMEOUT(firstEvents.events.contains("params:720p30:4000"), kWaitMs);
        QCOMPARE(first.state(), ViewerSession::State::Connected);
        QCOMPARE(second.state(), ViewerSession::State::Connected);
        m_host->sendWebRtcSignal(1, kCandidate);
        QTRY_COMPARE_WITH_TIMEOUT(firstEvents.signalPayloads, QList<QJsonObject>({kCandidate}), kWaitMs);
    }

    // The viewer gets a 10 ms base delay, so any retry would appear in the logs quickly. An empty
    // retry list shows that the closed room ended the viewer rather than sending it back to
    // reconnecting.
    void closingTheRoomEndsItsViewers() {
        startServer(false);
        startHost();
        ViewerSession viewer;
        StarSessionRecorder viewerEvents(viewer);
        viewer.setReconnectBaseDelay(10ms);
        joinViewer(viewer, QStringLiteral("v"));
        m_host->leave();
        QTRY_COMPARE_WITH_TIMEOUT(viewer.state(), ViewerSession::State::Disconnected, kWaitMs);
        QVERIFY(viewerEvents.logs.contains(QStringLiteral("Host 已关闭房间")));
        QCOMPARE(viewerEvents.lastLog(), QStringLiteral("已离开信令房间"));
        QVERIFY(viewerEvents.retryDelays().isEmpty());
        QVERIFY(m_hostEvents->events.contains("roomClosed"));
    }

    // No host has created room 482913, so the server answers with an error. That error ends the
    // viewer for good, with no retry.
    void serverErrorsStopReconnecting() {
        startServer(false);
        ViewerSession viewer;
        StarSessionRecorder viewerEvents(viewer);
        viewer.setReconnectBaseDelay(10ms);
        viewer.joinRoom(kLoopback, m_server->serverPort(), QStringLiteral("482913"), false,
                        QStringLiteral("v"));
        QTRY_COMPARE_WITH_TIMEOUT(viewer.state(), ViewerSession::State::Disconnected, kWaitMs);
        QVERIFY(
            viewerEvents.logs.contains(QStringLiteral("信令服务器错误 [room-not-found]：no room 482913")));
        QCOMPARE(viewerEvents.lastLog(), QStringLiteral("信令会话已进入致命错误状态，停止自动重连"));
        QVERIFY(viewerEvents.retryDelays().isEmpty());
    }

    // The test CA is not trusted yet, so each TLS handshake fails and is retried. The delays
    // double from the 10 ms base: 10, 20, 40. The host never reaches Disconnected and the server
    // never sees a room. Once the CA is trusted, a later attempt succeeds.
    void untrustedCertificateIsRetriedNotFatal() {
        startServer(true);
        m_host->startHost(kLoopback, m_hostProxy->port(), {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(m_hostEvents->retryDelays().size() >= 3, kWaitMs);
        QCOMPARE(m_hostEvents->retryDelays().mid(0, 3), QList<int>({10, 20, 40}));
        QVERIFY(!m_host->lastError().isEmpty());
        QVERIFY(m_hostEvents->hasLogContaining(QStringLiteral("TLS 证书验证失败：")));
        QVERIFY(!m_hostEvents->events.contains("state:Disconnected"));
        QVERIFY(m_server->starRoomCodes().isEmpty());

        trustTestCa();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->state(), RoomHostSession::State::Active, kWaitMs);
        QCOMPARE(m_server->starRoomCodes().size(), 1);
    }

    // With the real delays: the server goes away and the host waits 500, 1000, 2000, 4000, then 8000 ms.
    void backOffWithTheRealDelays() {
        // This host keeps the default base delay and dials the server port directly, not the
        // proxy.
        startServer(false);
        RoomHostSession host;
        StarSessionRecorder events(host);
        host.startHost(kLoopback, m_server->serverPort(), {}, false);
        QTRY_COMPARE_WITH_TIMEOUT(host.state(), RoomHostSession::State::Active, kWaitMs);
        // The proxy is torn down first because it forwards to the server. Destroying the server is
        // what cuts this host.
        m_hostProxy.reset();
        m_server.reset();
        // The five delays add up to 15.5 s, but the fifth is logged when it is scheduled, after
        // 7.5 s of waiting. That is why 12 s is enough.
        QTRY_VERIFY_WITH_TIMEOUT(events.retryDelays().size() >= 5, 12000);
        QCOMPARE(events.retryDelays().mid(0, 5), QList<int>({500, 1000, 2000, 4000, 8000}));
        QCOMPARE(host.state(), RoomHostSession::State::Connecting);
        // The room code survives while the host keeps reconnecting.
        QVERIFY(!host.roomCode().isEmpty());
    }
};

} // namespace quor::test

// Runs with a QCoreApplication, so the sessions get an event loop without a GUI.
QTEST_GUILESS_MAIN(quor::test::StarSessionServerTest)
#include "StarSessionServerTest.moc"
