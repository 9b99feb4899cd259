#include "uart/uart.h"

#include "platform/clock.h"
#include "platform/pi_mutex.h"
#include "platform/realtime.h"
#include "platform/str_to_int.h"
#include "uart/line_format.h"
#include "uart/port_io.h"
#include "uart/registers.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarvix {

namespace {

// Bound by a port's own threads; the others use the process's.
thread_local UartState* tBoundUart = nullptr;

UartState& processUart() {
    static UartState state;
    return state;
}

}  // namespace

UartState& TheUart() {
    UartState* bound = tBoundUart;
    return bound ? *bound : processUart();
}

ThreadUartBinding::ThreadUartBinding(UartState* state) : saved_(tBoundUart) { tBoundUart = state; }

ThreadUartBinding::~ThreadUartBinding() { tBoundUart = saved_; }

namespace {

void storeAddresses(std::uint16_t base) {
    PortBase = base;
    PortTHR = static_cast<std::uint16_t>(base + reg::kThr);
    PortRBR = static_cast<std::uint16_t>(base + reg::kRbr);
    PortDLL = static_cast<std::uint16_t>(base + reg::kDll);
    PortDLM = static_cast<std::uint16_t>(base + reg::kDlm);
    PortFCR = static_cast<std::uint16_t>(base + reg::kFcr);
    PortIIR = static_cast<std::uint16_t>(base + reg::kIir);
    PortLCR = static_cast<std::uint16_t>(base + reg::kLcr);
    PortMCR = static_cast<std::uint16_t>(base + reg::kMcr);
    PortLSR = static_cast<std::uint16_t>(base + reg::kLsr);
}

// The backend the tool polls gets the reader's bell. It is never taken back: the one before may be
// gone by now, and a ring from it only wakes the reader once for nothing.
void bindPortIo(PortIo* io) {
    UartState& u = TheUart();
    u.io = io;
    if (io) io->setArrivalBell(&u.arrivals);
}

}  // namespace

UartBinding::UartBinding(PortIo* io, Clock* clock) {
    UartState& u = TheUart();
    saved_ = {u.base.load(),        u.io.load(),        u.clock.load(),       u.divisor.load(),
              u.lineControl.load(), u.fifoDepth.load(), u.farEndWaits.load(), u.observer.load()};
    bindPortIo(io);
    u.clock = clock;
    u.divisor = 0;
    u.lineControl = reg::kLcr8N1;
    u.fifoDepth = 1;
    u.farEndWaits = false;
    u.observer = nullptr;
    storeAddresses(0);
}

UartBinding::~UartBinding() {
    UartState& u = TheUart();
    bindPortIo(saved_.io);
    u.clock = saved_.clock;
    u.divisor = saved_.divisor;
    u.lineControl = saved_.lineControl;
    u.fifoDepth = saved_.fifoDepth;
    u.farEndWaits = saved_.farEndWaits;
    u.observer = saved_.observer;
    storeAddresses(saved_.base);  // the backend it goes back to had taken that base already
}

namespace {

// Lock-free, so a signal handler may set it.
std::atomic<bool> gStopTransmit{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void stopIfAsked() {
    if (gStopTransmit.load(std::memory_order_relaxed)) throw ETransmitStopped("Sending stopped: Tarvix is ending");
}

Clock& uartClock() {
    Clock* c = TheUart().clock.load();
    return c ? *c : SteadyClock::instance();
}

std::uint8_t lsr() { return CurrentPortIo().in(PortLSR.load()); }

[[noreturn]] void failNoUart() {
    char text[200];
    std::snprintf(text, sizeof text,
                  "No UART answers at 0x%X: its line status reads 0x%02X, as an empty bus does. "
                  "Check the I/O address",
                  static_cast<unsigned>(PortBase.load()), static_cast<unsigned>(reg::kFloatingBus));
    throw ENoUart(text);
}

// Reads the status; an empty bus would otherwise pass every transmit wait at once.
std::uint8_t transmitStatus() {
    const std::uint8_t v = lsr();
    if (v == reg::kFloatingBus) failNoUart();
    return v;
}

[[noreturn]] void failTimeout(std::int64_t boundNs) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "The transmitter of the UART at 0x%X did not empty within %lld ms, "
                  "so no working UART answers at that address",
                  static_cast<unsigned>(PortBase.load()), static_cast<long long>((boundNs + 999'999) / 1'000'000));
    throw ETransmitterTimeout(text);
}

// Busy-polls the status register as the hardware wants, but against a clock
// deadline, so a UART that never answers ends in a clear error, not a hang.
void waitForStatus(std::uint8_t bit, std::size_t chars, std::uint32_t slowestBaud = 0, bool stoppable = true) {
    if (transmitStatus() & bit) return;
    const std::int64_t bound = TransmitWaitBoundNs(chars, slowestBaud);
    Clock& clock = uartClock();
    const std::int64_t deadline = clock.nowNs() + bound;
    while (!(transmitStatus() & bit)) {
        if (stoppable) stopIfAsked();
        if (clock.nowNs() >= deadline) failTimeout(bound);
    }
}

// IIR's FIFO bits as line set-up reads them back. An empty bus reads 0xFF,
// which no part shows (bit 4 is always 0), so it counts as no FIFO.
std::size_t fifoDepthFromIir(std::uint8_t iir) {
    if (iir == reg::kFloatingBus || (iir & reg::kIirFifosEnabled) != reg::kIirFifosEnabled) return 1;
    return (iir & reg::kIirFifo64) ? reg::kFifoDepth16750 : reg::kFifoDepth16550;
}

// Bytes written into a FIFO leave one character after another and it cannot
// need us sooner, so the wait sleeps through them and leaves the processor to
// others; a thread that sleeps is also woken promptly, where one that spins is
// preempted for whole time slices.
void sleepUntil(std::int64_t untilNs) {
    Clock& clock = uartClock();
    // In slices, so a stop request is seen soon even at 50 baud.
    constexpr std::int64_t kSliceNs = 10'000'000;
    for (std::int64_t left = untilNs - clock.nowNs(); left > 0; left = untilNs - clock.nowNs()) {
        stopIfAsked();
        clock.sleepForNs(std::min(left, kSliceNs));
    }
}

}  // namespace

void RequestTransmitStop() { gStopTransmit.store(true, std::memory_order_relaxed); }
void ClearTransmitStop() { gStopTransmit.store(false); }
bool TransmitStopRequested() { return gStopTransmit.load(); }

void SetPortIo(PortIo* io) { bindPortIo(io); }

PortIo& CurrentPortIo() {
    PortIo* io = TheUart().io.load();
    if (!io) throw Exception("No port I/O backend is set");
    return *io;
}

void SetUartClock(Clock* clock) { TheUart().clock.store(clock); }

std::string LineRefusal(const LineFormat& asked) {
    // A device's driver answers within a system call, a port server within its round trip.
    constexpr std::int64_t kAnswerWithinNs = 2'000'000'000;
    PortIo* io = TheUart().io.load();
    return io ? io->lineRefusal(asked, kAnswerWithinNs) : std::string();
}

void SetPortBase(std::uint16_t base) {
    // A poller between two of the stores would read the status at one base and the data at another.
    std::lock_guard lock(TheUart().readLock);
    // Told first, so a backend that refuses the base leaves every address as it was.
    if (PortIo* io = TheUart().io.load()) io->baseChanged(base);
    storeAddresses(base);
}

void SetBaudRate(std::uint32_t baud) {
    // A zero rate would divide by zero; refuse it before the latch is opened.
    if (baud == 0) throw Exception("The baud rate 0 is not valid: it must be above 0");
    // While the latch is open offset 0 is DLL, not RBR: a poller that saw data
    // ready would read the divisor as a byte, again and again, until it closes.
    std::lock_guard lock(TheUart().readLock);
    PortIo& io = CurrentPortIo();
    io.out(PortLCR, reg::kLcrDivisorLatch);
    const std::uint32_t divisor = DivisorOfRate(baud);
    io.out(PortDLL, static_cast<std::uint8_t>(divisor & 0xFF));
    io.out(PortDLM, static_cast<std::uint8_t>((divisor >> 8) & 0xFF));
    io.out(PortLCR, reg::kLcr8N1);
    TheUart().divisor = divisor & 0xFFFF;
    TheUart().lineControl = reg::kLcr8N1;
    // Then the FIFOs, on and cleared. A 16750 takes 64 bytes only with the latch
    // open; a 16550A ignores that bit, and on a 16450 the write lands on nothing.
    io.out(PortLCR, reg::kLcrDivisorLatch | reg::kLcr8N1);
    io.out(PortFCR, reg::kFcrSetUp);
    io.out(PortLCR, reg::kLcr8N1);
    TheUart().fifoDepth = fifoDepthFromIir(io.in(PortIIR));
}

void SetFrameShape(const LineFormat& shape) {
    // Refused before the write: the line keeps the shape it had.
    const std::uint8_t lcr = LineControlOf(shape);
    // The latch stays closed, so a poller reading meanwhile still reads RBR.
    CurrentPortIo().out(PortLCR, lcr);
    TheUart().lineControl = lcr;
}

void SetPortAndBaud(std::string_view ioText, std::string_view baudText) {
    const std::int32_t base = StrToInt("$" + std::string(ioText));
    SetPortBase(static_cast<std::uint16_t>(base & 0xFFFF));
    const std::int32_t baud = StrToInt(baudText);
    SetBaudRate(static_cast<std::uint32_t>(baud));
}

void DtrOn() { CurrentPortIo().out(PortMCR, reg::kMcrDtr); }
void DtrOff() { CurrentPortIo().out(PortMCR, reg::kMcrAllOff); }

DtrFrame::~DtrFrame() {
    if (!open_) return;
    try {
        DtrOff();
    } catch (...) {
    }
}

void DtrFrame::end() {
    open_ = false;
    DtrOff();
}

void SendByte(std::uint8_t b) {
    waitForStatus(reg::kLsrThrEmpty, 2);
    CurrentPortIo().out(PortTHR, b);
    waitForStatus(reg::kLsrTransmitterEmpty, 2);
}

void WaitTransmitterEmpty(std::size_t pendingChars, std::uint32_t slowestBaud) {
    waitForStatus(reg::kLsrTransmitterEmpty, pendingChars + 2, slowestBaud);
}

void SetLineObserver(LineObserver* observer) { TheUart().observer = observer; }

std::uint16_t detail::readByteLocked() {
    PortIo& io = CurrentPortIo();
    // The error bits read here belong to the byte at the head of the receiver.
    const std::uint8_t status = io.in(PortLSR);
    if (!(status & reg::kLsrDataReady)) return NoByte;
    const std::uint8_t byte = io.in(PortRBR);
    if (LineObserver* observer = TheUart().observer.load()) observer->byteRead(byte, status, uartClock().nowNs());
    return byte;
}

std::uint16_t ReadByte() {
    std::lock_guard lock(TheUart().readLock);
    return detail::readByteLocked();
}

namespace {

// How fast the transmitter really drains, learnt from the part itself: a
// driver that opened the same UART may have programmed another divisor than
// line set-up did, so the divisor written is only a first guess.
class DrainPace {
public:
    // One character time, known once a batch has been seen to drain (0 before).
    std::int64_t characterNs() const { return charNs_; }

    // Waits for `bit` after a batch of `batch` bytes written at `writtenAtNs`,
    // sleeping through the time those bytes cannot fail to need; returns when
    // the bit shows. `charsBefore`: characters that must leave before the bit
    // sets (the batch less one for THRE, the whole batch for TEMT).
    void wait(std::uint8_t bit, std::int64_t writtenAtNs, std::int64_t charsBefore, std::size_t boundChars) {
        Clock& clock = uartClock();
        // Before the pace is known, the fastest the part can run (divisor 1) bounds what cannot
        // have left yet, whatever a driver programmed behind Set.
        const std::int64_t sureNs = charNs_ > 0 ? charNs_ : CharacterTimeNs(ProgrammedLineControl(), 1);
        if (charsBefore > 0) {
            std::int64_t wakeAt =
                writtenAtNs + charsBefore * sureNs - std::min<std::int64_t>(3 * sureNs, kLongestMarginNs);
            // A far end that will still be sending then is slept through in the same sleep.
            if (bit == reg::kLsrTransmitterEmpty)
                if (const std::int64_t held = CurrentPortIo().transmitterHeldForNs(); held > kShortestSleepNs)
                    wakeAt = std::max(wakeAt, clock.nowNs() + held);
            sleepUntil(wakeAt);
        }
        const std::int64_t bound = TransmitWaitBoundNs(boundChars);
        const std::int64_t deadline = clock.nowNs() + bound;
        // For DTR one bit is the measure, for the next batch half a character.
        const std::int64_t parts = bit == reg::kLsrTransmitterEmpty ? 20 : 2;
        while (!(transmitStatus() & bit)) {
            stopIfAsked();
            const std::int64_t now = clock.nowNs();
            if (now >= deadline) failTimeout(bound);
            // A far end still sending what it was given (a device's transmitter behind the
            // part) holds TEMT for a time the line knows: slept through, not asked again and again.
            if (bit == reg::kLsrTransmitterEmpty) {
                if (const std::int64_t held = CurrentPortIo().transmitterHeldForNs(); held > kShortestSleepNs) {
                    sleepUntil(now + held);
                    continue;
                }
            }
            const std::int64_t elapsed = now - writtenAtNs;
            // Past the time a known pace gives, or with none yet, the part is
            // slower than thought: the time gone by is the lower bound of its
            // character, and a sleep of a part of that cannot make a gap.
            const std::int64_t knownEndNs = charNs_ > 0 ? (charsBefore + 1) * charNs_ : 0;
            if (elapsed > knownEndNs && charsBefore > 0) {
                std::int64_t floorNs = elapsed / (charsBefore + 1) / parts;
                // Two characters past the time its characters need at the slower of the paces it
                // may run at, the part waits for something else (a device's own transmitter, a
                // port server): a spin would only take the processor from the lines that bring it.
                const std::int64_t slowestNs = std::max(charNs_, ProgrammedCharacterNs());
                if (elapsed > (charsBefore + 3) * slowestNs) {
                    // Woken by the far end's word itself where it comes from a thread of the line's:
                    // no look every 50 µs on a busy machine while that thread waits its turn.
                    if (bit == reg::kLsrTransmitterEmpty &&
                        CurrentPortIo().awaitTransmitterNews(std::min(deadline - now, kLongestNewsWaitNs)))
                        continue;
                    floorNs = std::max(floorNs, kLateSleepNs);
                }
                if (floorNs > kShortestSleepNs) clock.sleepForNs(floorNs);
            }
        }
        if (charsBefore > 0) {
            // Never less than the bytes took: a late look only makes it longer,
            // so the shortest seen is the truest; a slower part shows at once.
            const std::int64_t seen = (clock.nowNs() - writtenAtNs) / charsBefore;
            if (charNs_ == 0 || seen > charNs_ + charNs_ / 2 || seen < charNs_) charNs_ = seen;
        }
    }

private:
    static constexpr std::int64_t kLongestMarginNs = 2'000'000;
    static constexpr std::int64_t kShortestSleepNs = 20'000;
    static constexpr std::int64_t kLateSleepNs = 50'000;
    // A stop asked meanwhile is seen within this.
    static constexpr std::int64_t kLongestNewsWaitNs = 5'000'000;
    std::int64_t charNs_ = 0;
};

// The frame's bytes, a FIFO's worth at each THRE.
void sendBatches(const std::uint8_t* bytes, std::int32_t count, std::size_t room, DrainPace& pace, std::int64_t& batch,
                 std::int64_t& batchAtNs, std::int64_t& lineFreeNs, LineObserver* observer,
                 LineObserver::SentBlock& sent, std::int64_t charNs) {
    for (std::int32_t i = 0; i < count;) {
        stopIfAsked();
        if (batch > 0)
            pace.wait(reg::kLsrThrEmpty, batchAtNs, room > 1 ? batch - 1 : 0, room + 2);
        else
            waitForStatus(reg::kLsrThrEmpty, room + 2);
        batchAtNs = uartClock().nowNs();
        PortIo& io = CurrentPortIo();
        for (batch = 0; batch < static_cast<std::int64_t>(room) && i < count; ++batch) io.out(PortTHR, bytes[i++]);
        if (observer) {
            // The sender's own view: how long the line may have idled before this batch.
            if (i == batch) sent.firstWriteNs = lineFreeNs = batchAtNs;
            sent.largestGapNs = std::max(sent.largestGapNs, batchAtNs - lineFreeNs);
            lineFreeNs = std::max(lineFreeNs, batchAtNs) + batch * charNs;
        }
    }
}

}  // namespace

void SendBlock(const std::uint8_t* bytes, std::int32_t count) {
    // THRE means room for a whole FIFO (one byte on a 16450, whose holding
    // register frees while the previous byte shifts), so the frame leaves
    // back to back; TEMT once at the end, so DTR drops after the last stop bit.
    const std::size_t room = FifoDepth();
    // With a FIFO the waits mostly sleep, so the prompt wake-ups of a real-time
    // priority cost nothing; a 16450's waits spin and never get one. Held until
    // DTR is down: giving it back first would invite a preemption before it.
    const ScopedRealTime realTime(room > 1);
    LineObserver* const observer = TheUart().observer.load();
    LineObserver::SentBlock sent;
    DtrFrame frame;
    if (observer) sent.dtrUpNs = uartClock().nowNs();
    const std::int64_t charNs = ProgrammedCharacterNs();
    DrainPace pace;
    std::int64_t batch = 0, batchAtNs = 0, lineFreeNs = 0;
    try {
        sendBatches(bytes, count, room, pace, batch, batchAtNs, lineFreeNs, observer, sent, charNs);
    } catch (const ETransmitStopped&) {
        // Ending: what waits in the FIFO is let go, but DTR stays up until the character on the
        // wire has left, so the transmitter-enable never cuts one in half.
        if (room > 1) CurrentPortIo().out(PortFCR, reg::kFcrEnable | reg::kFcrClearTransmit);
        try {
            waitForStatus(reg::kLsrTransmitterEmpty, 2, 0, false);
        } catch (const std::exception&) {
            // A part that never empties: DTR drops at the bound, as a send's own time-out does.
        }
        frame.end();
        throw;
    }
    if (count > 0) pace.wait(reg::kLsrTransmitterEmpty, batchAtNs, room > 1 ? batch : 0, room + 2);
    if (observer) sent.emptyNs = uartClock().nowNs();
    frame.end();
    if (observer && count > 0) {
        sent.dtrDownNs = uartClock().nowNs();
        sent.bytes.assign(bytes, bytes + count);
        observer->blockSent(sent);
    }
}

void CheckUartAnswers() {
    if (lsr() == reg::kFloatingBus) failNoUart();
}

std::uint32_t ProgrammedDivisor() { return TheUart().divisor.load(); }

std::size_t FifoDepth() { return TheUart().fifoDepth.load(); }

std::uint8_t ProgrammedLineControl() { return TheUart().lineControl.load(); }

LineFormat ProgrammedLineFormat() { return LineFormatFromRegisters(TheUart().divisor.load(), ProgrammedLineControl()); }

std::int64_t ProgrammedCharacterNs() { return CharacterTimeNs(ProgrammedLineControl(), TheUart().divisor.load()); }

std::int64_t TransmitWaitBoundNs(std::size_t chars, std::uint32_t slowestBaud) {
    constexpr std::int64_t kFloorNs = kNsPerSecond;
    constexpr std::int64_t kSafety = 4;
    // The longest frame: start, 8 data, parity, 2 stop.
    constexpr std::uint8_t kLongestFrame = reg::kLcr8N1 | reg::kLcrParityEnable | reg::kLcrTwoStopBits;
    std::uint32_t divisor = TheUart().divisor.load();
    if (divisor == 0) divisor = reg::kDivisorZeroMeans;  // nothing programmed yet: assume the slowest
    if (slowestBaud > 0) divisor = std::max(divisor, std::max<std::uint32_t>(1, reg::kDivisorClock / slowestBaud));
    return kFloorNs + kSafety * static_cast<std::int64_t>(chars) * CharacterTimeNs(kLongestFrame, divisor);
}

}  // namespace tarvix
