// Cost of fanning one 15 Mbit/s 1080p60 stream (plus 50 Opus packets a second) out to 1, 4, 8 and 16
// children. One iteration relays one second of media, each frame released once every child has sent the
// previous one, as at a real frame rate where queues are empty when a frame arrives. Reported:
//   cpu_ms_per_child  process CPU time per child per second of media
//   lat_p50_us/p99_us ingest-to-sender-call latency over all frames and children
#include "transport/EncodedFrameRelay.h"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

constexpr int kVideoFps = 60;
constexpr int kAudioPps = 50;
constexpr int kVideoBytesPerFrame = 15'000'000 / 8 / kVideoFps; // 31 250
constexpr int kKeyFrameBytes = 200'000;
constexpr int kOpusBytes = 320; // 128 kbit/s in 20 ms packets

qint64 nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Counts sender calls and keeps each call's latency; the main thread sleeps until a frame reached all.
class Delivery {
public:
    void expect(int calls) {
        std::lock_guard lock(m_mutex);
        m_outstanding = calls;
    }

    void wait() {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_outstanding == 0; });
    }

    void delivered(qint64 ingestUs) {
        const qint64 latency = nowUs() - ingestUs;
        std::lock_guard lock(m_mutex);
        m_latenciesUs.push_back(latency);
        if (--m_outstanding == 0) {
            m_done.notify_one();
        }
    }

    std::vector<qint64> takeLatencies() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_latenciesUs, {});
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_outstanding = 0;
    std::vector<qint64> m_latenciesUs;
};

void BM_RelayFanOut(benchmark::State& state) {
    const int children = int(state.range(0));
    Delivery delivery;
    quor::EncodedFrameRelay relay;
    relay.setUpstreamConnectionId(QStringLiteral("up"));
    relay.setVideoSender([&delivery](quint64, const QString&, const quor::EncodedVideoFrame& frame) {
        delivery.delivered(frame.timestampUs);
        return true;
    });
    relay.setAudioSender([&delivery](quint64, const QString&, const quor::EncodedAudioFrame& frame) {
        delivery.delivered(frame.timestampUs);
        return true;
    });
    for (int i = 0; i < children; ++i) {
        relay.addChild(quint64(i + 1), QStringLiteral("c%1").arg(i + 1));
    }
    const QByteArray keyPayload(kKeyFrameBytes, char(0x65));
    const QByteArray deltaPayload(kVideoBytesPerFrame, char(0x41));
    const QByteArray opusPayload(kOpusBytes, char(0x11));

    quint32 frameId = 0;
    quint32 sequence = 0;
    double cpuMs = 0.0;
    std::vector<qint64> latencies;
    for (auto _ : state) {
        const double cpuStart = processCpuMs();
        // One second of media: 60 video frames and 50 audio packets, interleaved by media time.
        for (int tick = 0; tick < 300; ++tick) {
            const int ms = tick * 1000 / 300;
            if (tick % 5 == 0) {
                quor::EncodedVideoFrame video;
                video.keyFrame = frameId % 120 == 0;
                video.data = video.keyFrame ? keyPayload : deltaPayload;
                video.frameId = frameId++;
                delivery.expect(children);
                video.timestampUs = nowUs();
                relay.ingestVideoFrame(QStringLiteral("up"), video);
                delivery.wait();
            }
            if (tick % 6 == 0 && ms < 1000) {
                quor::EncodedAudioFrame audio;
                audio.data = opusPayload;
                audio.sequence = sequence++;
                delivery.expect(children);
                audio.timestampUs = nowUs();
                relay.ingestAudioFrame(QStringLiteral("up"), audio);
                delivery.wait();
            }
        }
        cpuMs += processCpuMs() - cpuStart;
        const auto batch = delivery.takeLatencies();
        latencies.insert(latencies.end(), batch.begin(), batch.end());
    }
    relay.stop();

    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&latencies](double p) {
        return latencies.empty() ? 0.0 : double(latencies[size_t(p * double(latencies.size() - 1))]);
    };
    state.counters["cpu_ms_per_child"] = cpuMs / double(state.iterations()) / children;
    state.counters["lat_p50_us"] = percentile(0.50);
    state.counters["lat_p99_us"] = percentile(0.99);
    state.SetBytesProcessed(int64_t(state.iterations()) * children * (15'000'000 / 8));
}

BENCHMARK(BM_RelayFanOut)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the relay's statistics timer needs an event dispatcher
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
