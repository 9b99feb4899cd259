// The part model alone: registers, FIFOs and timing, on times the test gives, with no thread.
#include "emulator/uart_model.h"

#include "uart/registers.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvix {
namespace {

constexpr std::int64_t kChar = 86'806;  // 8N1 at divisor 1
constexpr std::uint8_t kTxBits = reg::kLsrThrEmpty | reg::kLsrTransmitterEmpty;

struct Sent {
    std::uint8_t byte;
    std::int64_t startNs;
    std::int64_t endNs;
};

class Wire final : public LineEnd {
public:
    void connect(LineReceiver*) override {}
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) override {
        sent.push_back({byte, startNs, endNs});
    }
    std::vector<Sent> sent;
};

// A part at 115200 8N1, its FIFOs as the row says (FCR written with the latch open, as line set-up does).
void SetUp115200(UartModel& model, std::uint8_t fcr) {
    model.out(reg::kLcr, reg::kLcrDivisorLatch | reg::kLcr8N1, 0);
    model.out(reg::kDll, 1, 0);
    model.out(reg::kDlm, 0, 0);
    model.out(reg::kFcr, fcr, 0);
    model.out(reg::kLcr, reg::kLcr8N1, 0);
}

struct Part {
    Part(UartKind kind, std::uint8_t fcr) : model(kind, &wire) { SetUp115200(model, fcr); }
    std::uint8_t lsr(std::int64_t t) { return model.in(reg::kLsr, t); }
    Wire wire;
    UartModel model;
};

const char* name(UartKind kind) { return UartKindName(kind); }

TEST(UartModel, FifoControlAndIdentificationByPart) {
    struct Row {
        UartKind kind;
        std::uint8_t fcr;
        bool latchOpen;  // while FCR was written
        std::uint8_t iir;
        std::size_t depth;
    };
    const Row table[] = {
        {UartKind::U16450, reg::kFcrSetUp, true, 0x01, 1},    // lands on nothing
        {UartKind::U16550A, reg::kFcrSetUp, true, 0xC1, 16},  // ignores bit 5
        {UartKind::U16550A, 0x01, false, 0xC1, 16},
        {UartKind::U16550A, 0xC7, false, 0xC1, 16},                  // trigger bits accepted
        {UartKind::U16550A, 0x00, false, 0x01, 1},                   // off: a 16450
        {UartKind::U16550A, reg::kFcrClearReceive, false, 0x01, 1},  // no enable bit: nothing else counts
        {UartKind::U16750, reg::kFcrSetUp, true, 0xE1, 64},
        {UartKind::U16750, reg::kFcrSetUp, false, 0xC1, 16},  // bit 5 only with the latch open
        {UartKind::U16750, 0x00, true, 0x01, 1},
    };
    for (const Row& row : table) {
        Wire wire;
        UartModel m(row.kind, &wire);
        m.out(reg::kLcr, row.latchOpen ? reg::kLcrDivisorLatch : 0, 0);
        m.out(reg::kFcr, row.fcr, 0);
        m.out(reg::kLcr, reg::kLcr8N1, 0);
        EXPECT_EQ(m.in(reg::kIir, 0), row.iir) << name(row.kind) << " FCR " << int(row.fcr);
        EXPECT_EQ(m.fifoDepth(), row.depth) << name(row.kind) << " FCR " << int(row.fcr);
    }
}

TEST(UartModel, ReceiverHoldsItsDepthAndLosesOnlyWhatCompletesWhenFull) {
    // Depth + 1 bytes arrive back to back and nobody reads until all are in.
    struct Row {
        UartKind kind;
        std::uint8_t fcr;
        std::size_t depth;
        bool keepsNewest;  // a 16450's RBR is overwritten; a FIFO keeps what it holds
    };
    const Row table[] = {
        {UartKind::U16450, reg::kFcrSetUp, 1, true}, {UartKind::U16550A, 0x00, 1, true},
        {UartKind::U16750, 0x00, 1, true},           {UartKind::U16550A, reg::kFcrSetUp, 16, false},
        {UartKind::U16750, 0x01, 16, false},         {UartKind::U16750, reg::kFcrSetUp, 64, false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::string(name(row.kind)) + " FCR " + std::to_string(row.fcr));
        Part p(row.kind, row.fcr);
        const std::size_t n = row.depth + 1;
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(p.model.lineInput(static_cast<std::uint8_t>(i), 0));
        const std::int64_t allIn = static_cast<std::int64_t>(n) * kChar;
        EXPECT_EQ(p.lsr(allIn - kChar) & reg::kLsrOverrun, 0) << "full, but nothing lost yet";
        EXPECT_EQ(p.lsr(allIn), reg::kLsrDataReady | reg::kLsrOverrun | kTxBits);
        EXPECT_EQ(p.lsr(allIn), reg::kLsrDataReady | kTxBits) << "OE lasts until the status is read";
        std::vector<std::uint8_t> got;
        while (p.lsr(allIn) & reg::kLsrDataReady) got.push_back(p.model.in(reg::kRbr, allIn));
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < row.depth; ++i) expected.push_back(static_cast<std::uint8_t>(i));
        if (row.keepsNewest) expected.back() = static_cast<std::uint8_t>(row.depth);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(p.model.stats().received, row.depth);
        EXPECT_EQ(p.model.stats().overruns, 1u);
    }
}

TEST(UartModel, TransmitFifoLeavesBackToBackWithThreAtEmptyAndTemtAfterTheLastStopBit) {
    Part p(UartKind::U16550A, reg::kFcrSetUp);
    // 17 fit: one straight into the shifter, 16 in the FIFO; the 18th is refused.
    for (int i = 0; i < 18; ++i) p.model.out(reg::kThr, static_cast<std::uint8_t>('a' + i), 0);
    EXPECT_EQ(p.model.stats().txDropped, 1u);
    EXPECT_EQ(p.lsr(0) & kTxBits, 0);
    EXPECT_EQ(p.lsr(16 * kChar - 1) & kTxBits, 0) << "the last byte still waits in the FIFO";
    EXPECT_EQ(p.lsr(16 * kChar) & kTxBits, reg::kLsrThrEmpty) << "FIFO empty, the last byte shifting";
    EXPECT_EQ(p.lsr(17 * kChar - 1) & kTxBits, reg::kLsrThrEmpty);
    EXPECT_EQ(p.lsr(17 * kChar) & kTxBits, kTxBits);
    ASSERT_EQ(p.wire.sent.size(), 17u);
    for (std::size_t i = 0; i < p.wire.sent.size(); ++i) {
        EXPECT_EQ(p.wire.sent[i].byte, 'a' + i);
        EXPECT_EQ(p.wire.sent[i].startNs, static_cast<std::int64_t>(i) * kChar);
        EXPECT_EQ(p.wire.sent[i].endNs, static_cast<std::int64_t>(i + 1) * kChar);
    }
}

TEST(UartModel, ClearBitsEmptyTheirFifoButNotTheShifter) {
    Part p(UartKind::U16550A, reg::kFcrSetUp);
    for (int i = 0; i < 3; ++i) p.model.lineInput(0x55, 0);
    for (int i = 0; i < 3; ++i) p.model.out(reg::kThr, static_cast<std::uint8_t>('x' + i), 3 * kChar);
    p.model.out(reg::kFcr, reg::kFcrEnable | reg::kFcrClearReceive | reg::kFcrClearTransmit, 3 * kChar);
    EXPECT_EQ(p.lsr(3 * kChar) & reg::kLsrDataReady, 0);
    EXPECT_EQ(p.lsr(3 * kChar) & kTxBits, reg::kLsrThrEmpty);
    EXPECT_EQ(p.lsr(4 * kChar) & kTxBits, kTxBits);
    ASSERT_EQ(p.wire.sent.size(), 1u);
    EXPECT_EQ(p.wire.sent[0].byte, 'x');
    // Turning the FIFOs off empties them too.
    p.model.lineInput(0x66, 4 * kChar);
    p.model.advanceTo(5 * kChar);
    p.model.out(reg::kFcr, 0x00, 5 * kChar);
    EXPECT_EQ(p.lsr(5 * kChar) & reg::kLsrDataReady, 0);
}

TEST(UartModel, TimeNeverRunsBackwards) {
    Part p(UartKind::U16450, 0);
    p.model.out(reg::kThr, 'a', 10 * kChar);
    EXPECT_EQ(p.lsr(kChar) & reg::kLsrTransmitterEmpty, 0) << "an earlier time counts as the latest seen";
    EXPECT_EQ(p.lsr(11 * kChar) & reg::kLsrTransmitterEmpty, reg::kLsrTransmitterEmpty);
    ASSERT_EQ(p.wire.sent.size(), 1u);
    EXPECT_EQ(p.wire.sent[0].startNs, 10 * kChar);
}

// A far end that waits sends its next start bit only while the receiver has room, so a reader
// late by many FIFO times loses nothing and still reads each byte one character after the last;
// a wire keeps sending and the full receiver loses the rest, with OE.
TEST(UartModel, AFarEndThatWaitsLosesNothingToALateReaderAndAWireOverruns) {
    constexpr std::size_t kSent = 200;
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        for (const bool waits : {true, false}) {
            SCOPED_TRACE(std::string(name(kind)) + (waits ? " far end waits" : " wire"));
            Part p(kind, reg::kFcrSetUp);
            p.model.setFarEndWaits(waits);
            for (std::size_t i = 0; i < kSent; ++i) p.model.lineInput(static_cast<std::uint8_t>(i), 0);
            // Stalled for far longer than the whole stream takes.
            std::int64_t t = 1'000'000'000;
            p.model.advanceTo(t);
            const std::size_t depth = p.model.fifoDepth();
            EXPECT_EQ(p.model.receiveLevel(), depth);
            EXPECT_EQ(p.model.receiveHeld(), waits);
            std::vector<std::uint8_t> got;
            bool overrun = false;
            for (int polls = 0; polls < 10'000 && got.size() < kSent; ++polls) {
                const std::uint8_t lsr = p.lsr(t);
                overrun |= (lsr & reg::kLsrOverrun) != 0;
                if (lsr & reg::kLsrDataReady) {
                    got.push_back(p.model.in(reg::kRbr, t));
                } else {
                    t += kChar / 4;  // polled four times a character once caught up
                }
            }
            if (waits) {
                ASSERT_EQ(got.size(), kSent);
                for (std::size_t i = 0; i < kSent; ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << i;
                EXPECT_FALSE(overrun);
                EXPECT_EQ(p.model.stats().overruns, 0u);
            } else {
                EXPECT_TRUE(overrun);
                EXPECT_EQ(p.model.stats().overruns, kSent - depth);
                EXPECT_EQ(got.size(), depth);
            }
        }
    }
}

// A byte the far wire has already sent enters the moment a read makes room: the part catches up
// with a far end that waited instead of falling a character further behind with each byte.
TEST(UartModel, AHeldByteThatIsDueEntersWhenAReadMakesRoom) {
    Part p(UartKind::U16450, reg::kFcrSetUp);
    p.model.setFarEndWaits(true);
    const std::uint8_t bytes[] = {0x41, 0x42, 0x43};
    for (std::size_t i = 0; i < 3; ++i) p.model.lineInputRead(bytes[i], 3 * kChar, 2 - i);
    const std::int64_t late = 50 * kChar;
    EXPECT_EQ(p.model.in(reg::kRbr, late), 0x41);
    EXPECT_EQ(p.lsr(late) & reg::kLsrDataReady, reg::kLsrDataReady);
    EXPECT_EQ(p.model.in(reg::kRbr, late), 0x42);
    EXPECT_EQ(p.model.in(reg::kRbr, late), 0x43);
    EXPECT_EQ(p.lsr(late) & reg::kLsrDataReady, 0);
}

class Recorder final : public TraceListener {
public:
    void traceEvent(const TraceEvent& e) override { events.push_back(e); }
    std::vector<TraceEvent> of(TraceEvent::Kind kind) const {
        std::vector<TraceEvent> out;
        for (const TraceEvent& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<TraceEvent> events;
};

// A part at 115200 8N1 whose far end waits for room in its receiver, its line events recorded.
struct HeldPart {
    HeldPart(UartKind kind, std::uint8_t fcr) : model(kind, nullptr, &rec) {
        SetUp115200(model, fcr);
        model.setFarEndWaits(true);
    }
    Recorder rec;
    UartModel model;
};

// A 25-byte answer read at once while the reader is 20 ms late: its bytes keep the far wire's
// times, back to back and ending at the read, whatever the full receiver does; the wait shows
// as a hold of its own, and once the reader comes every byte is there at once.
TEST(UartModel, AReadBatchKeepsTheFarWiresTimesAndTheHoldIsToldApart) {
    constexpr std::int64_t kRead = 10'000'000;
    constexpr std::int64_t kReaderLate = 20'000'000;
    constexpr std::size_t kAnswer = 25;
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        SCOPED_TRACE(name(kind));
        HeldPart p(kind, reg::kFcrSetUp);
        Recorder& rec = p.rec;
        UartModel& m = p.model;
        rec.events.clear();
        for (std::size_t i = 0; i < kAnswer; ++i) m.lineInputRead(static_cast<std::uint8_t>(i), kRead, kAnswer - 1 - i);
        const auto wire = rec.of(TraceEvent::Kind::ByteReceived);
        ASSERT_EQ(wire.size(), kAnswer);
        for (std::size_t i = 0; i < kAnswer; ++i)
            EXPECT_EQ(wire[i].timeNs, kRead - static_cast<std::int64_t>(kAnswer - 1 - i) * kChar) << i;
        std::vector<std::uint8_t> got;
        const std::int64_t t = kRead + kReaderLate;
        while (m.in(reg::kLsr, t) & reg::kLsrDataReady) got.push_back(m.in(reg::kRbr, t));
        ASSERT_EQ(got.size(), kAnswer);
        const auto held = rec.of(TraceEvent::Kind::ReceiveHeld);
        const auto resumed = rec.of(TraceEvent::Kind::ReceiveResumed);
        const bool fits = m.fifoDepth() >= kAnswer;
        ASSERT_EQ(held.size(), fits ? 0u : 1u);
        ASSERT_EQ(resumed.size(), held.size());
        if (!fits) {
            EXPECT_EQ(held[0].timeNs, kRead);
            EXPECT_EQ(resumed[0].timeNs, t);
            EXPECT_EQ(resumed[0].spanNs, kReaderLate);
        }
        // No byte of the answer waits after the reader came: the part is back with the far end.
        EXPECT_EQ(m.inputPending(), 0u);
    }
}

// A far end streaming at the line rate while the reader stalls for 50 ms: once the reader is back
// the part takes the backlog at once and keeps up again, its hold-back back under one FIFO and
// one read, every byte in order.
TEST(UartModel, AfterAStallThePartCatchesUpWithAStream) {
    constexpr std::size_t kRead = 64;  // what the line end reads at a time
    constexpr std::int64_t kStallNs = 50'000'000;
    constexpr std::int64_t kRunNs = 400'000'000;
    HeldPart p(UartKind::U16550A, reg::kFcrSetUp);
    Recorder& rec = p.rec;
    UartModel& m = p.model;
    const std::int64_t batchNs = static_cast<std::int64_t>(kRead) * kChar;
    const std::int64_t bound = static_cast<std::int64_t>(m.fifoDepth() + kRead);
    std::uint8_t next = 0, expected = 0;
    std::int64_t nextReadNs = batchNs;
    std::size_t got = 0;
    for (std::int64_t t = 0; t < kRunNs; t += 8 * kChar) {
        for (; nextReadNs <= t; nextReadNs += batchNs)
            for (std::size_t i = 0; i < kRead; ++i) m.lineInputRead(next++, nextReadNs, kRead - 1 - i);
        if (t < kStallNs) continue;
        while (m.in(reg::kLsr, t) & reg::kLsrDataReady) {
            ASSERT_EQ(m.in(reg::kRbr, t), expected++) << got;
            ++got;
        }
        if (t > kStallNs + 2 * batchNs) {
            ASSERT_LE(m.inputPending(), static_cast<std::size_t>(bound)) << t;
        }
    }
    EXPECT_GT(got, kRunNs / kChar * 9 / 10);
    for (const TraceEvent& e : rec.of(TraceEvent::Kind::ReceiveResumed))
        if (e.timeNs > kStallNs + 2 * batchNs) {
            EXPECT_LE(e.spanNs, bound * kChar) << e.timeNs;
        }
}

// Reads closer together than the line rate never time a byte after the read that brought it.
TEST(UartModel, ReadsFasterThanTheLineNeverTimeAByteAfterItsRead) {
    HeldPart p(UartKind::U16550A, 0);
    Recorder& rec = p.rec;
    UartModel& m = p.model;
    m.lineInputRead(1, 1'000'000, 0);
    m.lineInputRead(2, 1'000'000 + kChar / 2, 0);
    const auto wire = rec.of(TraceEvent::Kind::ByteReceived);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1].timeNs - wire[0].timeNs, kChar / 2);
}

// A read the line end put off because the part had no room is no gap on the far wire; a read
// late for no reason of ours is.
TEST(UartModel, AReadPutOffForRoomFollowsWithNoGap) {
    for (const bool afterHold : {true, false}) {
        HeldPart p(UartKind::U16550A, 0);
        Recorder& rec = p.rec;
        UartModel& m = p.model;
        m.lineInputRead(1, 1'000'000, 0);
        m.lineInputRead(2, 31'000'000, 0, 0, afterHold);
        const auto wire = rec.of(TraceEvent::Kind::ByteReceived);
        ASSERT_EQ(wire.size(), 2u);
        EXPECT_EQ(wire[1].timeNs - wire[0].timeNs, afterHold ? kChar : 30'000'000) << afterHold;
    }
}

// Errors the far end's own line brought show in LSR with their byte and last until LSR is read;
// an overrun at the far end shows once the byte after the loss has come.
TEST(UartModel, FarEndLineErrorsShowWithTheirByte) {
    struct Row {
        std::uint8_t errors;
        std::uint8_t shown;
    };
    const Row table[] = {
        {reg::kLsrParityError, reg::kLsrParityError},
        {reg::kLsrFramingError, reg::kLsrFramingError},
        {reg::kLsrBreak | reg::kLsrFramingError, reg::kLsrBreak | reg::kLsrFramingError},
        {reg::kLsrOverrun, reg::kLsrOverrun},
        {0x80 | reg::kLsrParityError, reg::kLsrParityError},  // only error bits are taken
    };
    constexpr std::uint8_t kErrors = reg::kLsrOverrun | reg::kLsrParityError | reg::kLsrFramingError | reg::kLsrBreak;
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A}) {
        for (const Row& row : table) {
            Part p(kind, reg::kFcrSetUp);
            p.model.setFarEndWaits(true);
            p.model.lineInput(0x10, 0);
            p.model.lineInput(0x11, 0, row.errors);
            p.model.lineInput(0x12, 0);
            const std::int64_t t = 10 * kChar;
            // The clean byte first: its status shows none of the next byte's errors, but an overrun
            // (not a byte's own) shows as soon as it happened.
            const std::uint8_t first = p.lsr(t);
            EXPECT_EQ(first & (kErrors & ~reg::kLsrOverrun), 0) << name(kind) << " " << int(row.errors);
            EXPECT_EQ(p.model.in(reg::kRbr, t), 0x10);
            const std::int64_t t2 = t + kChar;  // a 16450 held the byte until the read
            const std::uint8_t second = p.lsr(t2) | (first & reg::kLsrOverrun);
            EXPECT_EQ(second & kErrors, row.shown) << name(kind) << " " << int(row.errors);
            EXPECT_EQ(p.lsr(t2) & kErrors, 0) << "read once, gone";
            EXPECT_EQ(p.model.in(reg::kRbr, t2), 0x11);
            EXPECT_EQ(p.lsr(t2 + kChar) & kErrors, 0);
            EXPECT_EQ(p.model.in(reg::kRbr, t2 + kChar), 0x12);
            EXPECT_EQ(p.model.stats().lineErrors, 1u);
        }
    }
}

}  // namespace
}  // namespace tarvix
