/*
 * Runs one poll thread per registry that serves every registered agent. On each pass, prepare
 * rebuilds the pollfd array under the registry mutex: slot 0 holds the interrupt socket, then each
 * agent's UDP socket and, when present, its ICE-TCP socket. The thread then polls without any lock
 * until the earliest agent deadline or 250 ms, and processEvents walks the agents in the same
 * order to receive datagrams, advance ICE-TCP connects and flushes, and run connUpdate. Other
 * threads wake it with an empty datagram to the interrupt socket. The thread exits once prepare
 * finds no registered agent, and conn_poll_registry_cleanup joins it.
 */
#include "quor-libjuice/conn_poll.h"

#include "quor-libjuice/log.h"
#include "quor-libjuice/tcp_framing.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quor::juice {
namespace {

// The longest the thread sleeps, so agent timers run even when no datagram arrives.
constexpr Timestamp kMaxPollTimeoutMs = 250;
// Datagrams taken from one socket per pass, so one busy agent cannot starve the others.
constexpr int kFairnessLimit = 1000;
// Each datagram is read into a stack buffer of this size.
constexpr std::size_t kReceiveBufferSize = 4096;

// An agent is New until a prepare sees it and Ready once it is polled. It becomes Finished after a
// failure, and isPolled then skips it.
enum class ConnState { New = 0, Ready = 1, Finished = 2 };

struct RegistryImpl {
    std::thread thread;
    Socket interruptSocket = kInvalidSocket;
    std::vector<pollfd> pfds; // touched only by the thread
};

struct ConnPollState {
    ConnRegistry* registry = nullptr;
    ConnState state = ConnState::New;
    Socket udpSocket = kInvalidSocket;
    Socket tcpSocket = kInvalidSocket;
    TcpFrameSendBuffer tcpSendBuffer;
    TcpFrameReceiveBuffer tcpReceiveBuffer;
    AddrRecord tcpRemote;
    TcpState tcpState = TcpState::None;
    // Serialises sends on this connection. The ICE-TCP socket and its send buffer are shared by senders
    // and the poll thread: they change only with this mutex held (and, for the socket, the registry mutex
    // too), and the poll thread reads the buffer only with it held.
    std::mutex sendMutex;
    int sendDs = 0; // -1 once setting the field failed: never tried again
    // Starts at 0, so a new agent's deadline has already passed and its first update runs at once.
    Timestamp nextTimestamp = 0;
};

ConnPollState* stateOf(ConnAgent* agent) {
    return static_cast<ConnPollState*>(agent->connImpl);
}

RegistryImpl* implOf(ConnRegistry* registry) {
    return static_cast<RegistryImpl*>(registry->impl);
}

bool isPolled(const ConnAgent* agent) {
    // Null slots left by removeAgent and agents without module state are not polled.
    const auto* state = static_cast<const ConnPollState*>(agent ? agent->connImpl : nullptr);
    return state && state->state != ConnState::Finished;
}

void closeTcpSocket(ConnPollState* state) {
    if (state->tcpSocket != kInvalidSocket)
        close(state->tcpSocket);
    // Marking the socket invalid makes later checks see no socket and stops a second close.
    state->tcpSocket = kInvalidSocket;
}

void tcpSetFailed(ConnAgent* agent) {
    ConnPollState* state = stateOf(agent);
    {
        // The socket and send buffer change only under sendMutex, as ConnPollState requires.
        const std::lock_guard lock(state->sendMutex);
        closeTcpSocket(state);
        tcpClearSendBuffer(state->tcpSendBuffer);
    }
    tcpClearReceiveBuffer(state->tcpReceiveBuffer);
    // The failure is reported to the agent only once, though the socket is closed every time.
    if (state->tcpState == TcpState::Failed)
        return;
    JLOG_DEBUG("TCP state changed to failed");
    state->tcpState = TcpState::Failed;
    if (agent->connTcpState(state->tcpRemote, TcpState::Failed) != 0)
        state->tcpState = TcpState::None;
}

struct PrepareResult {
    // Stays -1 if the pollfd array cannot be allocated, which ends the thread.
    int agentSockets = -1; // -1: failure
    bool anyAgent = false;
    Timestamp deadline = 0;
};

PrepareResult prepare(ConnRegistry* registry, std::vector<pollfd>& pfds) {
    PrepareResult result;
    result.deadline = currentTimestamp() + kMaxPollTimeoutMs;
    const std::lock_guard lock(registry->mutex);
    // Slot 0 is the interrupt socket. For example, two agents, one with an ICE-TCP socket, need 1
    // + 1 + 2 = 4 slots.
    std::size_t count = 1;
    for (ConnAgent* agent : registry->agents) {
        if (isPolled(agent))
            count += stateOf(agent)->tcpSocket != kInvalidSocket ? 2 : 1;
    }
    try {
        // Resized only when the socket count changes, so a steady set of agents reuses the array.
        if (pfds.size() != count)
            pfds.resize(count);
    } catch (const std::bad_alloc&) {
        JLOG_FATAL("Memory allocation for poll file descriptors failed");
        return result;
    }
    pfds[0] = {implOf(registry)->interruptSocket, POLLIN, 0};
    std::size_t index = 1;
    for (ConnAgent* agent : registry->agents) {
        if (!isPolled(agent))
            continue;
        ConnPollState* state = stateOf(agent);
        if (state->state == ConnState::New)
            state->state = ConnState::Ready;
        // The poll deadline is the earliest agent timer, capped at 250 ms from now.
        result.deadline = std::min(result.deadline, state->nextTimestamp);
        pfds[index++] = {state->udpSocket, POLLIN, 0};
        if (state->tcpSocket != kInvalidSocket) {
            // While connecting, only writability is watched, because it signals the end of the
            // non-blocking connect.
            short events = POLLOUT;
            if (state->tcpState != TcpState::Connecting) {
                const std::lock_guard sendLock(state->sendMutex);
                // POLLOUT is asked only while a datagram is pending; otherwise an always-writable
                // socket would wake poll continuously.
                events = static_cast<short>(POLLIN | (state->tcpSendBuffer.pending ? POLLOUT : 0));
            }
            pfds[index++] = {state->tcpSocket, events, 0};
        }
    }
    // Excludes the interrupt slot; it is used for the log and the failure check.
    result.agentSockets = static_cast<int>(count) - 1;
    // Agents stay serviced while any is registered, even when none has a socket to poll right now, so
    // that an agent added later is not left without a thread.
    result.anyAgent = registry->agentsCount > 0;
    return result;
}

void update(ConnAgent* agent, ConnPollState* state) {
    // connUpdate writes the agent's next deadline; a failure takes the agent out of polling.
    if (agent->connUpdate(state->nextTimestamp) != 0) {
        JLOG_WARN("Agent update failed");
        state->state = ConnState::Finished;
    }
}

void processUdp(ConnAgent* agent, const pollfd& pfd) {
    ConnPollState* state = stateOf(agent);
    // An invalid descriptor is skipped without running timers; the array is rebuilt on the next
    // pass.
    if (pfd.revents & POLLNVAL) {
        JLOG_WARN("Invalid socket");
        return;
    }
    // The agent is failed and marked Finished. Without POLLIN the timer update below is then
    // skipped.
    if (pfd.revents & POLLERR) {
        JLOG_WARN("UDP socket error");
        agent->connFail();
        state->state = ConnState::Finished;
    }
    if (!(pfd.revents & POLLIN)) {
        // Timers run here only once the deadline has passed.
        if (state->state != ConnState::Finished && state->nextTimestamp <= currentTimestamp())
            update(agent, state);
        return;
    }

    char buffer[kReceiveBufferSize];
    AddrRecord source;
    int received = 0;
    int count = 0;
    while (count < kFairnessLimit) {
        JLOG_VERBOSE("Receiving datagram");
        // A return of 0 is read again and never passed to the agent.
        do {
            received = udp_recvfrom(pfd.fd, buffer, sizeof(buffer), &source);
        } while (received == 0);
        if (received < 0) {
            if (received != -EAGAIN && received != -EWOULDBLOCK)
                JLOG_ERROR("recvfrom failed, errno=%d", -received);
            break;
        }
        // Sources reach the agent as plain IPv4 whenever they are IPv4-mapped.
        addrUnmapV4Mapped(source);
        if (agent->connRecv(buffer, static_cast<std::size_t>(received), source) != 0) {
            JLOG_WARN("Agent receive failed");
            state->state = ConnState::Finished;
            break;
        }
        ++count;
    }
    if (state->state == ConnState::Finished)
        return;
    // The loop ended for one of three reasons: the fairness limit, with more left for the next
    // pass; an empty queue; or a real receive error, which fails the agent.
    if (count == kFairnessLimit) {
        JLOG_VERBOSE("Fairness limit reached, will continue on next poll");
    } else if (received == -EAGAIN || received == -EWOULDBLOCK) {
        JLOG_VERBOSE("No more datagrams to receive");
    } else {
        agent->connFail();
        state->state = ConnState::Finished;
        return;
    }
    // After a batch of datagrams the agent updates at once, whatever its deadline.
    update(agent, state);
}

void tcpWritable(ConnAgent* agent, ConnPollState* state) {
    // While connecting, writability means the connect has finished, and SO_ERROR tells whether it
    // succeeded.
    if (state->tcpState == TcpState::Connecting) {
        int error = 0;
        socklen_t len = sizeof(error);
        if (getsockopt(state->tcpSocket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
            JLOG_DEBUG("Failed to get socket error code");
            tcpSetFailed(agent);
            return;
        }
        if (error != 0) {
            JLOG_DEBUG("TCP connection failed, errno=%d", error);
            tcpSetFailed(agent);
            return;
        }
        JLOG_DEBUG("TCP state changed to connected");
        state->tcpState = TcpState::Connected;
        // The agent may refuse the connection; the socket is then closed under sendMutex.
        if (agent->connTcpState(state->tcpRemote, TcpState::Connected) != 0) {
            const std::lock_guard lock(state->sendMutex);
            closeTcpSocket(state);
            state->tcpState = TcpState::None;
        }
        return;
    }
    const std::lock_guard lock(state->sendMutex);
    // A return of 0 from iceTcpFlush is logged as the pending datagram fully sent.
    if (state->tcpSendBuffer.pending && iceTcpFlush(state->tcpSocket, state->tcpSendBuffer) == 0)
        JLOG_DEBUG("Finished sending ICE-TCP datagram");
}

void processTcp(ConnAgent* agent, const pollfd& pfd) {
    ConnPollState* state = stateOf(agent);
    if (pfd.revents & POLLNVAL) {
        JLOG_WARN("Invalid socket");
        return;
    }
    // A hang-up that still has readable data is read first, and the close is then found by
    // iceTcpRecv.
    if ((pfd.revents & POLLERR) || ((pfd.revents & POLLHUP) && !(pfd.revents & POLLIN))) {
        JLOG_DEBUG("TCP connection failed");
        tcpSetFailed(agent);
        return;
    }
    if (pfd.revents & POLLOUT) {
        tcpWritable(agent, state);
        // tcpWritable may have closed the socket, through failure or the agent's refusal.
        if (state->tcpSocket == kInvalidSocket)
            return;
    }
    if (!(pfd.revents & POLLIN)) {
        if (state->nextTimestamp <= currentTimestamp())
            update(agent, state);
        return;
    }
    char buffer[kReceiveBufferSize];
    int received = 0;
    int count = 0;
    while (count < kFairnessLimit) {
        // iceTcpRecv extracts one framed datagram from the stream using the receive buffer; a
        // negative value ends the loop.
        received = iceTcpRecv(state->tcpSocket, state->tcpReceiveBuffer, buffer, sizeof(buffer));
        if (received < 0)
            break;
        // ICE-TCP datagrams are attributed to tcpRemote, whose type is Stream.
        if (agent->connRecv(buffer, static_cast<std::size_t>(received), state->tcpRemote) != 0) {
            JLOG_WARN("Agent receive failed");
            state->state = ConnState::Finished;
            return;
        }
        ++count;
    }
    if (count == kFairnessLimit) {
        JLOG_VERBOSE("Fairness limit reached, will continue on next poll");
    } else if (received == -EAGAIN) {
        JLOG_VERBOSE("No more ICE-TCP datagrams to receive");
    } else if (received == kTcpClosed) {
        JLOG_DEBUG("TCP connection closed");
        tcpSetFailed(agent);
        return;
    } else {
        JLOG_DEBUG("TCP connection failed");
        tcpSetFailed(agent);
        return;
    }
    update(agent, state);
}

void processEvents(ConnRegistry* registry, const std::vector<pollfd>& pfds) {
    // Held for the whole walk, so agents cannot be added or removed mid-pass and every agent entry
    // runs with it held.
    const std::lock_guard lock(registry->mutex);
    std::size_t index = 1;
    for (ConnAgent* agent : registry->agents) {
        if (!isPolled(agent))
            continue;
        ConnPollState* state = stateOf(agent);
        // The walk follows prepare's order. If a slot no longer matches, for example because a new
        // agent took a freed slot earlier in the vector, the rest of the agents wait for the next
        // pass.
        if (index >= pfds.size() || pfds[index].fd != state->udpSocket)
            break;
        processUdp(agent, pfds[index]);
        if (state->tcpSocket != kInvalidSocket) {
            if (index + 1 >= pfds.size() || pfds[index + 1].fd != state->tcpSocket)
                break;
            processTcp(agent, pfds[index + 1]);
            // Skips the ICE-TCP slot that follows this agent's UDP slot.
            ++index;
        }
        ++index;
    }
}

void drainInterruptSocket(Socket sock) {
    char dummy;
    AddrRecord source;
    // Reads until the queue is empty, so a burst of interrupts costs only one pass.
    while (udp_recvfrom(sock, &dummy, 1, &source) >= 0) {
    }
}

void run(ConnRegistry* registry) {
    RegistryImpl* impl = implOf(registry);
    std::vector<pollfd>& pfds = impl->pfds;
    for (;;) {
        const PrepareResult prepared = prepare(registry, pfds);
        // The thread ends when the pollfd array could not be built or no agent is registered.
        if (prepared.agentSockets < 0 || !prepared.anyAgent)
            break;
        // Example: a deadline 40 ms away gives a 40 ms timeout, and a passed deadline gives 0.
        const int timeout = static_cast<int>(std::max<Timestamp>(0, prepared.deadline - currentTimestamp()));
        JLOG_VERBOSE("Entering poll on %d sockets for %d ms", prepared.agentSockets, timeout);
        // poll runs without the registry mutex, so other threads can lock, send and interrupt
        // meanwhile.
        const int ret = poll(pfds.data(), pfds.size(), timeout);
        JLOG_VERBOSE("Leaving poll");
        if (ret < 0) {
            const int error = errno;
            // A socket closed between prepare and poll gives ENOTSOCK or EBADF; the next pass
            // rebuilds the array.
            if (error == ENOTSOCK || error == EBADF)
                continue;
            if (error == EINTR || error == EAGAIN) {
                JLOG_VERBOSE("poll interrupted");
                continue;
            }
            JLOG_FATAL("poll failed, errno=%d", error);
            break;
        }
        if (pfds[0].revents & POLLIN)
            drainInterruptSocket(pfds[0].fd);
        processEvents(registry, pfds);
    }
    JLOG_DEBUG("Leaving connections thread");
    // Swapping with an empty vector frees the array's memory, not just its contents.
    std::vector<pollfd>().swap(pfds);
}

void threadEntry(ConnRegistry* registry) {
    pthread_setname_np(pthread_self(), "juice poll");
    run(registry);
}

int sendUdp(ConnPollState* state, const AddrRecord& destination, const char* data, std::size_t size, int ds) {
    // The field is changed only when ds differs from the last value set. Example: sendDs 0 and ds
    // 0x2E set it once, and later sends with 0x2E skip the call; a failure stores -1 and stops all
    // further attempts.
    if (state->sendDs >= 0 && state->sendDs != ds) {
        JLOG_VERBOSE("Setting Differentiated Services field to 0x%X", static_cast<unsigned int>(ds));
        state->sendDs = udp_set_diffserv(state->udpSocket, ds) == 0 ? ds : -1;
    }
    const int result = udp_sendto(state->udpSocket, data, size, &destination);
    // A non-negative result is passed back unchanged; errors are logged and returned as negative
    // errno values.
    if (result >= 0)
        return result;
    if (result == -EAGAIN || result == -EWOULDBLOCK)
        JLOG_INFO("Send failed, buffer is full");
    else if (result == -EMSGSIZE)
        JLOG_WARN("Send failed, datagram is too large");
    else
        JLOG_WARN("Send failed, errno=%d", -result);
    return result;
}

} // namespace

int conn_poll_registry_init(ConnRegistry* registry, const UdpSocketConfig& /*config*/) {
    auto* impl = new (std::nothrow) RegistryImpl;
    if (!impl) {
        JLOG_FATAL("Memory allocation failed for connections registry impl");
        return -1;
    }
    UdpSocketConfig wakeConfig;
    // The wake socket is bound to localhost and only ever receives the empty datagrams sent by
    // conn_poll_interrupt.
    wakeConfig.bindAddress = "localhost";
    impl->interruptSocket = udp_create_socket(wakeConfig);
    if (impl->interruptSocket == kInvalidSocket) {
        JLOG_FATAL("Dummy socket creation failed");
        delete impl;
        return -1;
    }
    // Set before the thread starts, because run reads registry->impl at once.
    registry->impl = impl;
    JLOG_DEBUG("Starting connections thread");
    try {
        impl->thread = std::thread(threadEntry, registry);
    } catch (const std::system_error& error) {
        JLOG_FATAL("Thread creation failed, error=%d", error.code().value());
        // On failure the registry is left with no impl, and the caller deletes it.
        close(impl->interruptSocket);
        registry->impl = nullptr;
        delete impl;
        return -1;
    }
    return 0;
}

void conn_poll_registry_cleanup(ConnRegistry* registry) {
    RegistryImpl* impl = implOf(registry);
    if (!impl)
        return;
    JLOG_VERBOSE("Waiting for connections thread");
    // Joined before the interrupt socket closes, because the thread polls that socket until it
    // exits.
    if (impl->thread.joinable())
        impl->thread.join();
    close(impl->interruptSocket);
    registry->impl = nullptr;
    delete impl;
}

int conn_poll_init(ConnAgent* agent, ConnRegistry* registry, const UdpSocketConfig& config) {
    auto* state = new (std::nothrow) ConnPollState;
    if (!state) {
        JLOG_FATAL("Memory allocation failed for connection impl");
        return -1;
    }
    // connImpl is set only after the socket exists, so a failed init leaves the agent without
    // state and conn_send returns -1.
    state->udpSocket = udp_create_socket(config);
    if (state->udpSocket == kInvalidSocket) {
        JLOG_ERROR("UDP socket creation failed");
        delete state;
        return -1;
    }
    state->registry = registry;
    agent->connImpl = state;
    return 0;
}

void conn_poll_cleanup(ConnAgent* agent) {
    ConnPollState* state = stateOf(agent);
    if (!state)
        return;
    // Wakes the thread so its next pass rebuilds the array without these sockets.
    conn_poll_interrupt(agent);
    close(state->udpSocket);
    closeTcpSocket(state);
    // Cleared before delete, so isPolled and stateOf no longer reach the freed state.
    agent->connImpl = nullptr;
    delete state;
}

void conn_poll_lock(ConnAgent* agent) {
    // This is the same mutex the thread holds while calling agent entries, so a locked caller
    // never runs alongside them.
    agent->connRegistry->mutex.lock();
}

void conn_poll_unlock(ConnAgent* agent) {
    agent->connRegistry->mutex.unlock();
}

int conn_poll_interrupt(ConnAgent* agent) {
    ConnRegistry* registry = agent->connRegistry;
    Socket wake = kInvalidSocket;
    {
        const std::lock_guard lock(registry->mutex);
        // Bringing the deadline to now makes the next pass run this agent's update.
        if (ConnPollState* state = stateOf(agent))
            state->nextTimestamp = currentTimestamp();
        wake = implOf(registry)->interruptSocket;
    }
    JLOG_VERBOSE("Interrupting connections thread");
    // Sent after the registry mutex is released: an empty datagram to the wake socket's own
    // address.
    if (udp_sendto_self(wake, "", 0) < 0) {
        // A full queue already holds a pending wake, so that case returns -1 without a warning.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            JLOG_WARN("Failed to interrupt poll by triggering socket, errno=%d", errno);
        return -1;
    }
    return 0;
}

int conn_poll_send(ConnAgent* agent, const AddrRecord& destination, const char* data, std::size_t size,
                   int ds) {
    ConnPollState* state = stateOf(agent);
    const std::lock_guard lock(state->sendMutex);
    JLOG_VERBOSE("Sending datagram, size=%d", static_cast<int>(size));
    if (destination.type == SocketType::Stream) {
        // Only one ICE-TCP datagram can be pending at a time; a second send gets -EAGAIN until the
        // flush completes.
        if (state->tcpSendBuffer.pending) {
            JLOG_INFO("Send failed, buffer is full");
            return -EAGAIN;
        }
        if (state->tcpSocket == kInvalidSocket)
            return -ENOTCONN;
        const int result = iceTcpSend(state->tcpSocket, state->tcpSendBuffer, data, size);
        // A partly written datagram is kept and finished by the next writable event: it is not lost.
        return result == -EAGAIN ? static_cast<int>(size) : result;
    }
    return sendUdp(state, destination, data, size, ds);
}

void conn_poll_tcp_connect(ConnAgent* agent, const AddrRecord& destination) {
    // The registry mutex is taken before sendMutex, the same order the poll thread uses when it
    // holds the registry mutex and calls tcpWritable.
    const std::lock_guard registryLock(agent->connRegistry->mutex);
    ConnPollState* state = stateOf(agent);
    const std::lock_guard sendLock(state->sendMutex);
    // An existing ICE-TCP socket blocks a second connection attempt.
    if (state->tcpSocket != kInvalidSocket)
        return;
    if (logEnabled(LogLevel::Debug))
        JLOG_DEBUG("Attempting ICE-TCP connection to %s", addrToString(destination).c_str());
    state->tcpSocket = tcpConnectNonBlocking(destination);
    state->tcpRemote = destination;
    // Marked Stream so received datagrams and conn_send route through the ICE-TCP socket.
    state->tcpRemote.type = SocketType::Stream;
    if (state->tcpSocket == kInvalidSocket) {
        // Without a socket nothing would ever be polled: report the failure instead of waiting forever.
        JLOG_DEBUG("TCP connection failed, errno=%d", errno);
        state->tcpState = TcpState::Failed;
        if (agent->connTcpState(state->tcpRemote, TcpState::Failed) != 0)
            state->tcpState = TcpState::None;
        return;
    }
    // Connecting is reported only on a change into that state.
    if (state->tcpState == TcpState::Connecting)
        return;
    JLOG_DEBUG("TCP state changed to connecting");
    state->tcpState = TcpState::Connecting;
    if (agent->connTcpState(state->tcpRemote, TcpState::Connecting) != 0) {
        closeTcpSocket(state);
        state->tcpState = TcpState::None;
    }
}

int conn_poll_get_addrs(ConnAgent* agent, AddrRecord* records, std::size_t capacity) {
    // Relies on connImpl being set; conn_get_addrs checks it before calling.
    return udp_get_addrs(stateOf(agent)->udpSocket, records, capacity);
}

Socket conn_poll_udp_socket(ConnAgent* agent) {
    ConnPollState* state = stateOf(agent);
    // Gives the invalid socket when the agent has no module state.
    return state ? state->udpSocket : kInvalidSocket;
}

} // namespace quor::juice
