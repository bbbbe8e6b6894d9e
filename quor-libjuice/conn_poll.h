// The poll-mode connection module: one thread, "juice poll", serves every poll-mode agent of the process.
// It waits on all agent sockets with poll(2) for at most 250 ms, hands received datagrams to the agents
// and runs their timers, all under the registry mutex.
#pragma once

#include "quor-libjuice/addr.h"
#include "quor-libjuice/conn_agent.h"
#include "quor-libjuice/conn_registry.h"
#include "quor-libjuice/udp.h"

#include <cstddef>

namespace quor::juice {

// The caller holds registry->mutex.
int conn_poll_registry_init(ConnRegistry* registry, const UdpSocketConfig& config);
// Called without registry->mutex held, after the last agent left: waits for the thread to end.
void conn_poll_registry_cleanup(ConnRegistry* registry);
int conn_poll_init(ConnAgent* agent, ConnRegistry* registry, const UdpSocketConfig& config);
void conn_poll_cleanup(ConnAgent* agent);
void conn_poll_lock(ConnAgent* agent);
void conn_poll_unlock(ConnAgent* agent);
int conn_poll_interrupt(ConnAgent* agent);
int conn_poll_send(ConnAgent* agent, const AddrRecord& destination, const char* data, std::size_t size,
                   int ds);
void conn_poll_tcp_connect(ConnAgent* agent, const AddrRecord& destination);
int conn_poll_get_addrs(ConnAgent* agent, AddrRecord* records, std::size_t capacity);

// The agent's UDP socket, or kInvalidSocket; for tests that tune or inspect the socket.
Socket conn_poll_udp_socket(ConnAgent* agent);

} // namespace quor::juice
