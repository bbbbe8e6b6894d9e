/*
 * Tests the synthetic loss feature: how environment variables become a SyntheticLossConfig, the
 * process-wide value that is read only once, the RTT override and NACK delay helpers, and the
 * SyntheticLossHandler that drops outgoing RTP packets. The helpers build minimal RTP packets that
 * carry a chosen sequence number, and RTCP sender reports typed as Control, so a test can see
 * afterwards which messages the handler kept. ScopedEnvironment clears every synthetic variable
 * before and after a case, so each case starts with all of them unset, however the process was
 * launched. The handler is driven through outgoing directly to check drop spacing and rate, and
 * through a media handler chain to check attachTo.
 */
#include "rtc/rtcp.h"
#include "transport/SyntheticLossConfig.h"
#include "transport/SyntheticLossHandler.h"

#include <cstdlib>
#include <gtest/gtest.h>

using quor::SyntheticLossConfig;
using quor::SyntheticLossHandler;

namespace {

// The process-wide read happens once, before any test changes the environment: ctest starts this
// executable with loss settings of its own (see CMakeLists.txt).
const SyntheticLossConfig kProcessWideAtStart = SyntheticLossConfig::processWide();

// Builds a 40-byte RTP packet with zeroed content: byte 0 is 0x80 (version 2, no padding,
// extension or CSRCs), byte 1 holds payload type 111 with the marker bit clear, and bytes 2 and 3
// hold the sequence number big-endian.
rtc::message_ptr rtpPacket(quint16 sequence) {
    rtc::binary data(40, std::byte{0});
    data[0] = std::byte{0x80};
    data[1] = std::byte{111};
    data[2] = std::byte(sequence >> 8);
    data[3] = std::byte(sequence & 0xFF);
    return rtc::make_message(std::move(data));
}

// Only the SSRC is set; the Control type is what the handler and the tests use to tell this report
// apart from media.
rtc::message_ptr senderReport() {
    rtc::RtcpSenderReport report;
    report.ssrc = 9;
    rtc::binary data;
    report.appendTo(data);
    return rtc::make_message(std::move(data), rtc::Message::Control);
}

// Inverse of rtpPacket: rebuilds the big-endian sequence number from bytes 2 and 3, so sequence
// 0x0102 comes back as 258.
quint16 sequenceOf(const rtc::message_ptr& message) {
    return quint16((std::to_integer<int>((*message)[2]) << 8) | std::to_integer<int>((*message)[3]));
}

// Gives a test a known environment for the synthetic variables, over the lifetime of one object.
class ScopedEnvironment {
public:
    // Clearing every known name first keeps a variable set at process start, or left by an earlier
    // case, from leaking into the case under test; the given pairs are then set with overwrite on.
    explicit ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            setenv(name, value, 1);
        }
    }
    // The variables are unset on exit, not restored, so after any test that uses this class the
    // process runs with loss settings absent.
    ~ScopedEnvironment() {
        for (const char* name : kNames) {
            unsetenv(name);
        }
    }

private:
    // Only these five names are cleared; any other variable passes through untouched.
    static constexpr const char* kNames[] = {"QUOR_SYNTHETIC_LOSS_PERMILLE", "QUOR_SYNTHETIC_LOSS_BURST",
                                             "QUOR_SYNTHETIC_LOSS_MODE", "QUOR_SYNTHETIC_RTT_MS",
                                             "QUOR_SYNTHETIC_NACK_DELAY_MS"};
};

// Sets only the rate and the burst length; every other field keeps the default of
// SyntheticLossConfig.
SyntheticLossConfig burstConfig(int permille, int burst) {
    SyntheticLossConfig config;
    config.permille = permille;
    config.burst = burst;
    return config;
}

} // namespace

// One parsing case: a null string means the variable is left unset, and the expected fields are
// what fromEnvironment should return.
struct EnvCase {
    const char* name;
    const char* permille;
    const char* burst;
    const char* mode;
    int expectedPermille;
    int expectedBurst;
    bool expectedRandom;
};

class SyntheticLossEnvironment : public testing::TestWithParam<EnvCase> {};

// Starts from a cleared environment, then sets only the variables this case names.
TEST_P(SyntheticLossEnvironment, Parses) {
    const EnvCase& c = GetParam();
    ScopedEnvironment env({});
    if (c.permille) {
        setenv("QUOR_SYNTHETIC_LOSS_PERMILLE", c.permille, 1);
    }
    if (c.burst) {
        setenv("QUOR_SYNTHETIC_LOSS_BURST", c.burst, 1);
    }
    if (c.mode) {
        setenv("QUOR_SYNTHETIC_LOSS_MODE", c.mode, 1);
    }
    const auto config = SyntheticLossConfig::fromEnvironment();
    EXPECT_EQ(config.permille, c.expectedPermille);
    EXPECT_EQ(config.burst, c.expectedBurst);
    EXPECT_EQ(config.random, c.expectedRandom);
    // enabled() must be true exactly when the parsed rate is above zero.
    EXPECT_EQ(config.enabled(), c.expectedPermille > 0);
}

// A missing, non-numeric, negative or zero rate turns loss off and resets burst to 1 and random to
// false even when those are set; the rate is capped at 500 per mille; burst is clamped to 1..64;
// the mode is matched against "random" ignoring case, and any other text means burst mode.
INSTANTIATE_TEST_SUITE_P(Table, SyntheticLossEnvironment,
                         testing::Values(EnvCase{"unset", nullptr, nullptr, nullptr, 0, 1, false},
                                         EnvCase{"notANumber", "lots", "4", "random", 0, 1, false},
                                         EnvCase{"negative", "-3", "4", "random", 0, 1, false},
                                         EnvCase{"offIgnoresOtherSettings", "0", "9", "random", 0, 1, false},
                                         EnvCase{"burstDefaultsToOne", "50", nullptr, nullptr, 50, 1, false},
                                         EnvCase{"capsRateAt500", "1000", "4", nullptr, 500, 4, false},
                                         EnvCase{"burstAtLeastOne", "50", "-2", nullptr, 50, 1, false},
                                         EnvCase{"burstAtMost64", "50", "100", nullptr, 50, 64, false},
                                         EnvCase{"randomAnyCase", "50", nullptr, "RaNdOm", 50, 1, true},
                                         EnvCase{"otherModeIsBurst", "50", nullptr, "rand", 50, 1, false}),
                         [](const testing::TestParamInfo<EnvCase>& info) {
                             // The case name becomes the gtest parameter name.
                             return std::string(info.param.name);
                         });

TEST(SyntheticLossConfig, ProcessWideValuesAreReadOnce) {
    // Started with PERMILLE=1000, BURST=4, MODE=burst.
    EXPECT_EQ(kProcessWideAtStart.permille, 500);
    // Burst 4 and burst mode come straight from the start-up values.
    EXPECT_EQ(kProcessWideAtStart.burst, 4);
    EXPECT_FALSE(kProcessWideAtStart.random);
    // New values in the environment must not reach processWide, which keeps what it read first.
    ScopedEnvironment env({{"QUOR_SYNTHETIC_LOSS_PERMILLE", "10"}, {"QUOR_SYNTHETIC_LOSS_MODE", "random"}});
    const auto later = SyntheticLossConfig::processWide();
    EXPECT_EQ(later.permille, 500);
    EXPECT_EQ(later.burst, 4);
    EXPECT_FALSE(later.random);
}

// The RTT override gives nullopt when the variable is unset, non-numeric or empty, clamps
// negatives to 0 and caps large values at 60000 ms; the NACK delay gives 0 for negative or
// non-numeric text.
TEST(SyntheticImpairment, RttOverrideAndNackDelay) {
    struct Case {
        const char* value;
        std::optional<qint64> rtt;
    };
    const Case cases[] = {{nullptr, std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"-5", 0},
                          {"99999", 60000},        {"120", 120}};
    for (const Case& c : cases) {
        // A fresh scope per case clears what the previous case set.
        ScopedEnvironment env({});
        if (c.value) {
            setenv("QUOR_SYNTHETIC_RTT_MS", c.value, 1);
        }
        EXPECT_EQ(quor::syntheticRttOverrideMs(), c.rtt) << (c.value ? c.value : "(unset)");
    }
    {
        ScopedEnvironment env({{"QUOR_SYNTHETIC_NACK_DELAY_MS", "-40"}});
        EXPECT_EQ(quor::syntheticFirstNackDelayMs(), 0);
    }
    {
        ScopedEnvironment env({{"QUOR_SYNTHETIC_NACK_DELAY_MS", "35"}});
        EXPECT_EQ(quor::syntheticFirstNackDelayMs(), 35);
    }
    // Not in its own block: this object lives to the end of the test and its destructor clears the
    // variable.
    ScopedEnvironment env({{"QUOR_SYNTHETIC_NACK_DELAY_MS", "soon"}});
    EXPECT_EQ(quor::syntheticFirstNackDelayMs(), 0);
}

struct BurstCase {
    const char* name;
    int permille;
    int burst;
    // The list holds candidates, not sequence numbers, though the test gives both the same value.
    std::vector<int> dropped; // 1-based candidate numbers dropped among the first 170
};

class SyntheticBurst : public testing::TestWithParam<BurstCase> {};

// Every period-th candidate opens a burst; RTCP between the packets neither counts nor is dropped.
TEST_P(SyntheticBurst, DropsEvenlySpacedBursts) {
    // Each candidate is a batch with one RTP packet between two sender reports; the candidate
    // counts as dropped when no non-Control message is left.
    const BurstCase& c = GetParam();
    std::vector<quint64> reports;
    SyntheticLossHandler handler(burstConfig(c.permille, c.burst), [&](quint64 n) { reports.push_back(n); });
    std::vector<int> dropped;
    quint64 reported = 0;
    for (int candidate = 1; candidate <= 170; ++candidate) {
        rtc::message_vector batch{senderReport(), rtpPacket(quint16(candidate)), senderReport()};
        handler.outgoing(batch, {});
        const bool kept = std::any_of(batch.begin(), batch.end(), [](const rtc::message_ptr& message) {
            return message->type != rtc::Message::Control;
        });
        // Checked on every batch: both reports must survive, so RTCP is never dropped and never
        // shifts the count.
        ASSERT_EQ(std::count_if(batch.begin(), batch.end(),
                                [](const rtc::message_ptr& m) { return m->type == rtc::Message::Control; }),
                  2);
        if (!kept) {
            dropped.push_back(candidate);
        }
    }
    for (const quint64 n : reports) {
        reported += n;
    }
    EXPECT_EQ(dropped, c.dropped);
    // The callback totals must match the drops seen, so every drop is reported once.
    EXPECT_EQ(reported, c.dropped.size());
}

// The period is burst × 1000 / permille and a burst opens at each multiple of it: 50 per mille
// gives period 20; 50 with bursts of 4 gives 80, dropping 80..83 and 160..163; 500 in pairs gives
// period 4, dropping 4,5, 8,9 and so on.
INSTANTIATE_TEST_SUITE_P(
    Table, SyntheticBurst,
    testing::Values(BurstCase{"period20", 50, 1, {20, 40, 60, 80, 100, 120, 140, 160}},
                    BurstCase{"period80Burst4", 50, 4, {80, 81, 82, 83, 160, 161, 162, 163}},
                    BurstCase{"halfInPairs", 500, 2,
                              [] {
                                  std::vector<int> v;
                                  // Candidates 4k and 4k+1 up to 170; the check keeps each number
                                  // inside the 170 candidates.
                                  for (int i = 4; i <= 170; i += 4) {
                                      v.push_back(i);
                                      if (i + 1 <= 170) {
                                          v.push_back(i + 1);
                                      }
                                  }
                                  return v;
                              }()}),
    [](const testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

TEST(SyntheticLossHandler, KeepsOrderAndReportsOncePerBatch) {
    std::vector<quint64> reports;
    // Period 4 over sequences 1..10 drops 4 and 8, leaving the rest in their original order.
    SyntheticLossHandler handler(burstConfig(250, 1), [&](quint64 n) { reports.push_back(n); }); // period 4
    rtc::message_vector batch;
    for (quint16 s = 1; s <= 10; ++s) {
        batch.push_back(rtpPacket(s));
    }
    handler.outgoing(batch, {});
    std::vector<quint16> kept;
    for (const auto& message : batch) {
        kept.push_back(sequenceOf(message));
    }
    EXPECT_EQ(kept, (std::vector<quint16>{1, 2, 3, 5, 6, 7, 9, 10}));
    // One callback with the batch total, not one per dropped packet.
    EXPECT_EQ(reports, std::vector<quint64>{2});
    rtc::message_vector quiet{senderReport()};
    handler.outgoing(quiet, {});
    EXPECT_EQ(reports.size(), 1u); // nothing dropped, nothing reported
}

// A named config for the rate test; its fields are permille, burst and random, in that order.
struct RateCase {
    const char* name;
    SyntheticLossConfig config;
};

class SyntheticRate : public testing::TestWithParam<RateCase> {};

// Over 100 000 packets the share dropped matches the configured rate: within 5 standard deviations of a
// binomial draw for random mode (about ±0.35 percentage points at 5%), and within the rounding of the
// burst period for burst mode.
TEST_P(SyntheticRate, HitsTheConfiguredRate) {
    const SyntheticLossConfig config = GetParam().config;
    quint64 reported = 0;
    SyntheticLossHandler handler(config, [&](quint64 n) { reported += n; });
    constexpr int kPackets = 100'000;
    quint64 passed = 0;
    // 10 000 batches of 10 packets; sequence numbers only need to be distinct within a batch.
    for (int i = 0; i < kPackets; i += 10) {
        rtc::message_vector batch;
        for (int k = 0; k < 10; ++k) {
            batch.push_back(rtpPacket(quint16(i + k)));
        }
        handler.outgoing(batch, {});
        passed += batch.size();
    }
    // Each packet is either passed on or reported as dropped, never both and never neither.
    EXPECT_EQ(reported + passed, quint64(kPackets));
    const double rate = double(reported) / kPackets;
    const double expected = config.permille / 1000.0;
    // Random mode allows five binomial standard deviations; burst mode allows 2% of the rate plus
    // 0.0001 for rounding of the period.
    const double tolerance =
        config.random ? 5.0 * std::sqrt(expected * (1.0 - expected) / kPackets) : expected * 0.02 + 1e-4;
    EXPECT_NEAR(rate, expected, tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyntheticRate,
    testing::Values(RateCase{"random50", {50, 1, true}}, RateCase{"random500", {500, 1, true}},
                    RateCase{"random3", {3, 1, true}}, RateCase{"burst50", {50, 1, false}},
                    RateCase{"burst50x4", {50, 4, false}}, RateCase{"burst200x8", {200, 8, false}}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

namespace {

// Stands in for the sender's NACK responder: keeps what it sent and answers any RTCP with a
// retransmission of every stored packet, handed straight to the transport through `send`.
class StoringResponder final : public rtc::MediaHandler {
public:
    // Stores a copy of each outgoing message and leaves the batch unchanged, so the store holds
    // packets before any later handler drops them.
    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (const auto& message : messages) {
            m_store.push_back(rtc::make_message(*message));
        }
    }
    // Any non-empty feedback batch makes it resend a copy of every stored packet through send,
    // which reaches the transport without passing the handlers behind it.
    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override {
        if (!messages.empty()) {
            for (const auto& stored : m_store) {
                send(rtc::make_message(*stored));
            }
        }
    }

private:
    std::vector<rtc::message_ptr> m_store;
};

} // namespace

// The process was started with loss on (500 per mille in bursts of 4), so the chain gets a handler; its
// drops cost only first transmissions: retransmissions skip it.
TEST(SyntheticLossHandler, AttachesBehindTheResponderAndSparesRetransmissions) {
    // attachTo puts the loss handler behind the responder and returns it; a null head yields null.
    auto head = std::make_shared<StoringResponder>();
    quint64 dropped = 0;
    const auto loss = SyntheticLossHandler::attachTo(head, [&](quint64 n) { dropped += n; });
    ASSERT_TRUE(loss);
    EXPECT_EQ(head->next(), loss);
    EXPECT_EQ(SyntheticLossHandler::attachTo(nullptr, {}), nullptr);

    std::vector<rtc::message_ptr> wire;
    const auto transport = [&wire](rtc::message_ptr message) { wire.push_back(std::move(message)); };
    rtc::message_vector batch;
    for (quint16 s = 0; s < 16; ++s) {
        batch.push_back(rtpPacket(s));
    }
    head->outgoingChain(batch, transport);
    EXPECT_EQ(dropped, 5u); // a period of 8: candidates 8 to 11, and 16 opening the next burst
    // The handler removes dropped packets from the batch in place.
    EXPECT_EQ(batch.size(), 16u - dropped);

    rtc::message_vector feedback{senderReport()};
    // The responder stored all 16 packets before the loss handler ran, so all of them are resent.
    head->incomingChain(feedback, transport);
    EXPECT_EQ(wire.size(), 16u); // every stored packet went out again, none dropped
    EXPECT_EQ(dropped, 5u);
}
