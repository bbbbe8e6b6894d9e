/*
 * Routes each connection call to the table row of the agent's ConcurrencyMode and manages that
 * mode's shared ConnRegistry. conn_create builds the registry with its first agent, places the
 * agent and runs the mode's init. conn_destroy undoes this and tears the registry down when the
 * last agent leaves. Locks are always taken mode mutex first, then registry mutex, and the
 * registry mutex is released before registryCleanup. The remaining calls check connRegistry or
 * connImpl first and return -1 or do nothing when it is absent.
 */
#include "quor-libjuice/conn.h"

#include "quor-libjuice/conn_poll.h"
#include "quor-libjuice/conn_registry.h"
#include "quor-libjuice/log.h"

#include <algorithm>
#include <mutex>

namespace quor::juice {
namespace {

// One row per concurrency mode: the module's entries and the mode's current registry.
struct ConnModeEntry {
    int (*registryInit)(ConnRegistry*, const UdpSocketConfig&);
    void (*registryCleanup)(ConnRegistry*);
    int (*init)(ConnAgent*, ConnRegistry*, const UdpSocketConfig&);
    void (*cleanup)(ConnAgent*);
    void (*lock)(ConnAgent*);
    void (*unlock)(ConnAgent*);
    int (*interrupt)(ConnAgent*);
    int (*send)(ConnAgent*, const AddrRecord&, const char*, std::size_t, int);
    int (*getAddrs)(ConnAgent*, AddrRecord*, std::size_t);
    void (*tcpConnect)(ConnAgent*, const AddrRecord&);
    // Guards registry: the creation of the first agent and the removal of the last one.
    std::mutex* mutex;
    // Null while the mode has no registered agent.
    ConnRegistry* registry;
};

std::mutex g_pollModeMutex;

// Indexed by the ConcurrencyMode value; Poll, which is 0, is the only row.
ConnModeEntry g_modeTable[] = {
    {conn_poll_registry_init, conn_poll_registry_cleanup, conn_poll_init, conn_poll_cleanup, conn_poll_lock,
     conn_poll_unlock, conn_poll_interrupt, conn_poll_send, conn_poll_get_addrs, conn_poll_tcp_connect,
     &g_pollModeMutex, nullptr},
};

ConnModeEntry& entryOf(ConcurrencyMode mode) {
    return g_modeTable[static_cast<int>(mode)];
}

ConnModeEntry& entryOf(const ConnAgent* agent) {
    return entryOf(agent->connMode);
}

void placeAgent(ConnRegistry* registry, ConnAgent* agent) {
    // Reuses a slot freed by removeAgent, so agents.size() can exceed agentsCount, which counts
    // only non-null slots.
    const auto slot = std::find(registry->agents.begin(), registry->agents.end(), nullptr);
    if (slot != registry->agents.end())
        *slot = agent;
    else
        registry->agents.push_back(agent);
    ++registry->agentsCount;
    agent->connRegistry = registry;
}

void removeAgent(ConnRegistry* registry, ConnAgent* agent) {
    const auto slot = std::find(registry->agents.begin(), registry->agents.end(), agent);
    // An agent not in the registry changes nothing, including the count.
    if (slot == registry->agents.end())
        return;
    *slot = nullptr;
    --registry->agentsCount;
    agent->connRegistry = nullptr;
}

} // namespace

int conn_create(ConnAgent* agent, const UdpSocketConfig& config) {
    ConnModeEntry& entry = entryOf(agent);
    // Held for the whole call, so two first agents cannot each build a registry.
    const std::lock_guard modeLock(*entry.mutex);
    ConnRegistry* registry = entry.registry;
    bool created = false;
    if (!registry) {
        registry = new ConnRegistry;
        created = true;
    }
    // The registry mutex is taken before registryInit starts the thread. The thread locks it on
    // its first pass, so it cannot see an empty registry and exit before this agent is placed.
    std::unique_lock registryLock(registry->mutex);
    if (created) {
        JLOG_DEBUG("Creating connections registry");
        if (entry.registryInit(registry, config) != 0) {
            // Released before delete because the mutex lives inside the registry.
            registryLock.unlock();
            delete registry;
            return -1;
        }
        entry.registry = registry;
    }
    placeAgent(registry, agent);
    // init runs with the agent already placed and the registry mutex held.
    if (entry.init(agent, registry, config) != 0) {
        removeAgent(registry, agent);
        if (registry->agentsCount == 0) {
            // The thread sees an empty registry at its next pass and ends.
            entry.registry = nullptr;
            // registryCleanup joins the thread, which needs this mutex to reach its exit check.
            registryLock.unlock();
            entry.registryCleanup(registry);
            delete registry;
        }
        return -1;
    }
    return 0;
}

void conn_destroy(ConnAgent* agent) {
    ConnModeEntry& entry = entryOf(agent);
    const std::lock_guard modeLock(*entry.mutex);
    ConnRegistry* registry = agent->connRegistry;
    // An agent that was never registered, or was already destroyed, returns here.
    if (!registry)
        return;
    std::unique_lock registryLock(registry->mutex);
    // With the registry mutex held, the thread is not inside a pass over this agent while its
    // sockets close.
    entry.cleanup(agent);
    removeAgent(registry, agent);
    // Other agents remain, so the registry and its thread stay.
    if (registry->agentsCount > 0)
        return;
    entry.registry = nullptr;
    // The thread needs the registry mutex to notice that it is alone; never join while holding it.
    registryLock.unlock();
    JLOG_DEBUG("Destroying connections registry");
    entry.registryCleanup(registry);
    delete registry;
}

void conn_lock(ConnAgent* agent) {
    if (agent->connRegistry)
        entryOf(agent).lock(agent);
}

void conn_unlock(ConnAgent* agent) {
    if (agent->connRegistry)
        entryOf(agent).unlock(agent);
}

int conn_interrupt(ConnAgent* agent) {
    return agent->connRegistry ? entryOf(agent).interrupt(agent) : -1;
}

int conn_send(ConnAgent* agent, const AddrRecord& destination, const char* data, std::size_t size, int ds) {
    // Sends and address queries need the module's per-agent state, so they test connImpl rather
    // than connRegistry.
    return agent->connImpl ? entryOf(agent).send(agent, destination, data, size, ds) : -1;
}

int conn_get_addrs(ConnAgent* agent, AddrRecord* records, std::size_t capacity) {
    return agent->connImpl ? entryOf(agent).getAddrs(agent, records, capacity) : -1;
}

void conn_tcp_connect(ConnAgent* agent, const AddrRecord& destination) {
    if (agent->connImpl)
        entryOf(agent).tcpConnect(agent, destination);
}

bool conn_registry_exists(ConcurrencyMode mode) {
    ConnModeEntry& entry = entryOf(mode);
    const std::lock_guard modeLock(*entry.mutex);
    return entry.registry != nullptr;
}

} // namespace quor::juice
