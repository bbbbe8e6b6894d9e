// The quorvane-server executable: its command line, its first line on standard output, its log on
// standard error, and wss with a throw-away CA.
#include "SignalingTestClient.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

// QStringLiteral needs a literal, so the build must define QUOR_SERVER_EXECUTABLE as a quoted
// path.
const QString kProgram = QStringLiteral(QUOR_SERVER_EXECUTABLE);

// exitCode stays -1 when the program timed out or crashed, so it can never match an expected code.
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Waits at most 10 seconds. On timeout the process is killed and reaped, and the default result
// (-1, empty output) is returned so the test's comparisons fail.
RunResult runToEnd(const QStringList& arguments) {
    QProcess process;
    process.start(kProgram, arguments);
    RunResult result;
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash counts as -1 rather than as whatever exitCode() would report.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Starts the server and reads its first line; the port it chose, or 0.
quint16 startListening(QProcess& process, const QStringList& arguments, QString* firstLine) {
    // If the start fails or no complete line appears, 0 is returned and firstLine keeps whatever
    // was read.
    process.start(kProgram, arguments);
    if (!process.waitForStarted(5000)) {
        return 0;
    }
    // Waits until a whole line is buffered, allowing 5 seconds for each chunk. A server that exits
    // before writing a line makes waitForReadyRead return false.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(5000)) {
            return 0;
        }
    }
    *firstLine = QString::fromUtf8(process.readLine()).trimmed();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$")).match(*firstLine);
    return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}

// Passes only when the server treats SIGTERM as an orderly shutdown, exiting normally with code 0
// within 5 seconds.
bool stop(QProcess& process) {
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

class ServerProgramTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void helpListsEveryOption();
    void badCommandLinesAreRefused_data();
    void badCommandLinesAreRefused();
    void plainModeServesAndHonoursOptions();
    void tlsModeServesWithATestCertificate();
};

// --help must succeed and name every option on standard output.
void ServerProgramTest::helpListsEveryOption() {
    const RunResult result = runToEnd({QStringLiteral("--help")});
    QCOMPARE(result.exitCode, 0);
    for (const char* option :
         {"--listen", "--cert", "--key", "--plain", "--host-fanout", "--relay-fanout",
          "--selection-watchdog-ms", "--link-watchdog-ms", "--resume-grace-ms", "--reoffer-spacing-ms",
          "--max-rooms", "--max-nodes-per-room", "--max-message-bytes", "--max-messages-per-second"}) {
        QVERIFY2(result.out.contains(QLatin1String(option)), option);
    }
}

// Refusals of the command line itself exit with 2, a failure while starting to listen exits with
// 1, and "message" is a substring expected on standard error.
void ServerProgramTest::badCommandLinesAreRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // With neither --cert/--key nor --plain the server refuses, and the message points to --plain.
    QTest::newRow("neither TLS nor plain") << QStringList{"--listen", "127.0.0.1:0"} << 2 << "--plain";
    QTest::newRow("plain with a certificate")
        << QStringList{"--listen", "127.0.0.1:0", "--plain", "--cert", "a.pem"} << 2 << "excludes";
    QTest::newRow("certificate without key")
        << QStringList{"--listen", "127.0.0.1:0", "--cert", "a.pem"} << 2 << "--key";
    QTest::newRow("host name instead of address")
        << QStringList{"--listen", "localhost:0", "--plain"} << 2 << "--listen";
    // 70000 is above 65535, the largest port number.
    QTest::newRow("port out of range")
        << QStringList{"--listen", "127.0.0.1:70000", "--plain"} << 2 << "--listen";
    QTest::newRow("IPv6 without brackets") << QStringList{"--listen", "::1:0", "--plain"} << 2 << "--listen";
    QTest::newRow("zero fan-out") << QStringList{"--plain", "--host-fanout", "0"} << 2 << "--host-fanout";
    QTest::newRow("duration not a number")
        << QStringList{"--plain", "--link-watchdog-ms", "soon"} << 2 << "--link-watchdog-ms";
    QTest::newRow("unknown option") << QStringList{"--plain", "--fast"} << 2 << "fast";
    QTest::newRow("stray argument") << QStringList{"--plain", "extra"} << 2 << "extra";
    // The command line is well formed, but the files cannot be read, so the failure comes at
    // listen time with exit code 1.
    QTest::newRow("missing certificate file")
        << QStringList{"--listen",           "127.0.0.1:0", "--cert",
                       "/nonexistent/a.pem", "--key",       "/nonexistent/a.key"}
        << 1 << "cannot listen";
}

void ServerProgramTest::badCommandLinesAreRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const RunResult result = runToEnd(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(result.out.isEmpty()); // never a "listening on" line
}

void ServerProgramTest::plainModeServesAndHonoursOptions() {
    QProcess server;
    QString firstLine;
    // Port 0 lets the system choose, and the chosen port is learned from the first line.
    const quint16 port =
        startListening(server,
                       {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--plain"),
                        QStringLiteral("--host-fanout"), QStringLiteral("1")},
                       &firstLine);
    QVERIFY2(port != 0, qPrintable(firstLine));
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/signaling").arg(port));

    SignalingTestClient host;
    QVERIFY(host.open(url));
    // The quality and the 8000 kbps bitrate reappear in the log check at the end.
    host.send(SignalingTestClient::createRoom(QStringLiteral("1080p60"), 8000));
    const auto created = host.next(QStringLiteral("room-created"));
    QVERIFY(created);
    const QString code = created->value(QLatin1String("roomCode")).toString();

    // With a fan-out of one, the second Viewer is not offered the Host.
    SignalingTestClient a;
    SignalingTestClient b;
    QVERIFY(a.open(url));
    a.send(SignalingTestClient::joinRoom(code, QStringLiteral("A")));
    const auto joinedA = a.next(QStringLiteral("room-joined"));
    QVERIFY(joinedA);
    // A completes its parent selection before B joins, so the Host's one fan-out slot is taken
    // when B asks.
    a.send(a.selectParent(
        joinedA->value(QLatin1String("selection")).toObject().value(QLatin1String("selectionId")).toString(),
        0));
    QVERIFY(a.next(QStringLiteral("parent-selected")));
    QVERIFY(b.open(url));
    b.send(SignalingTestClient::joinRoom(code, QStringLiteral("B")));
    const auto joinedB = b.next(QStringLiteral("room-joined"));
    QVERIFY(joinedB);
    // An empty candidate list shows that B was offered no parent.
    QVERIFY(joinedB->value(QLatin1String("selection"))
                .toObject()
                .value(QLatin1String("candidates"))
                .toArray()
                .isEmpty());

    // Standard error is read only after the server has ended, so the whole log is there.
    QVERIFY(stop(server));
    const QString log = QString::fromUtf8(server.readAllStandardError());
    QVERIFY2(log.contains(QStringLiteral("room %1: created (1080p60, 8000 kbps)").arg(code)),
             qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("node 2 joined")));
}

void ServerProgramTest::tlsModeServesWithATestCertificate() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The script must write ca.pem, server.pem and server.key into the temporary directory, and
    // its source directory comes from the environment.
    const QString script =
        qEnvironmentVariable("QUOR_TEST_SOURCE_DIR") + QStringLiteral("/tests/fixtures/make-test-ca.sh");
    QCOMPARE(QProcess::execute(script, {dir.path()}), 0);

    QProcess server;
    QString firstLine;
    const quint16 port = startListening(server,
                                        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                         QStringLiteral("--cert"), dir.filePath(QStringLiteral("server.pem")),
                                         QStringLiteral("--key"), dir.filePath(QStringLiteral("server.key"))},
                                        &firstLine);
    QVERIFY2(port != 0, qPrintable(firstLine));
    const QUrl url(QStringLiteral("wss://127.0.0.1:%1/signaling").arg(port));

    // Without the CA the certificate is refused by the client; the server carries on.
    {
        SignalingTestClient untrusting;
        // The spy is connected before open so the sslErrors signal cannot be missed. The block
        // destroys this client before the trusting one is made.
        QSignalSpy sslErrors(&untrusting.socket(), &QWebSocket::sslErrors);
        untrusting.socket().open(url);
        QVERIFY(sslErrors.wait(5000));
    }

    // The CA is added to the process-wide default configuration only around this open and restored
    // right after, so the change does not outlast this connection attempt.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QSslConfiguration original = configuration;
    QVERIFY(configuration.addCaCertificates(dir.filePath(QStringLiteral("ca.pem"))));
    QSslConfiguration::setDefaultConfiguration(configuration);
    SignalingTestClient host;
    const bool opened = host.open(url);
    QSslConfiguration::setDefaultConfiguration(original);
    QVERIFY(opened);
    // The negotiated protocol must be TLS 1.2 or newer.
    QVERIFY(host.socket().sslConfiguration().sessionProtocol() >= QSsl::TlsV1_2);
    host.send(SignalingTestClient::createRoom());
    QVERIFY(host.next(QStringLiteral("room-created")));
    QVERIFY(stop(server));
}

QTEST_GUILESS_MAIN(ServerProgramTest)
#include "ServerProgramTest.moc"
