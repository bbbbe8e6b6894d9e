// quorvane-server: the signaling server as a program. See ServerCommandLine.h for its command line.
#include "server/ServerCommandLine.h"
#include "server/SignalingServer.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Each line is flushed as soon as it is written, so the listening line and log lines show up at
// once even when the stream is a pipe or file and therefore buffered.
void writeLine(FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// SIGINT and SIGTERM arrive through a signalfd read by the event loop, so the rooms and sockets are
// torn down in order and nothing runs inside a signal handler. Blocked before any thread starts, so
// every thread inherits the mask.
int blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // When the mask cannot be set, no signalfd is made. The -1 makes main skip the notifier, and
    // the signals keep their default action.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return -1;
    }
    // Non-blocking, so the read in the notifier's slot can never stall the event loop. The result
    // is -1 when signalfd itself fails.
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

} // namespace

int main(int argc, char** argv) {
    const int stopSignals = blockStopSignals();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvane-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));

    const quor::ServerCommandLine commandLine = quor::ServerCommandLine::parse(QCoreApplication::arguments());
    // Exit codes are 0 after help, 2 for a command-line error and 1 when listening fails;
    // otherwise main returns whatever the event loop returns.
    switch (commandLine.outcome()) {
    case quor::ServerCommandLine::Outcome::Help:
        writeLine(stdout, commandLine.helpText().trimmed());
        return 0;
    case quor::ServerCommandLine::Outcome::Error:
        writeLine(stderr, QStringLiteral("quorvane-server: %1").arg(commandLine.error()));
        writeLine(stderr, QStringLiteral("Try 'quorvane-server --help'."));
        return 2;
    case quor::ServerCommandLine::Outcome::Run:
        break;
    }

    quor::SignalingServer server(commandLine.options());
    QObject::connect(&server, &quor::SignalingServer::logLine, &server,
                     [](const QString& line) { writeLine(stderr, line); });
    QString error;
    if (!server.listen(commandLine.address(), commandLine.port(), &error)) {
        writeLine(stderr,
                  QStringLiteral("quorvane-server: cannot listen on %1: %2")
                      .arg(quor::ServerCommandLine::formatListen(commandLine.address(), commandLine.port()),
                           error));
        return 1;
    }
    // Reports the address and port the server gives back after listening, rather than the ones
    // that were requested.
    writeLine(stdout,
              QStringLiteral("listening on %1")
                  .arg(quor::ServerCommandLine::formatListen(server.serverAddress(), server.serverPort())));
    if (stopSignals >= 0) {
        auto* notifier = new QSocketNotifier(stopSignals, QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, [stopSignals, &server] {
            signalfd_siginfo info{};
            // Each read takes one signalfd_siginfo, and a short or failed read leaves the loop
            // running. quit() makes exec() return, so the server is destroyed as main unwinds
            // rather than inside a handler.
            if (::read(stopSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                Q_EMIT server.logLine(QStringLiteral("stopping on signal %1").arg(info.ssi_signo));
                QCoreApplication::quit();
            }
        });
    }
    return QCoreApplication::exec();
}
