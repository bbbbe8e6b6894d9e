/*
 * Turns the argument list into a ServerCommandLine whose outcome is Run, Help or Error, stopping
 * at the first problem and keeping its text; nothing here prints or exits. The help, listen, TLS
 * and plain options are declared one by one, while the integer limits come from a table that names
 * each option, gives its minimum and points at the SignalingServerOptions field it sets. Integer
 * options left out keep whatever value that struct starts with.
 */
#include "server/ServerCommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <limits>

namespace quor {

namespace {

// Loopback unless told otherwise: a server open to the network is a decision, not a default.
constexpr const char* kDefaultListen = "127.0.0.1:8443";

// One table row: option name without dashes, help text, the field it sets, and the smallest value
// accepted.
struct IntegerOption {
    const char* name;
    const char* help;
    int SignalingServerOptions::*field;
    int minimum;
};

// relay-fanout, resume-grace-ms and reoffer-spacing-ms accept 0; max-message-bytes needs at least
// 256; the rest need at least 1.
const IntegerOption kIntegerOptions[] = {
    {"host-fanout", "Children the Host may have (default 4).", &SignalingServerOptions::hostFanOut, 1},
    {"relay-fanout", "Children a Viewer directly under the Host may have (default 3).",
     &SignalingServerOptions::relayFanOut, 0},
    {"selection-watchdog-ms",
     "Offer a fresh selection when none is answered within this time (default 12000).",
     &SignalingServerOptions::selectionWatchdogMs, 1},
    {"link-watchdog-ms",
     "Drop and re-offer a link reported neither ready nor failed within this time (default 30000).",
     &SignalingServerOptions::linkWatchdogMs, 1},
    {"resume-grace-ms", "Keep a room this long after its Host dropped (default 30000).",
     &SignalingServerOptions::resumeGraceMs, 0},
    {"reoffer-spacing-ms", "Least time between two selections offered to one Viewer (default 1000).",
     &SignalingServerOptions::reofferSpacingMs, 0},
    {"max-rooms", "Live rooms at most (default 1000).", &SignalingServerOptions::maxRooms, 1},
    {"max-nodes-per-room", "Nodes per room at most, the Host included (default 64).",
     &SignalingServerOptions::maxNodesPerRoom, 1},
    {"max-message-bytes", "Largest message accepted, in bytes (default 65536).",
     &SignalingServerOptions::maxMessageBytes, 256},
    {"max-messages-per-second", "Messages per second one connection may send (default 50).",
     &SignalingServerOptions::maxMessagesPerSecond, 1},
};

} // namespace

bool ServerCommandLine::parseListen(const QString& text, QHostAddress* address, quint16* port) {
    // The last colon is the separator, so an IPv6 host keeps its own colons; no colon at all (-1)
    // or a colon first, leaving no host, fails.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        return false;
    }
    QString host = text.left(colon);
    // E.g. [::1]:0 gives host ::1 and port 0.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    } else if (host.contains(QLatin1Char(':'))) {
        return false; // an IPv6 address needs its brackets
    }
    const QString portText = text.mid(colon + 1);
    bool ok = false;
    const uint value = portText.toUInt(&ok);
    // An empty port fails; toUInt tolerates whitespace around the number, so the loop below also
    // insists on ASCII digits only.
    if (!ok || portText.isEmpty() || value > 65535) {
        return false;
    }
    for (const QChar c : portText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    QHostAddress parsed;
    // setAddress takes only a literal IP address, so a host name such as localhost fails here.
    if (!parsed.setAddress(host)) {
        return false;
    }
    *address = parsed;
    *port = static_cast<quint16>(value);
    return true;
}

QString ServerCommandLine::formatListen(const QHostAddress& address, quint16 port) {
    // IPv6 is bracketed so the text parses back through parseListen, e.g. ::1 with port 8443 gives
    // [::1]:8443.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

ServerCommandLine ServerCommandLine::parse(const QStringList& arguments) {
    ServerCommandLine result;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Quorvane signaling server (protocol 4). Serves WebSocket path /signaling.\n"
        "Usage: quorvane-server --listen ADDRESS:PORT (--cert FILE --key FILE | --plain) [options]\n"
        "Prints \"listening on ADDRESS:PORT\" as its first line on standard output once it accepts\n"
        "connections (port 0 picks a free port); writes one log line per event on standard error."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address and port to listen on, e.g. 127.0.0.1:8443 or "
                                                   "[::1]:0 (default %1).")
                                        .arg(QLatin1String(kDefaultListen)),
                                    QStringLiteral("ADDRESS:PORT"), QLatin1String(kDefaultListen));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("PEM certificate (chain) for wss."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("PEM private key for wss."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption plain(QStringLiteral("plain"),
                                   QStringLiteral("Serve ws without TLS (tests and local trials only)."));
    parser.addOption(help);
    parser.addOption(listen);
    parser.addOption(cert);
    parser.addOption(key);
    parser.addOption(plain);
    QList<QCommandLineOption> integerOptions;
    for (const IntegerOption& option : kIntegerOptions) {
        integerOptions.append(
            QCommandLineOption(QLatin1String(option.name), QLatin1String(option.help), QStringLiteral("N")));
        parser.addOption(integerOptions.back());
    }
    // Captured before parsing so the help text is there whatever the outcome, a parse error
    // included.
    result.helpText_ = parser.helpText();

    // Unknown options or a missing value end the parse with the parser's own error text.
    if (!parser.parse(arguments)) {
        result.error_ = parser.errorText();
        return result;
    }
    // Help wins over every later check, so --help with otherwise invalid values still yields Help.
    if (parser.isSet(help)) {
        result.outcome_ = Outcome::Help;
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error_ = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return result;
    }
    if (!parseListen(parser.value(listen), &result.address_, &result.port_)) {
        result.error_ =
            QStringLiteral("--listen wants an IP address and a port, e.g. 127.0.0.1:8443 or [::1]:0");
        return result;
    }
    SignalingServerOptions& options = result.options_;
    options.plain = parser.isSet(plain);
    options.certificateFile = parser.value(cert);
    options.keyFile = parser.value(key);
    // Exactly one transport must be chosen: --plain alone, or both --cert and --key with non-empty
    // values.
    if (options.plain && (parser.isSet(cert) || parser.isSet(key))) {
        result.error_ = QStringLiteral("--plain excludes --cert and --key");
        return result;
    }
    if (!options.plain && (options.certificateFile.isEmpty() || options.keyFile.isEmpty())) {
        result.error_ = QStringLiteral("give --cert FILE and --key FILE for wss, or --plain for ws");
        return result;
    }
    // Index i names the same option in integerOptions and kIntegerOptions, since the list was
    // built from the table in order.
    for (qsizetype i = 0; i < integerOptions.size(); ++i) {
        if (!parser.isSet(integerOptions[i])) {
            continue;
        }
        const IntegerOption& option = kIntegerOptions[i];
        bool ok = false;
        const int value = parser.value(integerOptions[i]).toInt(&ok);
        // toInt fails on non-numbers and values beyond int range; e.g. --max-message-bytes 100 is
        // refused, its minimum being 256.
        if (!ok || value < option.minimum) {
            result.error_ = QStringLiteral("--%1 wants a whole number of at least %2")
                                .arg(QLatin1String(option.name))
                                .arg(option.minimum);
            return result;
        }
        // Writes through the member pointer, e.g. host-fanout sets options.hostFanOut.
        options.*option.field = value;
    }
    result.outcome_ = Outcome::Run;
    return result;
}

} // namespace quor
