// Time from two new agents to a nominated pair on both, over loopback, with the default timers.
#include "agent_harness.h"

#include <benchmark/benchmark.h>

namespace quor::ice {
namespace {

void BM_LoopbackConnectivityEstablishment(benchmark::State& state) {
    // Each iteration builds fresh agents. The clock starts after construction, so only signalling,
    // gathering and checks are timed.
    for (auto _ : state) {
        IceConfig controlling;
        controlling.role = IceRole::Controlling;
        IceConfig controlled;
        controlled.role = IceRole::Controlled;
        test::AgentHarness a(controlling);
        test::AgentHarness b(controlled);
        const auto start = std::chrono::steady_clock::now();
        test::signalBothWays(a, b);
        a.agent->gather();
        b.agent->gather();
        if (!a.waitReached(IceState::Completed) || !b.waitReached(IceState::Completed)) {
            // A single failed connection ends the whole run, because the break leaves the loop.
            state.SkipWithError("no connection");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        a.setForward({});
        b.setForward({});
    }
}
// UseManualTime reports the SetIterationTime values instead of the loop's wall time, in
// milliseconds.
BENCHMARK(BM_LoopbackConnectivityEstablishment)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quor::ice

BENCHMARK_MAIN();
