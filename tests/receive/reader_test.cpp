/*
 * Tests the reader thread cLueRS, which reads the UART through the bound PortIo and hands each
 * byte to a ByteHandOver. The fake PortIo classes answer port offset 5 and offset 2 with fixed
 * values, and every other read of StreamPortIo yields the next byte. pthread_setschedparam is
 * replaced for the whole test program so that real-time requests are counted and refused. Each
 * test binds its fake with UartBinding and sets the base before start; leaving scope, or
 * requestStop then join, ends the reader.
 */
#include "receive/reader.h"
#include "portio/direct_port_io.h"
#include "receive/hand_over.h"
#include "tests/support/recording_port_io.h"
#include "uart/uart.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

// Stands in for the system's call in this test program: a real-time priority
// is always refused, and every request is counted.
namespace {
// Atomic because the reader thread increments it while the test thread reads it.
std::atomic<int> gRealTimeAsked{0};
}
// Defined with C linkage in the test program to take the place of the library's call. SCHED_OTHER
// requests succeed; every other policy is counted and refused by returning EPERM, the way pthread
// functions return their error.
extern "C" int pthread_setschedparam(pthread_t, int policy, const sched_param*) {
    if (policy == SCHED_OTHER) return 0;
    ++gRealTimeAsked;
    return EPERM;
}

namespace tarvix {
namespace {

// A UART that offers the bytes 0..n-1 once each, then nothing.
class StreamPortIo : public PortIo {
public:
    explicit StreamPortIo(int n) : n_(n) {}
    std::uint8_t in(std::uint16_t port) override {
        std::lock_guard lock(m_);
        // Offset 5 answers 0x61 while bytes remain and 0x60 after. Every other read advances
        // next_, so each value is handed out exactly once, even to two readers, since the mutex
        // serializes them.
        if ((port & 7) == 5) return next_ < n_ ? 0x61 : 0x60;
        return static_cast<std::uint8_t>(next_++);
    }
    void out(std::uint16_t, std::uint8_t) override {}
    bool allRead() {
        std::lock_guard lock(m_);
        return next_ >= n_;
    }

private:
    std::mutex m_;
    int next_ = 0;
    const int n_;
};

// Busy-waits up to 10 seconds. It returns false on timeout, so the ASSERT fails instead of the
// test hanging.
bool pollUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done())
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

TEST(Reader, HandsOverEveryByteInTheOrderRead) {
    StreamPortIo io(5000);
    const UartBinding bound(&io);
    SetPortBase(0x3F8);
    ByteHandOver handOver;
    std::vector<std::uint8_t> got;
    {
        cLueRS reader(handOver);
        reader.start();
        ASSERT_TRUE(pollUntil([&] {
            auto part = handOver.take(1000);
            got.insert(got.end(), part.begin(), part.end());
            return got.size() >= 5000;
        }));
        EXPECT_TRUE(reader.running());
    }
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i));
}

TEST(Reader, TwoReadersTakeEachByteOnce) {
    StreamPortIo io(20000);
    const UartBinding bound(&io);
    SetPortBase(0x3F8);
    ByteHandOver a, b;
    std::size_t total = 0;
    {
        // Both readers share one StreamPortIo. A total of exactly 20000 shows that no byte was
        // read twice and none was lost.
        cLueRS ra(a), rb(b);
        ra.start();
        rb.start();
        ASSERT_TRUE(pollUntil([&] {
            total += a.take(100000).size() + b.take(100000).size();
            return total >= 20000;
        }));
    }
    EXPECT_EQ(total, 20000u);
}

// An idle part: nothing received, its FIFOs (if any) working.
class IdlePortIo : public PortIo {
public:
    explicit IdlePortIo(bool fifos) : fifos_(fifos) {}
    std::uint8_t in(std::uint16_t port) override {
        ++reads;
        if ((port & 7) == 5) return 0x60;
        // Offset 2 answers 0xC1 when the part has FIFOs and 0x01 when it has none, the only
        // difference between the cases below.
        if ((port & 7) == 2) return fifos_ ? 0xC1 : 0x01;
        return 0;
    }
    void out(std::uint16_t, std::uint8_t) override {}
    std::atomic<int> reads{0};

private:
    const bool fifos_;
};

TEST(Reader, ARefusedRealTimePriorityIsAskedForOncePerStart) {
    struct Case {
        bool fifos;
        bool farEndWaits;
        int asked;  // a paced reader asks; one that spins on a one-byte wire never does
    };
    // Only the part without FIFOs and with a far end that does not wait gives a reader that never
    // asks.
    const Case cases[] = {{true, false, 1}, {true, true, 1}, {false, true, 1}, {false, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fifos ? "FIFO" : "one byte") + (c.farEndWaits ? ", far end waits" : ", wire"));
        IdlePortIo io(c.fifos);
        const UartBinding bound(&io);
        SetPortAndBaud("3f8", "115200");
        TheUart().farEndWaits = c.farEndWaits;
        ByteHandOver handOver;
        gRealTimeAsked = 0;
        cLueRS reader(handOver);
        reader.start();
        const int before = io.reads.load();
        // Waits for more than 50 further reads, so the reader is surely past its start before it
        // is stopped.
        ASSERT_TRUE(pollUntil([&] { return io.reads.load() > before + 50; }));
        reader.requestStop();
        reader.join();
        EXPECT_EQ(gRealTimeAsked.load(), c.asked);
        EXPECT_FALSE(reader.realTime());
    }
}

TEST(Reader, AFailureEndsTheReaderAndIsHandedOverOnce) {
    // A grant for 0x3F8 whose ioperm callback always fails with EPERM. The reader must stop and
    // hand over one failure text naming 0x3F8-0x3FF; a second takeFailure then finds nothing.
    DirectPortIo refused(
        PortGrant{{0x3F8}},
        [](unsigned long, unsigned long, int) {
            errno = EPERM;
            return -1;
        },
        [](std::uint16_t) -> std::uint8_t { return 0; }, [](std::uint16_t, std::uint8_t) {});
    const UartBinding bound(&refused);
    SetPortBase(0x3F8);
    ByteHandOver handOver;
    cLueRS reader(handOver);
    reader.start();
    ASSERT_TRUE(pollUntil([&] { return !reader.running(); }));
    const auto failure = handOver.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("0x3F8-0x3FF"), std::string::npos);
    EXPECT_FALSE(handOver.takeFailure().has_value());
    reader.join();
}

TEST(Reader, EndsWhenStoppedEvenWithAFullHandOver) {
    // 1 << 30 bytes never run out, and nothing takes them, so the hand-over fills up. requestStop
    // must still end a reader that is waiting on the full queue.
    StreamPortIo io(1 << 30);
    const UartBinding bound(&io);
    SetPortBase(0x3F8);
    ByteHandOver handOver;
    cLueRS reader(handOver);
    reader.start();
    ASSERT_TRUE(pollUntil([&] { return !handOver.empty(); }));
    reader.requestStop();
    reader.join();
    EXPECT_FALSE(reader.running());
}

// A reader with no window (a port of a rack) reads every byte and lets it go: nothing piles up,
// nothing wakes the loop for bytes, and its failure still does.
TEST(Reader, ADiscardingHandOverTakesEveryByteWithoutAWakeAndStillTellsAFailure) {
    StreamPortIo io(200000);
    const UartBinding bound(&io);
    SetPortBase(0x3F8);
    ByteHandOver handOver;
    // Bytes are dropped as they arrive and never make the wake descriptor readable; a pushed
    // failure still does.
    handOver.discardBytes();
    {
        cLueRS reader(handOver);
        reader.start();
        ASSERT_TRUE(pollUntil([&] { return io.allRead(); }));
        EXPECT_TRUE(handOver.empty());
        pollfd p{handOver.wakeFd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        handOver.pushFailure("gone");
        EXPECT_EQ(poll(&p, 1, 0), 1);
    }
    // The failure is still there after the reader has been destroyed.
    EXPECT_EQ(handOver.takeFailure(), "gone");
}

}  // namespace
}  // namespace tarvix
