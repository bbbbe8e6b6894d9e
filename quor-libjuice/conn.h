// The connection registry and the table of concurrency modes. The agent reaches its socket layer only
// through these functions; the table's poll row dispatches to the poll-mode module.
#pragma once

#include "quor-libjuice/addr.h"
#include "quor-libjuice/conn_agent.h"
#include "quor-libjuice/udp.h"

#include <cstddef>

namespace quor::juice {

// Registers the agent (creating the mode's registry and thread with the first agent) and opens its socket.
int conn_create(ConnAgent* agent, const UdpSocketConfig& config);
// Closes the agent's sockets and unregisters it; the last agent's departure ends the mode's thread. Must
// not run on that thread.
void conn_destroy(ConnAgent* agent);
void conn_lock(ConnAgent* agent);
void conn_unlock(ConnAgent* agent);
int conn_interrupt(ConnAgent* agent);
int conn_send(ConnAgent* agent, const AddrRecord& destination, const char* data, std::size_t size, int ds);
int conn_get_addrs(ConnAgent* agent, AddrRecord* records, std::size_t capacity);
void conn_tcp_connect(ConnAgent* agent, const AddrRecord& destination);

// Whether a registry (and so its thread) exists for the mode; for tests of the thread's lifetime.
bool conn_registry_exists(ConcurrencyMode mode);

} // namespace quor::juice
