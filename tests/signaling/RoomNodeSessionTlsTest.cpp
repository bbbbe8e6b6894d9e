// The session over wss against the real server with a throw-away CA: a certificate the client does not
// trust is logged and retried with back-off, never fatal, and the session picks up a CA added to the
// default TLS configuration at its next attempt.
#include "SessionRecorder.h"
#include "server/SignalingServer.h"
#include "signaling/RoomNodeSession.h"

#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace quor::test {

namespace {
// Upper bound in milliseconds for every QTRY wait in this suite.
constexpr int kWaitMs = 8000;
}

// Each test gets a server serving the test CA's certificate; cleanup restores the process-wide TLS
// default so trust added in one test never carries into the next.
class RoomNodeSessionTlsTest : public QObject {
    Q_OBJECT

private:
    // Holds ca.pem, server.pem and server.key, written by the fixture script in initTestCase().
    QTemporaryDir m_caDir;
    // Snapshot of the default configuration taken before any test adds the CA, so cleanup() can
    // restore it.
    QSslConfiguration m_originalDefault;
    std::unique_ptr<SignalingServer> m_server;

    // Adds the test CA to the process-wide default TLS configuration; sessions pick it up at their
    // next connection attempt, without being restarted.
    void trustTestCa() {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(
            QSslCertificate::fromPath(m_caDir.filePath(QStringLiteral("ca.pem"))));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_caDir.isValid());
        // The script's location comes from QUOR_TEST_SOURCE_DIR.
        const QString script =
            qEnvironmentVariable("QUOR_TEST_SOURCE_DIR") + "/tests/fixtures/make-test-ca.sh";
        QProcess process;
        // The script receives the output directory as its only argument and is given up to 30 s to
        // finish.
        process.start(QStringLiteral("bash"), {script, m_caDir.path()});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        // ca.pem must hold exactly one certificate.
        QCOMPARE(QSslCertificate::fromPath(m_caDir.filePath(QStringLiteral("ca.pem"))).size(), 1);
        m_originalDefault = QSslConfiguration::defaultConfiguration();
    }
    void init() {
        SignalingServerOptions options;
        // A certificate and key make the server listen for wss rather than plain ws.
        options.certificateFile = m_caDir.filePath(QStringLiteral("server.pem"));
        options.keyFile = m_caDir.filePath(QStringLiteral("server.key"));
        m_server = std::make_unique<SignalingServer>(options);
        QString error;
        QVERIFY2(m_server->listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    }
    void cleanup() {
        m_server.reset();
        QSslConfiguration::setDefaultConfiguration(m_originalDefault);
    }

    void untrustedCertificateIsRetriedUntilTrusted() {
        RoomNodeSession host;
        // A 10 ms base delay keeps three back-off rounds well inside kWaitMs.
        host.setReconnectBaseDelay(10ms);
        SessionRecorder recorder(host);
        // The final true selects wss.
        QVERIFY(host.startHost(QStringLiteral("127.0.0.1"), m_server->serverPort(), {}, true));
        // The connecting log is already present when startHost returns.
        QVERIFY(recorder.logs.contains(
            QStringLiteral("正在通过 WSS 连接信令服务器 127.0.0.1:%1").arg(m_server->serverPort())));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.retryDelays().size() >= 3, kWaitMs);
        QVERIFY(recorder.hasLogContaining(QStringLiteral("TLS 证书验证失败：")));
        // Each retry doubles the delay: 10, 20, 40 ms.
        QCOMPARE(recorder.retryDelays().mid(0, 3), QList<int>({10, 20, 40}));
        // A certificate failure keeps the session in Connecting: it never reaches Joining or
        // Disconnected, and no room is created.
        QCOMPARE(host.state(), RoomNodeSession::State::Connecting);
        QVERIFY(!recorder.events.contains("state:Disconnected"));
        QVERIFY(!recorder.events.contains("state:Joining"));
        QVERIFY(m_server->roomCodes().isEmpty());

        // Trusting the CA only now lets a later retry succeed with the same session.
        trustTestCa();
        QTRY_COMPARE_WITH_TIMEOUT(host.state(), RoomNodeSession::State::Active, kWaitMs);
        QVERIFY(recorder.logs.contains(QStringLiteral("WSS 已建立，信令服务器证书验证成功")));
        QCOMPARE(m_server->roomCodes().size(), 1);
        QVERIFY(!recorder.events.contains("state:Disconnected"));
    }

    void hostAndViewerOverWss() {
        // The CA is trusted before the first connection, so both sessions succeed on their first
        // attempt.
        trustTestCa();
        RoomNodeSession host;
        RoomNodeSession viewer;
        SessionRecorder hostEvents(host);
        SessionRecorder viewerEvents(viewer);
        QVERIFY(host.startHost(QStringLiteral("127.0.0.1"), m_server->serverPort(), {}, true));
        QTRY_COMPARE_WITH_TIMEOUT(host.state(), RoomNodeSession::State::Active, kWaitMs);
        // The Host's room is the only one on the server.
        const QString code = m_server->roomCodes().value(0);
        QVERIFY(viewer.joinRoom(QStringLiteral("127.0.0.1"), m_server->serverPort(), code, true,
                                QStringLiteral("v")));
        QTRY_COMPARE_WITH_TIMEOUT(viewer.state(), RoomNodeSession::State::Active, kWaitMs);
        // The viewer gets node id 1 in that room.
        QCOMPARE(viewerEvents.eventsStartingWith("roomReady:"),
                 QStringList({QStringLiteral("roomReady:%1:1").arg(code)}));
        QTRY_VERIFY_WITH_TIMEOUT(hostEvents.events.contains("nodeJoined:1"), kWaitMs);
        QVERIFY(viewerEvents.logs.contains(QStringLiteral("WSS 已建立，信令服务器证书验证成功")));

        viewer.leave();
        QTRY_COMPARE_WITH_TIMEOUT(viewer.state(), RoomNodeSession::State::Disconnected, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(hostEvents.events.contains("nodeLeft:1"), kWaitMs);
    }
};

} // namespace quor::test

QTEST_GUILESS_MAIN(quor::test::RoomNodeSessionTlsTest)
#include "RoomNodeSessionTlsTest.moc"
