#pragma once

#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace quor::test {

// Forwards TCP connections from a loopback port to another loopback port, byte for byte, so a test can
// cut a live connection between a client and the real server (cutAll) the way a network fault would:
// both ends see the connection drop without any closing handshake. Lives on the test's main thread.
class LoopbackTcpProxy : public QObject {
    Q_OBJECT
public:
    explicit LoopbackTcpProxy(quint16 targetPort, QObject* parent = nullptr);
    ~LoopbackTcpProxy() override;

    bool listen();
    quint16 port() const { return m_listener.serverPort(); }
    void cutAll();
    int acceptedCount() const { return m_accepted; }

private:
    struct Pair {
        QTcpSocket* client = nullptr;
        QTcpSocket* upstream = nullptr;
    };
    void onNewConnection();
    void removePair(QTcpSocket* client);

    QTcpServer m_listener;
    quint16 m_targetPort;
    QList<Pair> m_pairs;
    int m_accepted = 0;
};

} // namespace quor::test
