/*
 * Turns a host and port into UDP socket addresses with getaddrinfo, either inline through
 * resolveNow or on one thread per resolve call. Each thread sets its flag after its callback
 * returns; resolve joins flagged threads before it starts another, and joinAll or the destructor
 * joins the rest.
 */
#include "ice/resolver.h"

#include <netdb.h>

namespace quor::ice {

Resolver::~Resolver() {
    joinAll();
}

std::vector<juice::AddrRecord> Resolver::resolveNow(const std::string& host, uint16_t port,
                                                    bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The port is always passed as digits, so AI_NUMERICSERV applies; numericOnly adds
    // AI_NUMERICHOST, so a name fails instead of starting a lookup.
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    std::vector<juice::AddrRecord> addresses;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0)
        return addresses;
    for (const addrinfo* ai = result; ai; ai = ai->ai_next)
        addresses.push_back(juice::addrFromSockaddr(ai->ai_addr, ai->ai_addrlen));
    freeaddrinfo(result);
    return addresses;
}

void Resolver::resolve(const std::string& host, uint16_t port, Done done) {
    const std::lock_guard lock(m_mutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = m_jobs.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([host, port, done = std::move(done), finished] {
        done(resolveNow(host, port, false));
        finished->store(true);
    });
    m_jobs.push_back({std::move(thread), std::move(finished)});
}

void Resolver::joinAll() {
    std::vector<Job> jobs;
    {
        const std::lock_guard lock(m_mutex);
        // Joins outside the lock, so a callback that calls resolve meanwhile is not blocked; jobs
        // it adds stay in m_jobs for a later call.
        jobs.swap(m_jobs);
    }
    for (Job& job : jobs) {
        if (job.thread.joinable())
            job.thread.join();
    }
}

} // namespace quor::ice
