// What the connection modules see of an ICE agent: the entries they call with received datagrams, timer
// updates, failures and ICE-TCP state changes, and the slots where they keep their per-agent state.
#pragma once

#include "quor-libjuice/addr.h"
#include "quor-libjuice/timestamp.h"

#include <cstddef>

namespace quor::juice {

struct ConnRegistry;

// The values the agent uses for the state of its ICE-TCP connection.
enum class TcpState { None = 0, Connecting = 1, Connected = 2, Failed = 3 };

enum class ConcurrencyMode { Poll = 0 };

class ConnAgent {
public:
    virtual ~ConnAgent() = default;

    // Each entry runs on the poll thread with the registry mutex held. Non-zero means failure.
    virtual int connRecv(const char* data, std::size_t size, const AddrRecord& source) = 0;
    // Runs the agent's timers and writes when the agent next wants to run.
    virtual int connUpdate(Timestamp& nextTimestamp) = 0;
    // The agent's connection failed for good.
    virtual void connFail() = 0;
    // Non-zero asks the module to close the ICE-TCP socket.
    virtual int connTcpState(const AddrRecord& remote, TcpState state) = 0;

    ConcurrencyMode connMode = ConcurrencyMode::Poll;
    ConnRegistry* connRegistry = nullptr; // set while the agent is registered
    void* connImpl = nullptr;             // the connection module's state of this agent
};

} // namespace quor::juice
