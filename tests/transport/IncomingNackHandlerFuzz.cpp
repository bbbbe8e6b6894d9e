// Feeds arbitrary received batches to the NACK handler: RTP-like packets with any header bytes, RTCP,
// short and foreign messages, with the clock and the RTT moving by fuzzed amounts. Checks that the
// tracker stays within its bounds and that every NACK it sends decodes and names at most 128 packets.
#include "rtc/rtcp.h"
#include "rtc/rtcpfeedback.h"
#include "transport/IncomingNackHandler.h"

#include <cstdint>
#include <cstdlib>

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size) {}

    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    quor::NackTrackerConfig config = (input.byte() & 1) ? quor::NackTrackerConfig::video(input.byte() % 50)
                                                        : quor::NackTrackerConfig::audio(0);
    qint64 now = 0;
    qint64 rtt = -1;
    quor::IncomingNackHandler handler(
        config, [&rtt] { return rtt; }, [](quint64 count) { check(count > 0); }, [&now] { return now; });

    while (!input.empty()) {
        const uint8_t control = input.byte();
        now += control & 0x3F;
        if (control & 0x40) {
            rtt = qint64(input.byte()) * 4 - 8;
        }
        rtc::message_vector batch;
        const int messages = input.byte() % 8;
        for (int m = 0; m < messages; ++m) {
            const uint8_t length = input.byte() % 40;
            rtc::binary bytes(length);
            for (auto& b : bytes) {
                b = std::byte(input.byte());
            }
            const auto type = (length & 1) ? rtc::Message::Control : rtc::Message::Binary;
            batch.push_back(rtc::make_message(std::move(bytes), type));
        }
        const size_t before = batch.size();
        handler.incoming(batch, [](rtc::message_ptr nack) {
            check(nack && nack->type == rtc::Message::Control);
            const auto packets = rtc::splitRtcpCompound(*nack);
            check(packets && packets->size() == 1);
            const auto parsed = rtc::RtcpGenericNack::parse(packets->front());
            check(parsed.has_value());
            const auto sequences = parsed->sequenceNumbers();
            check(!sequences.empty() && sequences.size() <= quor::IncomingNackHandler::kMaxSequencesPerNack);
        });
        check(batch.size() == before);
        const auto stats = handler.snapshot();
        check(stats.tracked >= 0 && stats.tracked <= config.maxTracked);
    }
    return 0;
}
