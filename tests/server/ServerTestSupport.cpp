/*
 * Runs a quor::SignalingServer inside the test process on a loopback port the system picks, and
 * stores every logLine it emits for logContains and waitLog to search. connect() gives an open
 * client. host() and viewer() go further by sending create-room or join-room and waiting for the
 * reply, and they return null if any step fails. The free functions pull room selections and node
 * ids out of the JSON the server sends.
 */
#include "ServerTestSupport.h"

#include <QDeadlineTimer>
#include <QTest>

ServerUnderTest::ServerUnderTest(quor::SignalingServerOptions options)
    : tls_(!options.plain)
    , server_(std::make_unique<quor::SignalingServer>(std::move(options))) {
    // Using the server as context ends the connection together with the server, so the lambda
    // never outlives the object it captures.
    QObject::connect(server_.get(), &quor::SignalingServer::logLine, server_.get(),
                     [this](const QString& line) {
                         log_.append(line);
                         // QUOR_SERVER_TEST_LOG=1 shows the server's log while a test runs.
                         if (qEnvironmentVariableIsSet("QUOR_SERVER_TEST_LOG")) {
                             qInfo("server: %s", qPrintable(line));
                         }
                     });
    QString error;
    // Port 0 lets the system choose. A failure calls qFatal, which stops the whole test binary.
    if (!server_->listen(QHostAddress::LocalHost, 0, &error)) {
        qFatal("server did not listen: %s", qPrintable(error));
    }
}

quor::SignalingServerOptions ServerUnderTest::plainOptions() {
    quor::SignalingServerOptions options;
    options.plain = true;
    // A 50 ms re-offer spacing keeps tests that wait for re-offers short.
    options.reofferSpacingMs = 50;
    return options;
}

QUrl ServerUnderTest::url() const {
    // The scheme follows tls_, and the port is read from the server each time.
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/signaling")
                    .arg(tls_ ? QStringLiteral("wss") : QStringLiteral("ws"))
                    .arg(server_->serverPort()));
}

bool ServerUnderTest::logContains(const QString& text) const {
    for (const QString& line : log_) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

// Checks every 5 ms. qWait runs the event loop meanwhile, so the server and clients can deliver
// messages and log lines, which a plain sleep would stall.
bool ServerUnderTest::waitLog(const QString& text, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    while (!logContains(text)) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(5);
    }
    return true;
}

std::unique_ptr<SignalingTestClient> ServerUnderTest::connect() {
    auto client = std::make_unique<SignalingTestClient>();
    if (!client->open(url())) {
        return nullptr;
    }
    return client;
}

std::unique_ptr<SignalingTestClient> ServerUnderTest::host(QJsonObject* receipt) {
    auto client = connect();
    if (!client) {
        return nullptr;
    }
    client->send(SignalingTestClient::createRoom());
    const auto created = client->next(QStringLiteral("room-created"));
    if (!created) {
        return nullptr;
    }
    // The receipt is written only on success and is left untouched otherwise.
    if (receipt) {
        *receipt = *created;
    }
    return client;
}

std::unique_ptr<SignalingTestClient> ServerUnderTest::viewer(const QString& roomCode, const QString& name,
                                                             QJsonObject* receipt) {
    auto client = connect();
    if (!client) {
        return nullptr;
    }
    client->send(SignalingTestClient::joinRoom(roomCode, name));
    const auto joined = client->next(QStringLiteral("room-joined"));
    if (!joined) {
        return nullptr;
    }
    if (receipt) {
        *receipt = *joined;
    }
    return client;
}

// A message without a selection or candidates gives an empty list.
QList<quint64> candidateIds(const QJsonObject& message) {
    QList<quint64> ids;
    const QJsonArray candidates =
        message.value(QLatin1String("selection")).toObject().value(QLatin1String("candidates")).toArray();
    for (const QJsonValue& candidate : candidates) {
        ids.append(static_cast<quint64>(candidate.toObject().value(QLatin1String("nodeId")).toInteger()));
    }
    return ids;
}

QString selectionIdOf(const QJsonObject& message) {
    return message.value(QLatin1String("selection"))
        .toObject()
        .value(QLatin1String("selectionId"))
        .toString();
}

quint64 idOf(const QJsonObject& object, const char* key) {
    // A missing or non-integer value becomes -1, which the cast turns into 18446744073709551615,
    // the largest quint64.
    return static_cast<quint64>(object.value(QLatin1String(key)).toInteger(-1));
}

QJsonObject nodeIn(const QJsonArray& nodes, quint64 id) {
    for (const QJsonValue& node : nodes) {
        if (idOf(node.toObject(), "nodeId") == id) {
            return node.toObject();
        }
    }
    // No matching node gives an empty object.
    return {};
}
