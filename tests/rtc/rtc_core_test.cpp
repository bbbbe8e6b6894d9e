// Core pieces of the WebRTC library: the handler chain, byte I/O, clocks, callbacks and threads.
#include "rtc/byteio.h"
#include "rtc/clock.h"
#include "rtc/eventcallback.h"
#include "rtc/log.h"
#include "rtc/mediahandler.h"
#include "rtc/queuedcallback.h"
#include "rtc/random.h"
#include "rtc/threadpool.h"
#include "rtc/timerscheduler.h"

#include <future>
#include <gtest/gtest.h>
#include <set>

using namespace rtc;

namespace {

// Records the order in which handlers see batches and tags each batch it passes.
class RecordingHandler : public MediaHandler {
public:
    // Only a reference to the journal is kept, so the journal must outlive the handler.
    RecordingHandler(std::string name, std::vector<std::string>& journal)
        : mName(std::move(name))
        , mJournal(journal) {}

    // The appended message carries the handler's name, so the first message in a batch shows which
    // handler ran first.
    void incoming(message_vector& messages, const message_callback&) override {
        mJournal.push_back("in:" + mName);
        messages.push_back(make_message(toBinary(mName)));
    }
    void outgoing(message_vector& messages, const message_callback&) override {
        mJournal.push_back("out:" + mName);
        messages.push_back(make_message(toBinary(mName)));
    }

private:
    std::string mName;
    std::vector<std::string>& mJournal;
};

// This handler serves a keyframe request itself: it sends one Control message and reports success,
// without passing the request on.
class KeyframeHandler : public MediaHandler {
public:
    bool requestKeyframe(const message_callback& send) override {
        send(make_message(toBinary("pli"), Message::Control));
        return true;
    }
};

} // namespace

// addToChain appends at the tail each time, so three handlers form a, b, c and the tail has no
// next.
TEST(MediaHandlerChain, OutgoingRunsHeadToTailAndIncomingTailToHead) {
    std::vector<std::string> journal;
    auto head = std::make_shared<RecordingHandler>("a", journal);
    head->addToChain(std::make_shared<RecordingHandler>("b", journal));
    head->addToChain(std::make_shared<RecordingHandler>("c", journal));
    EXPECT_EQ(head->last()->next(), nullptr);

    message_vector out;
    // outgoingChain runs from head to tail and incomingChain from tail to head. That puts "a"
    // first in out and "c" first in in, and the journal in that interleaved order.
    head->outgoingChain(out, nullptr);
    message_vector in;
    head->incomingChain(in, nullptr);

    EXPECT_EQ(journal, (std::vector<std::string>{"out:a", "out:b", "out:c", "in:c", "in:b", "in:a"}));
    // Each of the three handlers adds one message to the batch.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(toString(*out[0]), "a");
    EXPECT_EQ(toString(*in[0]), "c");
}

TEST(MediaHandlerChain, KeyframeRequestTravelsToTheHandlerThatServesIt) {
    auto head = std::make_shared<MediaHandler>();
    // A lone base handler cannot serve the request and reports false.
    EXPECT_FALSE(head->requestKeyframe([](message_ptr) {}));
    head->addToChain(std::make_shared<MediaHandler>());
    head->addToChain(std::make_shared<KeyframeHandler>());
    message_vector sent;
    // The request passes through the plain second handler until KeyframeHandler serves it with the
    // callback given here.
    EXPECT_TRUE(head->requestKeyframe([&](message_ptr m) { sent.push_back(m); }));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->type, Message::Control);
}

TEST(Message, CopyKeepsTypeStreamAndFrameInfo) {
    // The FrameInfo is built with a payload type and a clock rate, and it carries a presentation
    // timestamp.
    auto info = std::make_shared<FrameInfo>(102, 9000);
    info->timestampSeconds = std::chrono::duration<double>(0.1);
    auto original = make_message(toBinary("abc"), Message::String, 3, info);
    // make_message of an existing message makes a new object with equal contents.
    auto copy = make_message(*original);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_EQ(*copy, *original);
    EXPECT_EQ(copy->type, Message::String);
    EXPECT_EQ(copy->stream, 3u);
    // The shared_ptr comparison checks identity, so the copy shares the same FrameInfo instead of
    // duplicating it.
    EXPECT_EQ(copy->frameInfo, info);
}

TEST(ByteReader, ReadsBigEndianAndRefusesToRunPastTheEnd) {
    const binary data = {std::byte{0x01}, std::byte{0x02}, std::byte{0x03}, std::byte{0x04}, std::byte{0x05}};
    // Five octets: a 16-bit read and then a 24-bit read consume all of them.
    ByteReader reader(data);
    uint16_t u16 = 0;
    uint32_t u24 = 0;
    uint32_t u32 = 0;
    ASSERT_TRUE(reader.readU16(u16));
    EXPECT_EQ(u16, 0x0102);
    // Only three octets remain, so the 32-bit read fails, and the check on the next line shows a
    // failed read leaves the position at 2.
    EXPECT_FALSE(reader.readU32(u32));
    EXPECT_EQ(reader.position(), 2u);
    ASSERT_TRUE(reader.readU24(u24));
    EXPECT_EQ(u24, 0x030405u);
    EXPECT_TRUE(reader.atEnd());
    // Skipping past the end fails just as reading does.
    EXPECT_FALSE(reader.skip(1));

    // The append helpers write big-endian too, so writing what was read reproduces the buffer.
    binary out;
    appendU16(out, 0x0102);
    appendU24(out, 0x030405);
    EXPECT_EQ(out, data);
}

TEST(Clock, NtpTimestampsCountFrom1900) {
    // 1970-01-01 is 2208988800 s after the NTP epoch; half a second is 2^31 in the fraction.
    const auto epochPlusHalf = std::chrono::system_clock::time_point(std::chrono::milliseconds(500));
    // The seconds field is 2208988800 shifted into the high 32 bits, and the half second becomes
    // 0.5 × 2^32 = 0x80000000 in the low 32.
    EXPECT_EQ(ntpTimestamp(epochPlusHalf), (uint64_t(2208988800ULL) << 32) | 0x80000000ULL);
    // The middle 32 bits are bits 16 to 47: from 0x0123456789ABCDEF that leaves 0x456789AB.
    EXPECT_EQ(ntpMiddle32(0x0123456789ABCDEFULL), 0x456789ABu);
    // Delays are counted in units of 1/65536 second, and the next line shows a negative delay
    // clamps to 0.
    EXPECT_EQ(toDlsrUnits(std::chrono::milliseconds(1500)), 98304u); // 1.5 x 65536
    EXPECT_EQ(toDlsrUnits(std::chrono::milliseconds(-5)), 0u);
}

TEST(Random, DrawsDifferVersusRepeat) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(random64());
    // All 64 draws must be distinct for the set to reach 64 entries.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Logger, DeliversLinesAtOrAboveTheLevelToTheCallback) {
    std::vector<std::pair<LogLevel, std::string>> lines;
    // Only lines at Warning or above reach the callback, and the arguments of log are joined
    // without separators.
    InitLogger(LogLevel::Warning, [&](LogLevel level, std::string line) { lines.emplace_back(level, line); });
    log(LogLevel::Error, "ssrc ", 42);
    log(LogLevel::Info, "dropped");
    // Resetting the logger without a callback keeps later logging from writing into lines after it
    // goes out of scope.
    InitLogger(LogLevel::Warning);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::Error);
    EXPECT_EQ(lines[0].second, "ssrc 42");
}

TEST(EventCallback, AnEventBeforeTheCallbackFiresOnceWhenItIsSet) {
    EventCallback open;
    int calls = 0;
    // The trigger comes before any callback exists, so it must be remembered.
    open.trigger();
    open.set([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // A second set does not replay the event that was already delivered; only a new trigger fires
    // again.
    open.set([&] { ++calls; });
    EXPECT_EQ(calls, 1); // delivered once only
    open.trigger();
    EXPECT_EQ(calls, 2);
}

TEST(QueuedCallback, ItemsBeforeTheCallbackArriveInOrderAndTheBoundDropsTheOldest) {
    // With a bound of 3, pushing 1 to 5 drops the two oldest, so 3, 4 and 5 wait for the callback.
    QueuedCallback<int> messages(3);
    for (int i = 1; i <= 5; ++i)
        messages.push(i);
    std::vector<int> received;
    // set delivers the held items in order, and 6 then arrives live, giving 3, 4, 5, 6 with two
    // dropped.
    messages.set([&](int value) { received.push_back(value); });
    messages.push(6);
    EXPECT_EQ(received, (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(messages.droppedCount(), 2u);
}

TEST(ThreadPool, RunsTasksAndReportsTheirExceptionsThroughTheFuture) {
    std::future<int> value;
    std::future<void> failing;
    {
        ThreadPool pool(2);
        // enqueue returns a future of the task's result type, int here and void for the throwing
        // task.
        value = pool.enqueue([] { return 7; });
        failing = pool.enqueue([] { throw std::runtime_error("task failed"); });
    } // the destructor runs what is queued and joins
    EXPECT_EQ(value.get(), 7);
    // The exception thrown inside the task is rethrown by get on the caller's thread.
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(TimerScheduler, RunsDueTasksInTimeOrderAndSkipsCancelledOnes) {
    TimerScheduler scheduler;
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    const auto base = steady_clock::now();
    // Tasks are scheduled out of time order: the 20 ms task goes in first and the immediate one
    // last, yet the immediate one must run first. The 20 ms task is the last expected, so it
    // fulfils the promise.
    scheduler.scheduleAt(base + std::chrono::milliseconds(20), [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
        done.set_value();
    });
    const auto cancelled = scheduler.scheduleAt(base + std::chrono::milliseconds(10), [&] {
        std::lock_guard lock(mutex);
        order.push_back(99);
    });
    scheduler.scheduleAt(base, [&] {
        std::lock_guard lock(mutex);
        order.push_back(1);
    });
    // Cancelling succeeds once, and a second cancel of the same handle reports false.
    EXPECT_TRUE(scheduler.cancel(cancelled));
    EXPECT_FALSE(scheduler.cancel(cancelled));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The tasks write order on the scheduler's thread under this mutex, so reading it needs the
    // lock too.
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}
