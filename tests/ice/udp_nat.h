// A user-space stand-in for a NAT in front of one client: datagrams the client sends to the NAT's inside
// port leave from the NAT's outside socket towards one server, and the server's answers come back. The
// server therefore sees another source port than the client's, as behind a real NAT.
#pragma once

#include "quor-libjuice/udp.h"

#include <atomic>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace quor::ice::test {

class UdpNat {
public:
    explicit UdpNat(const juice::AddrRecord& server)
        : m_server(server)
        , m_inside(juice::udp_create_socket({"127.0.0.1", 0, 0}))
        , m_outside(juice::udp_create_socket({"127.0.0.1", 0, 0})) {
        m_thread = std::thread([this] { run(); });
    }
    ~UdpNat() {
        m_stop = true;
        m_thread.join();
        close(m_inside);
        close(m_outside);
    }
    UdpNat(const UdpNat&) = delete;
    UdpNat& operator=(const UdpNat&) = delete;

    uint16_t insidePort() const { return juice::udp_get_port(m_inside); }
    // While blocked every datagram is dropped in both directions, as on a link that went down.
    void setBlocked(bool blocked) { m_blocked = blocked; }
    uint16_t outsidePort() const { return juice::udp_get_port(m_outside); }

private:
    void run() {
        bool haveClient = false;
        juice::AddrRecord client;
        char buffer[4096];
        while (!m_stop) {
            pollfd pfds[2] = {{m_inside, POLLIN, 0}, {m_outside, POLLIN, 0}};
            if (poll(pfds, 2, 50) <= 0)
                continue;
            juice::AddrRecord source;
            if (pfds[0].revents & POLLIN) {
                const int n = juice::udp_recvfrom(m_inside, buffer, sizeof(buffer), &source);
                if (n >= 0 && !m_blocked) {
                    client = source;
                    haveClient = true;
                    juice::udp_sendto(m_outside, buffer, static_cast<std::size_t>(n), &m_server);
                }
            }
            if (pfds[1].revents & POLLIN) {
                const int n = juice::udp_recvfrom(m_outside, buffer, sizeof(buffer), &source);
                if (n >= 0 && haveClient && !m_blocked)
                    juice::udp_sendto(m_inside, buffer, static_cast<std::size_t>(n), &client);
            }
        }
    }

    juice::AddrRecord m_server;
    juice::Socket m_inside;
    juice::Socket m_outside;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_blocked{false};
    std::thread m_thread;
};

} // namespace quor::ice::test
