// Datagrams per second that the poll thread hands to one agent.
#include "quor-libjuice/conn.h"
#include "quor-libjuice/conn_poll.h"
#include "quor-libjuice/udp.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace quor::juice {
namespace {

// Counts each delivered datagram under its mutex and wakes the waiting benchmark loop; connUpdate
// asks for the next update 1000 ms later so updates don't compete with delivery.
class CountingAgent : public ConnAgent {
public:
    int connRecv(const char*, std::size_t, const AddrRecord&) override {
        const std::lock_guard lock(mutex);
        ++received;
        changed.notify_all();
        return 0;
    }
    int connUpdate(Timestamp& next) override {
        next = currentTimestamp() + 1000;
        return 0;
    }
    void connFail() override {}
    int connTcpState(const AddrRecord&, TcpState) override { return 0; }

    std::mutex mutex;
    std::condition_variable changed;
    long received = 0; // guarded by mutex
};

void BM_PollThreadDelivery(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    CountingAgent agent;
    if (conn_create(&agent, {"127.0.0.1", 0, 0}) != 0) {
        state.SkipWithError("no socket");
        return;
    }
    const int size = 32 * 1024 * 1024;
    // A large receive buffer lets a whole batch of 200-byte datagrams sit in the kernel while the
    // poll thread drains it, so a batch is not lost to overflow.
    setsockopt(conn_poll_udp_socket(&agent), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    const Socket sender = udp_create_socket({"127.0.0.1", 0, 0});
    AddrRecord target;
    addrFromNumeric("127.0.0.1", udp_get_port(conn_poll_udp_socket(&agent)), target);
    const char payload[200] = {};
    long expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            udp_sendto(sender, payload, sizeof(payload), &target);
        // The target is cumulative because the agent's counter is never reset between iterations.
        expected += batch;
        std::unique_lock lock(agent.mutex);
        if (!agent.changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return agent.received >= expected; })) {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    // Items per second are reported as datagrams, iterations times the batch size.
    state.SetItemsProcessed(state.iterations() * batch);
    close(sender);
    conn_destroy(&agent);
}
BENCHMARK(BM_PollThreadDelivery)->Arg(100)->Arg(1000)->UseRealTime();

} // namespace
} // namespace quor::juice

BENCHMARK_MAIN();
