// An agent for the connection-module tests: records what the poll thread hands it and lets the test wait
// for it with a deadline.
#pragma once

#include "quor-libjuice/conn_agent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quor::juice::test {

class FakeAgent : public ConnAgent {
public:
    int connRecv(const char* data, std::size_t size, const AddrRecord& source) override {
        const std::lock_guard lock(m_mutex);
        received.emplace_back(data, size);
        sources.push_back(source);
        ++m_batch;
        m_changed.notify_all();
        return failReceive ? -1 : 0;
    }

    int connUpdate(Timestamp& nextTimestamp) override {
        const std::lock_guard lock(m_mutex);
        if (m_batch > 0)
            batches.push_back(m_batch);
        m_batch = 0;
        ++updates;
        nextTimestamp = currentTimestamp() + updateIntervalMs;
        m_changed.notify_all();
        return 0;
    }

    void connFail() override {
        const std::lock_guard lock(m_mutex);
        ++failures;
        m_changed.notify_all();
    }

    int connTcpState(const AddrRecord& /*remote*/, TcpState state) override {
        const std::lock_guard lock(m_mutex);
        tcpStates.push_back(state);
        m_changed.notify_all();
        return 0;
    }

    // Waits up to ten seconds for the predicate, evaluated under the agent's own lock.
    template <typename Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return predicate(*this); });
    }

    template <typename Reader>
    auto read(Reader reader) {
        const std::lock_guard lock(m_mutex);
        return reader(*this);
    }

    // Set before the agent is registered.
    bool failReceive = false;
    Timestamp updateIntervalMs = 60000;

    // Guarded by m_mutex.
    std::vector<std::string> received;
    std::vector<AddrRecord> sources;
    std::vector<int> batches; // datagrams delivered between two updates
    int updates = 0;
    int failures = 0;
    std::vector<TcpState> tcpStates;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_batch = 0;
};

} // namespace quor::juice::test
