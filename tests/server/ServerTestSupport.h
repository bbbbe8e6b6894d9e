#pragma once

#include "SignalingTestClient.h"
#include "server/SignalingServer.h"

#include <QJsonArray>
#include <QStringList>
#include <memory>

// An in-process server on 127.0.0.1 with a free port, its log kept for assertions, and helpers that
// bring Hosts and Viewers into a room.
class ServerUnderTest {
public:
    explicit ServerUnderTest(quor::SignalingServerOptions options);

    quor::SignalingServer& server() { return *server_; }
    QUrl url() const;
    const QStringList& log() const { return log_; }
    bool logContains(const QString& text) const;
    // Waits until a log line contains `text`.
    bool waitLog(const QString& text, int timeoutMs = 5000) const;

    std::unique_ptr<SignalingTestClient> connect();
    // A Host with a fresh room; its receipt in `receipt` when given.
    std::unique_ptr<SignalingTestClient> host(QJsonObject* receipt = nullptr);
    std::unique_ptr<SignalingTestClient> viewer(const QString& roomCode, const QString& name,
                                                QJsonObject* receipt = nullptr);

    static quor::SignalingServerOptions plainOptions();

private:
    bool tls_;
    std::unique_ptr<quor::SignalingServer> server_;
    QStringList log_;
};

// The candidate node ids of a message's "selection", in order.
QList<quint64> candidateIds(const QJsonObject& message);
QString selectionIdOf(const QJsonObject& message);
quint64 idOf(const QJsonObject& object, const char* key);
// The entry of node `id` in a "nodes" array; empty when absent.
QJsonObject nodeIn(const QJsonArray& nodes, quint64 id);
