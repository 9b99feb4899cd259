/*
 * Tests EmulatedUart, a register-level model of a PC serial part, both through its port reads and
 * writes and through the free UART functions that UartBinding ties to it. Most tests drive a
 * ManualClock, so each expectation is an exact nanosecond: character time from LCR and divisor,
 * THRE and TEMT against the shifter, receive shifting and overrun, and DTR around SendBlock. The
 * fixture builds a one-byte 16450 at 0x3F8 and 115200 baud with the trace on; the FIFO parts, the
 * loopback plug and a line end whose far end waits are built inside their own tests. Threaded
 * tests check concurrent pollers and base moves, and the last ones cover the driver-side text
 * path.
 */
#include "emulator/emulated_uart.h"
#include "line/loopback_line.h"

#include "platform/clock.h"
#include "tests/support/emulator_test_support.h"
#include "uart/registers.h"
#include "uart/uart.h"
#include "uart/uart_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

using testing::SentByte;
using testing::TestLine;
using testing::waitUntil;
using Kind = TraceEvent::Kind;

// Matches the "3f8" that SetUp gives SetPortAndBaud; register offsets are added to it.
constexpr std::uint16_t kBase = 0x3F8;
// Ten bits of 8N1 at 115200 baud: 10 / 115200 s is 86,805.6 ns, and the model gives 86,806.
constexpr std::int64_t kChar115200Ns = 86'806;

// Keeps the events of one kind in their traced order, so index i of the starts pairs with index i
// of the ends.
std::vector<TraceEvent> ofKind(const std::vector<TraceEvent>& events, Kind kind) {
    std::vector<TraceEvent> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

// Each test gets a fresh part, clock and line, so trace, stats and time start from the same state.
class EmulatedUartTest : public ::testing::Test {
protected:
    void SetUp() override {
        uart.trace().enable(true);
        SetPortAndBaud("3f8", "115200");
    }
    std::uint8_t reg(std::uint16_t offset) { return uart.in(kBase + offset); }
    void setReg(std::uint16_t offset, std::uint8_t v) { uart.out(kBase + offset, v); }
    std::uint8_t lsr() { return reg(reg::kLsr); }
    static constexpr std::uint8_t kTxBits = reg::kLsrThrEmpty | reg::kLsrTransmitterEmpty;

    // Time moves only when the test says so; tests that poll through the uart
    // functions give it a step per reading, as a bus cycle would. The one-byte
    // part: its FIFO cousins are tested on the model.
    ManualClock clock{0};
    // Declared before uart because members are built in declaration order and the uart's
    // constructor takes ownership of this pointer; the test keeps the raw pointer to inspect what
    // was sent.
    TestLine* line = new TestLine;  // owned by the UART
    EmulatedUart uart{clock, std::unique_ptr<LineEnd>(line), UartKind::U16450};
    // The binding is what lets SetPortAndBaud in SetUp, and ReadByte, SendBlock and the other free
    // functions, act on this uart and move this clock.
    UartBinding binding{&uart, &clock};
};

TEST_F(EmulatedUartTest, CharacterTimeFollowsLineFormatAndDivisor) {
    struct Row {
        std::uint8_t lcr;
        std::uint16_t divisor;
        std::int64_t ns;
    };
    // The expected times are rounded up, not to nearest: 11 bits at 115200 is 95,486.1 ns and the
    // row wants 95,487; 7.5 bits is 65,104.2 ns and the row wants 65,105.
    const Row table[] = {
        {reg::kLcr8N1, 1, 86'806},                                          // 10 bits
        {reg::kLcr8N1, 12, 1'041'667},                                      // 9600
        {reg::kLcr8N1, 2304, 200'000'000},                                  // 50 baud: exact, no rounding
        {reg::kLcr8N1, 0, 5'688'888'889},                                   // 0 divides by 65536
        {0x03 | reg::kLcrTwoStopBits, 1, 95'487},                           // 8N2: 11 bits
        {0x03 | reg::kLcrTwoStopBits | reg::kLcrParityEnable, 1, 104'167},  // 8E2: 12 bits
        {0x02 | reg::kLcrParityEnable, 1, 86'806},                          // 7E1: 10 bits
        {0x00, 1, 60'764},                                                  // 5N1: 7 bits
        {0x00 | reg::kLcrTwoStopBits, 1, 65'105},                           // 5N1.5: 7.5 bits
    };
    for (const Row& row : table) {
        // The divisor goes in through the latch, low byte then high byte; a divisor of 0 writes 0
        // to both.
        setReg(reg::kLcr, reg::kLcrDivisorLatch);
        setReg(reg::kDll, row.divisor & 0xFF);
        setReg(reg::kDlm, row.divisor >> 8);
        // The row's LCR is written last, so the character time is read with the row's frame shape
        // over the new divisor.
        setReg(reg::kLcr, row.lcr);
        EXPECT_EQ(uart.characterTimeNs(), row.ns) << "LCR " << int(row.lcr) << " divisor " << row.divisor;
    }
    SetBaudRate(9600);  // re-timed through the real set-up too
    EXPECT_EQ(uart.characterTimeNs(), 1'041'667);
}

// The line end hears the format whenever it changes: when Set closes the latch, and when a shape
// set after the rate changes LCR with the latch closed; a write that changes nothing tells nothing.
TEST_F(EmulatedUartTest, TheLineEndTakesEachNewFrameShape) {
    // SetUp already told the line its formats; only what this test's calls add is compared.
    const std::size_t before = line->formats().size();
    SetBaudRate(19200);
    SetFrameShape(FrameShapeFromText("8E1"));
    SetFrameShape(FrameShapeFromText("8E1"));
    SetFrameShape(FrameShapeFromText("7O2"));
    std::vector<std::string> told;
    const std::vector<LineFormat> formats = line->formats();
    for (std::size_t i = before; i < formats.size(); ++i) told.push_back(LineFormatText(formats[i]));
    // Set closes the latch twice (the rate, then the FIFOs), each time in 8N1.
    const std::vector<std::string> expected = {"19200 baud 8N1", "19200 baud 8N1", "19200 baud 8E1", "19200 baud 7O2"};
    EXPECT_EQ(told, expected);
    EXPECT_EQ(uart.characterTimeNs(), 572'917);  // 11 bits at 19200
}

TEST_F(EmulatedUartTest, RegistersAtRestAnswerLikeA16450) {
    // Every bit is set so the read-back shows which bits the part keeps: IER and MCR come back
    // masked, the scratch register whole.
    setReg(reg::kScr, 0x5A);
    setReg(reg::kIer, 0xFF);
    setReg(reg::kMcr, 0xFF);
    setReg(reg::kFcr, 0xC7);  // ignored: no FIFOs
    const std::pair<std::uint16_t, std::uint8_t> expected[] = {
        {reg::kIer, reg::kIerMask}, {reg::kIir, reg::kIirNoInterrupt},
        {reg::kLcr, reg::kLcr8N1},  {reg::kMcr, reg::kMcrMask},
        {reg::kScr, 0x5A},
    };
    for (const auto& [offset, value] : expected) EXPECT_EQ(reg(offset), value) << "offset " << offset;

    // With the latch open offsets 0 and 1 are the divisor bytes; it is closed again so later reads
    // at those offsets reach the normal registers.
    setReg(reg::kLcr, reg::kLcrDivisorLatch | reg::kLcr8N1);
    EXPECT_EQ(reg(reg::kDll), 1);  // 115200 programmed in SetUp
    EXPECT_EQ(reg(reg::kDlm), 0);
    setReg(reg::kLcr, reg::kLcr8N1);

    // One below the base and one past the last register both fall outside the part and read the
    // floating bus.
    EXPECT_EQ(uart.in(kBase - 1), reg::kFloatingBus);
    EXPECT_EQ(uart.in(kBase + reg::kPortCount), reg::kFloatingBus);
    // Moving the base carries the register contents along: the scratch value now answers at 0x2F8
    // and the old address floats.
    SetPortBase(0x2F8);
    EXPECT_EQ(uart.in(0x2F8 + reg::kScr), 0x5A);
    EXPECT_EQ(uart.in(kBase + reg::kScr), reg::kFloatingBus);
}

TEST_F(EmulatedUartTest, LoopModeFeedsTheModemInputsFromTheOutputs) {
    // In loop mode DTR comes back as DSR and OUT2 as DCD; both inputs changed from low, so the
    // first read also shows both deltas.
    setReg(reg::kMcr, reg::kMcrLoop | reg::kMcrDtr | reg::kMcrOut2);
    EXPECT_EQ(reg(reg::kMsr), reg::kMsrDsr | reg::kMsrDcd | reg::kMsrDeltaDsr | reg::kMsrDeltaDcd);
    EXPECT_EQ(reg(reg::kMsr), reg::kMsrDsr | reg::kMsrDcd);  // the deltas clear on reading
    setReg(reg::kMcr, reg::kMcrAllOff);
    // Dropping the outputs changes both inputs again, so the deltas return with the levels clear.
    EXPECT_EQ(reg(reg::kMsr), reg::kMsrDeltaDsr | reg::kMsrDeltaDcd);
}

TEST_F(EmulatedUartTest, ThreAndTemtFollowTheShifter) {
    const std::int64_t c = kChar115200Ns;
    const std::int64_t t0 = clock.peekNs();
    setReg(reg::kThr, 'a');
    EXPECT_EQ(lsr() & kTxBits, reg::kLsrThrEmpty);  // straight into the shifter
    setReg(reg::kThr, 'b');
    EXPECT_EQ(lsr() & kTxBits, 0);  // waits in THR
    // The clock is stepped to one nanosecond short of the character and then across it, pinning
    // the flag change to the exact edge.
    clock.advance(c - 1);
    EXPECT_EQ(lsr() & kTxBits, 0);
    clock.advance(1);
    EXPECT_EQ(lsr() & kTxBits, reg::kLsrThrEmpty);  // 'a' done, 'b' shifting
    clock.advance(c - 1);
    EXPECT_EQ(lsr() & kTxBits, reg::kLsrThrEmpty);
    clock.advance(1);
    EXPECT_EQ(lsr() & kTxBits, kTxBits);

    // The line records a byte with its start and end, so the timings can be checked after both
    // have left.
    const auto sent = line->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].byte, 'a');
    EXPECT_EQ(sent[0].startNs, t0);
    EXPECT_EQ(sent[0].endNs, t0 + c);
    EXPECT_EQ(sent[1].byte, 'b');
    EXPECT_EQ(sent[1].startNs, t0 + c);  // back to back
    EXPECT_EQ(sent[1].endNs, t0 + 2 * c);
    EXPECT_EQ(uart.stats().transmitted, 2u);
}

// With the step at 0 the clock stands still, so 'b' and 'c' both meet a full THR; only the last
// waiting byte survives.
TEST_F(EmulatedUartTest, ByteWrittenToAFullThrReplacesTheWaitingOne) {
    setReg(reg::kThr, 'a');
    setReg(reg::kThr, 'b');
    setReg(reg::kThr, 'c');
    clock.advance(2 * kChar115200Ns);
    EXPECT_EQ(lsr() & kTxBits, kTxBits);
    const auto sent = line->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].byte, 'a');
    EXPECT_EQ(sent[1].byte, 'c');
}

TEST_F(EmulatedUartTest, BlockIsFramedByDtrAndGoesOutBackToBack) {
    // A step per reading makes SendBlock's own polling move time; the trace is cleared so SetUp's
    // events do not open the list.
    constexpr std::int64_t kStepNs = 500;
    clock.setStep(kStepNs);
    uart.trace().clear();
    const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    SendBlock(frame, sizeof frame);

    const auto events = uart.trace().events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, Kind::DtrRaised);
    EXPECT_EQ(events.back().kind, Kind::DtrDropped);
    const auto starts = ofKind(events, Kind::ByteStart);
    const auto ends = ofKind(events, Kind::ByteEnd);
    ASSERT_EQ(starts.size(), sizeof frame);
    ASSERT_EQ(ends.size(), sizeof frame);
    EXPECT_EQ(ofKind(events, Kind::DtrRaised).size(), 1u);  // never dropped and raised between
    EXPECT_EQ(ofKind(events, Kind::DtrDropped).size(), 1u);
    EXPECT_LT(events.front().timeNs, starts.front().timeNs);
    EXPECT_GE(events.back().timeNs, ends.back().timeNs);
    for (std::size_t i = 0; i < sizeof frame; ++i) {
        EXPECT_EQ(starts[i].byte, frame[i]);
        EXPECT_EQ(ends[i].timeNs - starts[i].timeNs, kChar115200Ns);
        // Back to back: only the few bus cycles of noticing TEMT and writing THR between.
        if (i > 0) {
            // 20 steps is 10,000 ns, about an eighth of a character, so a slept gap would fail
            // while a polled one fits.
            EXPECT_LE(starts[i].timeNs - ends[i - 1].timeNs, 20 * kStepNs) << i;
        }
    }
    EXPECT_FALSE(uart.dtr());
}

TEST(EmulatedUartFifo, EveryPartSendsABlockBackToBackAndDropsDtrAtTemt) {
    constexpr std::int64_t kStepNs = 500;
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        SCOPED_TRACE(UartKindName(kind));
        ManualClock clock{kStepNs};
        auto* line = new TestLine;
        EmulatedUart uart{clock, std::unique_ptr<LineEnd>(line), kind};
        const UartBinding bound(&uart, &clock);
        SetPortAndBaud("3f8", "115200");
        // Depth 1 for the 16450, 16 for the 16550A, 64 for the 16750.
        EXPECT_EQ(FifoDepth(), kind == UartKind::U16450 ? 1u : kind == UartKind::U16550A ? 16u : 64u);
        uart.trace().enable(true);
        std::vector<std::uint8_t> frame(100);
        // i * 7 is cut to a byte, giving a run of varied values whose order can be checked at the
        // line.
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
        SendBlock(frame.data(), static_cast<std::int32_t>(frame.size()));

        const auto events = uart.trace().events();
        const auto starts = ofKind(events, Kind::ByteStart);
        const auto ends = ofKind(events, Kind::ByteEnd);
        ASSERT_EQ(starts.size(), frame.size());
        ASSERT_EQ(ends.size(), frame.size());
        EXPECT_EQ(ofKind(events, Kind::DtrRaised).size(), 1u);
        ASSERT_EQ(ofKind(events, Kind::DtrDropped).size(), 1u);
        EXPECT_LT(ofKind(events, Kind::DtrRaised)[0].timeNs, starts.front().timeNs);
        const std::int64_t dtrDown = ofKind(events, Kind::DtrDropped)[0].timeNs;
        EXPECT_GE(dtrDown, ends.back().timeNs);
        EXPECT_LE(dtrDown - ends.back().timeNs, 10 * kStepNs) << "polled, not slept, at the end";
        for (std::size_t i = 0; i < frame.size(); ++i) {
            EXPECT_EQ(starts[i].byte, frame[i]);
            if (i > 0) {
                EXPECT_LE(starts[i].timeNs - ends[i - 1].timeNs, 20 * kStepNs) << i;
            }
        }
        EXPECT_EQ(line->sent().size(), frame.size());
    }
}

TEST(EmulatedUartFifo, ABlockStaysWholeWhenADriverReprogrammedTheDivisorBehindSet) {
    // A serial driver that opened the same UART writes its own rate (9600,
    // divisor 12) over the chosen one; the frame must still leave back to back.
    constexpr std::int64_t kStepNs = 500;
    constexpr std::uint16_t kDriverDivisor = 12;
    for (const char* chosen : {"300", "4800", "115200"}) {
        SCOPED_TRACE(chosen);
        ManualClock clock{kStepNs};
        auto* line = new TestLine;
        EmulatedUart uart{clock, std::unique_ptr<LineEnd>(line), UartKind::U16550A};
        const UartBinding bound(&uart, &clock);
        // A chosen rate is set first, then a driver-style write puts divisor 12 (9600) under it
        // with the latch closed again.
        SetPortAndBaud("3f8", chosen);
        uart.out(kBase + reg::kLcr, reg::kLcrDivisorLatch | reg::kLcr8N1);
        uart.out(kBase + reg::kDll, kDriverDivisor);
        uart.out(kBase + reg::kDlm, 0);
        uart.out(kBase + reg::kLcr, reg::kLcr8N1);
        // Read after the driver's write, so the bounds below are measured against the rate really
        // in the divisor, 1,041,667 ns.
        const std::int64_t charNs = uart.characterTimeNs();
        uart.trace().enable(true);
        std::vector<std::uint8_t> frame(100);
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 5);
        SendBlock(frame.data(), static_cast<std::int32_t>(frame.size()));

        const auto events = uart.trace().events();
        const auto starts = ofKind(events, Kind::ByteStart);
        const auto ends = ofKind(events, Kind::ByteEnd);
        ASSERT_EQ(starts.size(), frame.size());
        ASSERT_EQ(ofKind(events, Kind::DtrDropped).size(), 1u);
        std::int64_t widestGap = 0;
        for (std::size_t i = 1; i < frame.size(); ++i)
            widestGap = std::max(widestGap, starts[i].timeNs - ends[i - 1].timeNs);
        // Every gap between bytes must stay within one and a half characters at the rate the part
        // actually runs.
        EXPECT_LE(widestGap, charNs * 3 / 2);
        const std::int64_t dtrLate = ofKind(events, Kind::DtrDropped)[0].timeNs - ends.back().timeNs;
        EXPECT_GE(dtrLate, 0);
        // A tenth of a ten-bit character is one bit time.
        EXPECT_LE(dtrLate, charNs / 10) << "within one bit of the last stop bit";
    }
}

TEST(EmulatedUartBase, AReaderPollingWhileSetMovesTheBaseNeverSeesABytePhantom) {
    // Nothing comes in. Were the addresses stored one by one outside the reader's
    // lock, a poll between them would read the status at one base (the bus: 0xFF,
    // "data ready") and the data at another.
    EmulatedUart uart{SteadyClock::instance(), std::make_unique<TestLine>()};
    const UartBinding bound(&uart);
    SetPortBase(0x3F8);
    std::atomic<bool> done{false};
    std::atomic<int> phantoms{0}, polls{0};
    // Polls as fast as it can until told to stop; any result without the NoByte flag is counted as
    // a phantom since nothing is sent.
    std::thread reader([&] {
        while (!done) {
            if (!(ReadByte() & NoByte)) ++phantoms;
            ++polls;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return polls.load() > 100; }));
    const int before = polls.load();
    // Keeps switching until both 20,000 moves are done and the reader has polled 20,000 more
    // times, so the two sides interleave.
    for (int i = 0; i < 20000 || polls.load() < before + 20000; ++i) SetPortBase(i % 2 ? 0x2F8 : 0x3F8);
    done = true;
    reader.join();
    EXPECT_EQ(phantoms.load(), 0);
}

TEST_F(EmulatedUartTest, EmptyBlockStillPulsesDtr) {
    clock.setStep(500);
    uart.trace().clear();
    // A null block of length 0 still raises and drops DTR, in that order, and puts nothing on the
    // line.
    SendBlock(nullptr, 0);
    const auto events = uart.trace().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::DtrRaised);
    EXPECT_EQ(events[1].kind, Kind::DtrDropped);
    EXPECT_LT(events[0].timeNs, events[1].timeNs);
    EXPECT_TRUE(line->sent().empty());
}

TEST_F(EmulatedUartTest, ReadByteResultsThroughTheLoopBit) {
    clock.setStep(500);
    // Sets the loop bit through the bound port's I/O, so what SendByte writes comes back to the
    // receiver inside the part.
    CurrentPortIo().out(PortMCR, reg::kMcrLoop);
    EXPECT_EQ(ReadByte(), NoByte);
    SendByte(0x00);
    // 0x00 and 0xFF bracket the byte range: a zero byte reads as a plain 0x0000, told from an
    // empty receiver only by the NoByte flag.
    EXPECT_EQ(ReadByte(), 0x0000);
    EXPECT_EQ(ReadByte(), NoByte);
    SendByte(0xFF);
    EXPECT_EQ(ReadByte(), 0x00FF);
    EXPECT_TRUE(line->sent().empty());  // in loop mode nothing reaches the pin
}

TEST(EmulatedUartLoopback, ReadByteResultsThroughTheLoopbackPlug) {
    ManualClock clock{500};
    // The loopback plug returns each sent byte to the part's own receiver.
    EmulatedUart uart{clock, std::make_unique<LoopbackLine>()};
    const UartBinding bound(&uart, &clock);
    SetPortAndBaud("2f8", "9600");
    const std::uint8_t zero = 0x00;
    const std::uint8_t ff = 0xFF;
    EXPECT_EQ(ReadByte(), NoByte);
    SendBlock(&zero, 1);
    EXPECT_EQ(ReadByte(), 0x0000);
    EXPECT_EQ(ReadByte(), NoByte);
    SendBlock(&ff, 1);
    EXPECT_EQ(ReadByte(), 0x00FF);
    // Each byte is read before the next is sent, so none is lost.
    EXPECT_EQ(uart.stats().overruns, 0u);
}

TEST_F(EmulatedUartTest, ABytesArrivalRingsTheBoundPartsBellOnly) {
    // The bell of the part bound in the fixture, the one the free functions poll.
    WakeBell& bell = TheUart().arrivals;
    const std::int64_t c = kChar115200Ns;
    ManualClock otherClock{0};
    TestLine* otherLine = new TestLine;
    EmulatedUart other{otherClock, std::unique_ptr<LineEnd>(otherLine), UartKind::U16450};
    std::uint64_t before = bell.rings();
    // 'other' is never bound; its arrival must not ring the bound part's bell.
    otherLine->inject('x', otherClock.peekNs());
    otherClock.advance(2 * c);
    other.advance();
    EXPECT_EQ(bell.rings(), before);  // not the part the tool polls
    line->inject('a', clock.peekNs());
    uart.advance();
    EXPECT_EQ(bell.rings(), before);  // still shifting in
    clock.advance(2 * c);
    uart.advance();
    EXPECT_GT(bell.rings(), before);  // in the receiver: the reader may look now
}

// A line end whose far end waits, counting the room the part tells it of.
class HeldLine final : public LineEnd {
public:
    // The receiver it is given is where read hands its bytes.
    void connect(LineReceiver* receiver) override { receiver_ = receiver; }
    bool farEndCanWait() const override { return true; }
    void transmit(std::uint8_t, std::int64_t, std::int64_t) override {}
    // Counts every time the part says room was freed.
    void roomFreed() override { ++freed; }
    // Hands the whole string to the part as one read input at atNs.
    void read(const std::string& bytes, std::int64_t atNs) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        receiver_->receive({std::span(data, bytes.size()), atNs, LineInput::Timing::Read});
    }
    LineReceiver* receiver_ = nullptr;
    std::atomic<int> freed{0};
};

// The accept-input push: a read of a full part lets the next held byte in, and the line end hears
// of the room within that read, with no clock moving and nobody looking again.
TEST(EmulatedUartHeld, AReadOfAFullReceiverTellsTheLineEndOfTheRoomAtOnce) {
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        SCOPED_TRACE(UartKindName(kind));
        // Each reading moves the clock a whole second, far more than the 8.7 ms that 100
        // characters take at 115200, so only room limits how much gets in.
        ManualClock clock{1'000'000'000};
        auto* line = new HeldLine;
        EmulatedUart uart{clock, std::unique_ptr<LineEnd>(line), kind};
        UartBinding binding{&uart, &clock};
        SetPortAndBaud("3f8", "115200");
        const std::string answer(100, 'a');
        line->read(answer, clock.peekNs());
        uart.advance();
        const std::size_t held = uart.inputPending();
        // The receiver fills to its depth and the rest stays held: 99 bytes on the 16450, 84 on
        // the 16550A, 36 on the 16750.
        ASSERT_EQ(held, answer.size() - uart.fifoDepth());  // the rest waits for room
        const int before = line->freed.load();
        // Reading RBR frees one place; the line end must hear of it and one held byte move in
        // before this read returns.
        EXPECT_EQ(uart.in(kBase + reg::kRbr), 'a');
        EXPECT_GT(line->freed.load(), before);
        EXPECT_EQ(uart.inputPending(), held - 1);
    }
}

TEST_F(EmulatedUartTest, ReceivedBytesShiftInNoFasterThanTheLineRate) {
    const std::int64_t c = kChar115200Ns;
    const std::int64_t t0 = clock.peekNs();
    // A byte finishes one character after it starts, and starts at its arrival or at the end of
    // the byte before, whichever is later.
    line->inject('a', t0);
    line->inject('b', t0);           // arrived together: follows 'a'
    line->inject('c', t0 + 10 * c);  // arrives later: starts when it arrives
    clock.advance(20 * c);
    uart.advance();
    const auto received = ofKind(uart.trace().events(), Kind::ByteReceived);
    ASSERT_EQ(received.size(), 3u);
    // 'a' ends at c and 'b' back to back at 2c; 'c' arrives at 10c on an idle line and ends at
    // 11c.
    EXPECT_EQ(received[0].timeNs, t0 + c);
    EXPECT_EQ(received[1].timeNs, t0 + 2 * c);
    EXPECT_EQ(received[2].timeNs, t0 + 11 * c);
    EXPECT_EQ(uart.inputPending(), 0u);
}

TEST_F(EmulatedUartTest, UnreadByteIsOverrunByTheNext) {
    // Both bytes arrive together on the one-byte part, so the second finishes while the first is
    // still unread.
    line->inject(0x11, clock.peekNs());
    line->inject(0x22, clock.peekNs());
    clock.advance(2 * kChar115200Ns);
    // The transmitter is idle, so THRE and TEMT are set beside data ready and overrun.
    EXPECT_EQ(lsr(), reg::kLsrDataReady | reg::kLsrOverrun | kTxBits);
    EXPECT_EQ(lsr(), reg::kLsrDataReady | kTxBits);  // OE lasts until the LSR read
    // The receiver holds the later byte; 0x11 is the one overrun.
    EXPECT_EQ(reg(reg::kRbr), 0x22);
    EXPECT_EQ(lsr() & reg::kLsrDataReady, 0);
    const auto stats = uart.stats();
    EXPECT_EQ(stats.received, 1u);  // kept; the other one is the overrun
    EXPECT_EQ(stats.overruns, 1u);
}

TEST_F(EmulatedUartTest, TwoPollersTakeEachByteExactlyOnce) {
    // Each reading moves 500 ns, so an 86,806 ns character spans about 170 readings and a byte is
    // taken before the next can overrun it.
    clock.setStep(500);
    constexpr int kCount = 256;
    for (int i = 0; i < kCount; ++i) line->inject(static_cast<std::uint8_t>(i), clock.peekNs());

    std::atomic<int> taken{0};
    // Both threads poll through the same bound part until together they have taken all 256; a
    // timeout just ends the loop and the checks below show the loss.
    auto takeAll = [&](std::vector<int>& got) {
        const bool done = waitUntil([&] {
            const std::uint16_t r = ReadByte();
            if (!(r & NoByte)) {
                got.push_back(r);
                ++taken;
            }
            return taken.load() >= kCount;
        });
        (void)done;
    };
    std::vector<int> first, second;
    std::thread other([&] { takeAll(second); });
    takeAll(first);
    other.join();

    // Each thread's own bytes must stay in stream order even though the two share them out.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));  // each in stream order
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
    std::vector<int> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end());
    std::vector<int> stream(kCount);
    for (int i = 0; i < kCount; ++i) stream[i] = i;
    EXPECT_EQ(all, stream);  // nothing lost, nothing twice
    EXPECT_EQ(uart.stats().overruns, 0u);
}

TEST_F(EmulatedUartTest, AbsentUartReadsFloatingBusAndSwallowsWrites) {
    setReg(reg::kScr, 0x42);
    // While absent the part reads the floating bus everywhere and the write of 0x99 is dropped, so
    // the earlier 0x42 is back once the fault is cleared.
    uart.setFault(UartFault::Absent);
    setReg(reg::kScr, 0x99);
    for (std::uint16_t offset = 0; offset < reg::kPortCount; ++offset)
        EXPECT_EQ(reg(offset), reg::kFloatingBus) << "offset " << offset;
    uart.setFault(UartFault::None);
    EXPECT_EQ(reg(reg::kScr), 0x42);
}

TEST_F(EmulatedUartTest, StuckTransmitterTimesOutWithinItsBoundAndLeavesDtrLow) {
    constexpr std::int64_t kStepNs = 10'000;
    clock.setStep(kStepNs);
    // The shifter never finishes, so SendBlock's wait must give up by throwing
    // ETransmitterTimeout.
    uart.setFault(UartFault::StuckTransmitter);
    const std::uint8_t byte = 0x55;
    const std::int64_t before = clock.peekNs();
    EXPECT_THROW(SendBlock(&byte, 1), ETransmitterTimeout);
    const std::int64_t took = clock.peekNs() - before;
    const std::int64_t bound = TransmitWaitBoundNs(3);
    // The wait lasts at least its bound and ends within 200 steps, 2 ms, after it.
    EXPECT_GE(took, bound);
    EXPECT_LE(took, bound + 200 * kStepNs);
    // DTR is dropped even though SendBlock left by throwing.
    EXPECT_FALSE(uart.dtr());
    EXPECT_EQ(uart.trace().events().back().kind, Kind::DtrDropped);
    EXPECT_TRUE(line->sent().empty());
}

TEST_F(EmulatedUartTest, DriverTextLeavesAtTheLineRateWithTemtLowUntilDone) {
    const std::int64_t c = kChar115200Ns;
    const std::int64_t t0 = clock.peekNs();
    // Writing before driverOpen throws.
    EXPECT_THROW(uart.driverWrite("x"), Exception);  // not open
    uart.driverOpen();
    ASSERT_TRUE(uart.driverIsOpen());
    uart.driverWrite("hello");
    // The first byte goes straight to the shifter, so four of the five wait.
    EXPECT_EQ(uart.driverPending(), 4u);  // 'h' already shifting
    EXPECT_EQ(lsr() & reg::kLsrTransmitterEmpty, 0);
    // At 5c − 1 the 'o' is still shifting, so TEMT is low and the line has recorded four finished
    // bytes.
    clock.advance(5 * c - 1);
    EXPECT_EQ(lsr() & reg::kLsrTransmitterEmpty, 0);
    EXPECT_EQ(line->sent().size(), 4u);
    clock.advance(1);
    EXPECT_EQ(lsr() & kTxBits, kTxBits);
    const auto sent = line->sent();
    ASSERT_EQ(sent.size(), 5u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].byte, std::string("hello")[i]);
        EXPECT_EQ(sent[i].startNs, t0 + static_cast<std::int64_t>(i) * c);
        EXPECT_EQ(sent[i].endNs, t0 + static_cast<std::int64_t>(i + 1) * c);
    }
}

TEST_F(EmulatedUartTest, ReceivedBytesStillReachThePollersWhileTheDriverIsOpen) {
    // Opening the driver side must not take received bytes away from ReadByte.
    uart.driverOpen();
    line->inject('r', clock.peekNs());
    clock.advance(kChar115200Ns);
    EXPECT_EQ(ReadByte(), 'r');
    EXPECT_EQ(ReadByte(), NoByte);
}

TEST(EmulatedUartService, DriverBytesLeaveWithNobodyTouchingTheRegisters) {
    auto* line = new TestLine;
    // Real time and no register reads during the wait, so only the part's own servicing can move
    // the driver's text out.
    EmulatedUart uart{SteadyClock::instance(), std::unique_ptr<LineEnd>(line)};
    // Divisor 1 and 8N1 give 115200 baud, so each byte must take 86,806 ns.
    uart.out(reg::kLcr, reg::kLcrDivisorLatch);
    uart.out(reg::kDll, 1);
    uart.out(reg::kDlm, 0);
    uart.out(reg::kLcr, reg::kLcr8N1);
    uart.driverOpen();
    uart.driverWrite("abc");
    ASSERT_TRUE(waitUntil([&] { return line->sent().size() == 3; }));
    const auto sent = line->sent();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].endNs - sent[i].startNs, kChar115200Ns);
        if (i > 0) {
            // Back to back: each start equals the previous end exactly.
            EXPECT_EQ(sent[i].startNs, sent[i - 1].endNs);
        }
    }
    EXPECT_EQ(uart.stats().transmitted, 3u);
}

}  // namespace
}  // namespace tarvix
