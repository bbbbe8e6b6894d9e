// An ICE agent with its callbacks recorded, so tests can wait for states, candidates and data with a
// deadline, and a helper that signals two agents to each other.
#pragma once

#include "ice/agent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor::ice::test {

class AgentHarness {
public:
    struct Events {
        std::vector<IceState> states;
        std::vector<Candidate> candidates;
        bool gatheringDone = false;
        std::vector<std::string> received;
    };

    // forward: where each local candidate goes as it is found (trickle); may be empty.
    explicit AgentHarness(IceConfig config, std::function<void(const Candidate&)> forward = {})
        : m_forward(std::move(forward)) {
        config.callbacks.onStateChanged = [this](IceState s) {
            record([&](Events& e) { e.states.push_back(s); });
        };
        config.callbacks.onCandidate = [this](const Candidate& c) {
            record([&](Events& e) { e.candidates.push_back(c); });
            std::function<void(const Candidate&)> forward;
            {
                const std::lock_guard lock(m_mutex);
                forward = m_forward;
            }
            if (forward)
                forward(c);
        };
        config.callbacks.onGatheringDone = [this] { record([](Events& e) { e.gatheringDone = true; }); };
        config.callbacks.onRecv = [this](const uint8_t* data, std::size_t size) {
            record([&](Events& e) { e.received.emplace_back(reinterpret_cast<const char*>(data), size); });
        };
        std::string error;
        agent = IceAgent::create(std::move(config), &error);
    }

    // The agent goes first: its callbacks write into the members below.
    ~AgentHarness() { agent.reset(); }
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    void setForward(std::function<void(const Candidate&)> forward) {
        const std::lock_guard lock(m_mutex);
        m_forward = std::move(forward);
    }

    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return predicate(m_events); });
    }

    bool waitState(IceState state, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return waitFor([state](const Events& e) { return !e.states.empty() && e.states.back() == state; },
                       timeout);
    }

    // The state was entered at some point, whatever came after.
    bool waitReached(IceState state, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return waitFor(
            [state](const Events& e) {
                return std::find(e.states.begin(), e.states.end(), state) != e.states.end();
            },
            timeout);
    }

    bool everIn(IceState state) {
        const std::lock_guard lock(m_mutex);
        return std::find(m_events.states.begin(), m_events.states.end(), state) != m_events.states.end();
    }

    template <typename Reader>
    auto read(Reader reader) {
        const std::lock_guard lock(m_mutex);
        return reader(m_events);
    }

    std::unique_ptr<IceAgent> agent;

private:
    template <typename Change>
    void record(Change change) {
        const std::lock_guard lock(m_mutex);
        change(m_events);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Events m_events;
    std::function<void(const Candidate&)> m_forward;
};

// Gives each agent the other's credentials and trickles candidates both ways.
inline void signalBothWays(AgentHarness& a, AgentHarness& b) {
    a.setForward([&b](const Candidate& c) { b.agent->addRemoteCandidate(c.toSdp()); });
    b.setForward([&a](const Candidate& c) { a.agent->addRemoteCandidate(c.toSdp()); });
    a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
    b.agent->setRemoteCredentials(a.agent->localUfrag(), a.agent->localPassword());
}

inline IceConfig loopbackConfig(IceRole role) {
    IceConfig config;
    config.role = role;
    config.timers.nominationDelayMs = 100;
    return config;
}

} // namespace quor::ice::test
