/*
 * Accepts loopback connections on a port the system picks and, for each one, opens an upstream
 * socket to the target port and copies bytes both ways between the two. Each client and its
 * upstream socket are kept together as a pair, and all sockets are children of the proxy. A pair
 * ends in one of two ways. removePair closes it gently when either side disconnects or the
 * upstream reports an error. cutAll aborts every pair at once. In both cases the proxy's handlers
 * are disconnected from a socket before that socket is scheduled for deletion.
 */
#include "LoopbackTcpProxy.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace quor::test {

LoopbackTcpProxy::LoopbackTcpProxy(quint16 targetPort, QObject* parent)
    : QObject(parent)
    , m_targetPort(targetPort) {
    connect(&m_listener, &QTcpServer::newConnection, this, &LoopbackTcpProxy::onNewConnection);
}

LoopbackTcpProxy::~LoopbackTcpProxy() {
    // Sockets deleted by the base class would otherwise call removePair() on a destroyed list.
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect(this);
        delete socket;
    }
}

bool LoopbackTcpProxy::listen() {
    // Port 0 lets the system choose a free port, which port() reports once listening has
    // succeeded.
    return m_listener.listen(QHostAddress::LocalHost, 0);
}

void LoopbackTcpProxy::onNewConnection() {
    // Drains every pending connection, since one newConnection signal can stand for several
    // accepted clients.
    while (QTcpSocket* client = m_listener.nextPendingConnection()) {
        // Counts every accepted client, including clients whose pairs have since been removed.
        ++m_accepted;
        client->setParent(this);
        auto* upstream = new QTcpSocket(this);
        m_pairs.append(Pair{client, upstream});
        // Bytes the client sends before the upstream connection stands wait in the client's buffer.
        const auto forward = [](QTcpSocket* from, QTcpSocket* to) {
            if (to->state() == QAbstractSocket::ConnectedState)
                to->write(from->readAll());
        };
        connect(upstream, &QTcpSocket::connected, this, [=] { forward(client, upstream); });
        connect(client, &QTcpSocket::readyRead, this, [=] { forward(client, upstream); });
        connect(upstream, &QTcpSocket::readyRead, this, [=] { forward(upstream, client); });
        // Pairs are found by their client socket, so the upstream's disconnect and error signals
        // also pass the client. A second call for a pair already removed finds nothing and
        // returns.
        connect(client, &QTcpSocket::disconnected, this, [this, client] { removePair(client); });
        connect(upstream, &QTcpSocket::disconnected, this, [this, client] { removePair(client); });
        connect(upstream, &QTcpSocket::errorOccurred, this, [this, client] { removePair(client); });
        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }
}

void LoopbackTcpProxy::removePair(QTcpSocket* client) {
    for (qsizetype i = 0; i < m_pairs.size(); ++i) {
        if (m_pairs[i].client != client)
            continue;
        const Pair pair = m_pairs.takeAt(i);
        pair.client->disconnect(this);
        pair.upstream->disconnect(this);
        // disconnectFromHost lets data already written flush before closing. deleteLater defers
        // deletion because this code runs inside one of these sockets' own signals.
        pair.client->disconnectFromHost();
        pair.upstream->disconnectFromHost();
        pair.client->deleteLater();
        pair.upstream->deleteLater();
        return;
    }
}

void LoopbackTcpProxy::cutAll() {
    // The list is emptied first, and each socket's handlers are disconnected before abort, so the
    // signals abort emits cannot reach removePair for a pair being torn down.
    const QList<Pair> pairs = std::exchange(m_pairs, {});
    for (const Pair& pair : pairs) {
        pair.client->disconnect(this);
        pair.upstream->disconnect(this);
        pair.client->abort();
        pair.upstream->abort();
        pair.client->deleteLater();
        pair.upstream->deleteLater();
    }
}

} // namespace quor::test
