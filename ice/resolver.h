// Resolves host names off the caller's thread: one short-lived thread per request. Finished threads are
// joined when the next request starts; the rest when the resolver is destroyed.
#pragma once

#include "quor-libjuice/addr.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::ice {

class Resolver {
public:
    using Done = std::function<void(std::vector<juice::AddrRecord> addresses)>;

    Resolver() = default;
    ~Resolver(); // joins every request thread; their callbacks must not wait for the destroying thread
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Calls done on the resolver's thread with every UDP address of the host (empty on failure).
    void resolve(const std::string& host, uint16_t port, Done done);
    // Joins every request thread; called before the callbacks' target goes away.
    void joinAll();

    // Numeric hosts need no thread.
    static std::vector<juice::AddrRecord> resolveNow(const std::string& host, uint16_t port,
                                                     bool numericOnly);

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_mutex; // guards m_jobs
    std::vector<Job> m_jobs;
};

} // namespace quor::ice
