#pragma once

#include "server/SignalingServerOptions.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace quor {

// The command line of quorvane-server:
//   quorvane-server --listen ADDRESS:PORT (--cert FILE --key FILE | --plain) [limits and durations]
// Parsing never exits the process; main decides what to print and which exit code to use.
class ServerCommandLine {
public:
    enum class Outcome { Run, Help, Error };

    // `arguments` includes the program name first, as QCoreApplication::arguments() gives it.
    static ServerCommandLine parse(const QStringList& arguments);

    Outcome outcome() const { return outcome_; }
    QString error() const { return error_; }
    QString helpText() const { return helpText_; }
    SignalingServerOptions options() const { return options_; }
    QHostAddress address() const { return address_; }
    quint16 port() const { return port_; }

    // "127.0.0.1:8443" or "[::1]:8443"; false when it is not an IP address and a port from 0 to 65535.
    static bool parseListen(const QString& text, QHostAddress* address, quint16* port);
    // The form the server prints once it listens: "listening on " + formatListen(...).
    static QString formatListen(const QHostAddress& address, quint16 port);

private:
    Outcome outcome_ = Outcome::Error;
    QString error_;
    QString helpText_;
    SignalingServerOptions options_;
    QHostAddress address_;
    quint16 port_ = 0;
};

} // namespace quor
