// One registry per concurrency mode: every agent of that mode, the mutex that serialises the agents with
// the mode's thread, and the mode's own registry state.
#pragma once

#include <mutex>
#include <vector>

namespace quor::juice {

class ConnAgent;

struct ConnRegistry {
    // Recursive: the agent's operations hold it and call back into the connection module, which takes it
    // again. Guards agents, agentsCount, every agent's state and the mode's per-agent state.
    std::recursive_mutex mutex;
    std::vector<ConnAgent*> agents; // slots; nullptr is an empty slot
    int agentsCount = 0;
    void* impl = nullptr; // the mode's registry part
};

} // namespace quor::juice
