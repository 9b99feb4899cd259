#include "emulator/emulated_uart.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/registers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvix {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLongAgo = std::numeric_limits<std::int64_t>::min();

// Bytes complete at their computed times whoever notices them, so the service
// thread need not hit each one: waking per character would only take the lock
// from a poller that is watching anyway.
constexpr std::int64_t kServiceGrainNs = 1'000'000;
// The clock may not be real time (a test's manual clock); never trust it for
// more than this before looking again.
constexpr std::int64_t kLongestServiceSleepNs = 2'000'000;
// While a poller keeps the model current the service thread has nothing to do,
// and each of its wake-ups can take the processor from that poller.
constexpr std::int64_t kPollerActiveSleepNs = 10'000'000;
// Idle, the thread waits for a nudge; the line's nudges can race its check, so
// it also looks on its own now and then.
constexpr auto kIdleServiceSleep = std::chrono::milliseconds(20);

struct InputByte {
    std::uint8_t byte;
    std::int64_t earliestStartNs;
};

struct Shift {
    std::uint8_t byte;
    std::int64_t startNs;
    std::int64_t endNs;
};

class UnpluggedLine final : public LineEnd {
public:
    void connect(LineReceiver*) override {}
    void transmit(std::uint8_t, std::int64_t, std::int64_t) override {}
};

std::int64_t divideRoundingUp(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

struct EmulatedUart::State {
    State(Clock& c, std::unique_ptr<LineEnd> l)
        : clock(c), line(l ? std::move(l) : std::make_unique<UnpluggedLine>()) {
        retime();
    }

    Clock& clock;
    std::unique_ptr<LineEnd> line;
    LineTrace trace;

    // Everything below up to the input queue is guarded by `lock`.
    mutable std::mutex lock;
    bool serviceIdle = false;  // the service thread waits for a nudge, not for time to pass
    std::int64_t lastAccessNs = kLongAgo;

    std::uint16_t base = 0;
    UartFault fault = UartFault::None;
    std::uint8_t ier = 0;
    std::uint8_t lcr = 0;
    std::uint8_t mcr = 0;
    std::uint8_t scr = 0;
    std::uint8_t dll = 0;
    std::uint8_t dlm = 0;
    std::int64_t charNs = 0;

    std::optional<std::uint8_t> holding;  // THR
    std::optional<Shift> shifter;
    std::deque<std::uint8_t> driverQueue;
    bool driverOpen = false;

    std::uint8_t rbr = 0;
    bool dataReady = false;
    bool overrun = false;
    std::deque<InputByte> receiveQueue;
    std::int64_t lastReceiveEndNs = kLongAgo;

    std::uint8_t modemInputs = 0;
    std::uint8_t modemDeltas = 0;

    EmulatedUartStats stats;

    // Filled by the line from any thread. A leaf lock of its own, so the
    // loopback plug can hand a byte back while `lock` is held.
    std::mutex inputLock;
    std::vector<InputByte> input;
    std::atomic<std::size_t> pendingInput{0};

    // The service thread's own wake-up; taken after `lock`, never before it.
    std::mutex serviceLock;
    std::condition_variable serviceWake;
    bool nudged = false;
    bool stopping = false;

    // --- predicates ---
    bool latchOpen() const { return lcr & reg::kLcrDivisorLatch; }
    bool loopMode() const { return mcr & reg::kMcrLoop; }
    bool stuck() const { return fault == UartFault::StuckTransmitter; }
    bool inWindow(std::uint16_t port) const {
        return static_cast<std::uint16_t>(port - base) < reg::kPortCount;
    }
    std::uint16_t offsetOf(std::uint16_t port) const { return static_cast<std::uint16_t>(port - base); }
    bool transmitterBusy() const { return holding || shifter || !driverQueue.empty(); }
    bool hasWork() const { return (transmitterBusy() && !stuck()) || shifter || pendingInput.load() > 0; }

    std::int64_t divisor() const {
        const std::int64_t d = dll | (dlm << 8);
        return d ? d : reg::kDivisorZeroMeans;
    }

    void retime() {
        const int dataBits = reg::kLcrMinDataBits + (lcr & reg::kLcrWordLengthMask);
        const int parityBits = (lcr & reg::kLcrParityEnable) ? 1 : 0;
        // Counted in half bits: five data bits with "two" stop bits get one and a half.
        int stopHalfBits = 2;
        if (lcr & reg::kLcrTwoStopBits) stopHalfBits = dataBits == reg::kLcrMinDataBits ? 3 : 4;
        const std::int64_t halfBits = 2 * (1 + dataBits + parityBits) + stopHalfBits;
        charNs = divideRoundingUp(halfBits * divisor() * kNsPerSecond, 2 * std::int64_t{reg::kDivisorClock});
    }

    // --- time ---
    std::int64_t receiveStartNs() const {
        return std::max(receiveQueue.front().earliestStartNs, lastReceiveEndNs);
    }

    // Plays every line event up to `now` in time order, each at its own time.
    void advanceTo(std::int64_t now) {
        drainInput();
        for (;;) {
            const std::int64_t txAt = shifter ? shifter->endNs : kNever;
            const std::int64_t rxAt = receiveQueue.empty() ? kNever : receiveStartNs() + charNs;
            if (std::min(txAt, rxAt) > now) break;
            if (txAt <= rxAt)
                finishShift();
            else
                finishReceive(rxAt);
        }
    }

    void drainInput() {
        std::vector<InputByte> arrived;
        {
            std::lock_guard g(inputLock);
            arrived.swap(input);
        }
        for (const InputByte& in : arrived) {
            // In loop mode the part's serial input is cut off from the pin.
            if (loopMode())
                --pendingInput;
            else
                receiveQueue.push_back(in);
        }
    }

    // --- transmitter ---
    void startShift(std::uint8_t byte, std::int64_t atNs) {
        shifter = Shift{byte, atNs, atNs + charNs};
        trace.record(TraceEvent::Kind::ByteStart, atNs, byte);
    }

    void loadShifter(std::int64_t atNs) {
        if (stuck()) return;
        if (holding) {
            startShift(*holding, atNs);
            holding.reset();
        } else if (!driverQueue.empty()) {
            startShift(driverQueue.front(), atNs);
            driverQueue.pop_front();
        }
    }

    void finishShift() {
        const Shift done = *shifter;
        shifter.reset();
        trace.record(TraceEvent::Kind::ByteEnd, done.endNs, done.byte);
        ++stats.transmitted;
        if (loopMode()) {
            receiveQueue.push_back({done.byte, done.startNs});
            ++pendingInput;
        } else {
            line->transmit(done.byte, done.startNs, done.endNs);
            drainInput();  // a loopback plug answers at once
        }
        // The next byte follows with no gap, as the part's shifter reloads on the stop bit.
        loadShifter(done.endNs);
    }

    void writeThr(std::uint8_t value, std::int64_t now) {
        // A byte written while one waits replaces it, as on the part.
        holding = value;
        if (!shifter) loadShifter(now);
        nudgeService();
    }

    // Only an idle service thread needs waking; a busy one looks again soon anyway,
    // and a wake-up per byte would cost the poller a system call.
    void nudgeService() {
        if (!serviceIdle) return;
        serviceIdle = false;
        wakeService();
    }

    void wakeService() {
        {
            std::lock_guard w(serviceLock);
            nudged = true;
        }
        serviceWake.notify_one();
    }

    // --- receiver ---
    void finishReceive(std::int64_t atNs) {
        const InputByte in = receiveQueue.front();
        receiveQueue.pop_front();
        --pendingInput;
        if (dataReady) {
            overrun = true;
            ++stats.overruns;
        }
        rbr = in.byte;
        dataReady = true;
        ++stats.received;
        lastReceiveEndNs = atNs;
        trace.record(TraceEvent::Kind::ByteReceived, atNs, in.byte);
    }

    std::uint8_t readRbr() {
        dataReady = false;
        return rbr;
    }

    // --- status ---
    std::uint8_t lineStatus() const {
        std::uint8_t v = 0;
        if (dataReady) v |= reg::kLsrDataReady;
        if (overrun) v |= reg::kLsrOverrun;
        if (!stuck()) {
            if (!holding) v |= reg::kLsrThrEmpty;
            if (!transmitterBusy()) v |= reg::kLsrTransmitterEmpty;
        }
        return v;
    }

    std::uint8_t readLsr() {
        const std::uint8_t v = lineStatus();
        overrun = false;
        return v;
    }

    std::uint8_t readMsr() {
        const std::uint8_t v = modemInputs | modemDeltas;
        modemDeltas = 0;
        return v;
    }

    void updateModemInputs() {
        std::uint8_t now = 0;
        // Nothing drives the modem inputs of our line ends; in loop mode the outputs do.
        if (loopMode()) {
            if (mcr & reg::kMcrRts) now |= reg::kMsrCts;
            if (mcr & reg::kMcrDtr) now |= reg::kMsrDsr;
            if (mcr & reg::kMcrOut1) now |= reg::kMsrRi;
            if (mcr & reg::kMcrOut2) now |= reg::kMsrDcd;
        }
        const std::uint8_t changed = now ^ modemInputs;
        if (changed & reg::kMsrCts) modemDeltas |= reg::kMsrDeltaCts;
        if (changed & reg::kMsrDsr) modemDeltas |= reg::kMsrDeltaDsr;
        if (changed & reg::kMsrDcd) modemDeltas |= reg::kMsrDeltaDcd;
        if ((modemInputs & reg::kMsrRi) && !(now & reg::kMsrRi)) modemDeltas |= reg::kMsrTrailingEdgeRi;
        modemInputs = now;
    }

    void writeMcr(std::uint8_t value, std::int64_t now) {
        const std::uint8_t old = mcr;
        mcr = value & reg::kMcrMask;
        if ((old ^ mcr) & reg::kMcrDtr)
            trace.record((mcr & reg::kMcrDtr) ? TraceEvent::Kind::DtrRaised : TraceEvent::Kind::DtrDropped, now);
        updateModemInputs();
    }

    void writeLcr(std::uint8_t value) {
        lcr = value;
        retime();
    }

    void writeDivisor(std::uint8_t& half, std::uint8_t value) {
        half = value;
        retime();
    }

    // --- the two switches ---
    std::uint8_t readRegister(std::uint16_t offset) {
        switch (offset) {
            case reg::kRbr: return latchOpen() ? dll : readRbr();
            case reg::kIer: return latchOpen() ? dlm : ier;
            case reg::kIir: return reg::kIirNoInterrupt;
            case reg::kLcr: return lcr;
            case reg::kMcr: return mcr;
            case reg::kLsr: return readLsr();
            case reg::kMsr: return readMsr();
            case reg::kScr: return scr;
            default: return reg::kFloatingBus;
        }
    }

    void writeRegister(std::uint16_t offset, std::uint8_t value, std::int64_t now) {
        switch (offset) {
            case reg::kThr:
                if (latchOpen())
                    writeDivisor(dll, value);
                else
                    writeThr(value, now);
                break;
            case reg::kIer:
                if (latchOpen())
                    writeDivisor(dlm, value);
                else
                    ier = value & reg::kIerMask;
                break;
            case reg::kFcr: break;  // a 16450 has no FIFOs to control
            case reg::kLcr: writeLcr(value); break;
            case reg::kMcr: writeMcr(value, now); break;
            case reg::kLsr: break;  // factory test only on the part
            case reg::kMsr: break;
            case reg::kScr: scr = value; break;
            default: break;
        }
    }

    // --- the service thread: moves bytes nobody polls for ---
    void serviceLoop() {
        std::int64_t sleepNs = 0;
        for (;;) {
            {
                std::unique_lock w(serviceLock);
                const auto woken = [&] { return stopping || nudged; };
                if (sleepNs == kIdle)
                    serviceWake.wait_for(w, kIdleServiceSleep, woken);
                else if (sleepNs > 0)
                    serviceWake.wait_for(w, std::chrono::nanoseconds(sleepNs), woken);
                if (stopping) return;
                nudged = false;
            }
            sleepNs = serviceRound();
        }
    }

    static constexpr std::int64_t kIdle = -1;

    // One look at the model; gives how long to sleep before the next.
    std::int64_t serviceRound() {
        // Never make a poller wait for the lock: whoever holds it is keeping the model current.
        std::unique_lock g(lock, std::try_to_lock);
        if (!g.owns_lock()) return kServiceGrainNs;
        if (!hasWork()) {
            serviceIdle = true;
            return kIdle;
        }
        serviceIdle = false;
        const std::int64_t now = clock.nowNs();
        if (lastAccessNs != kLongAgo && now - lastAccessNs < kServiceGrainNs) return kPollerActiveSleepNs;
        advanceTo(now);
        if (!hasWork()) {
            serviceIdle = true;
            return kIdle;
        }
        std::int64_t wakeAt = shifter ? shifter->endNs : kNever;
        if (pendingInput.load() > 0) wakeAt = std::min(wakeAt, now);
        if (wakeAt == kNever) return kLongestServiceSleepNs;  // stuck with work held: look now and then
        return std::clamp<std::int64_t>(wakeAt - now, kServiceGrainNs, kLongestServiceSleepNs);
    }

    std::thread service;
};

EmulatedUart::EmulatedUart(Clock& clock, std::unique_ptr<LineEnd> line)
    : state_(std::make_unique<State>(clock, std::move(line))) {
    state_->line->connect(this);
    state_->service = std::thread([s = state_.get()] { s->serviceLoop(); });
}

EmulatedUart::~EmulatedUart() {
    {
        std::lock_guard w(state_->serviceLock);
        state_->stopping = true;
    }
    state_->serviceWake.notify_all();
    state_->service.join();
    // The line's own thread may still hand bytes over until it has stopped.
    state_->line.reset();
}

std::uint8_t EmulatedUart::in(std::uint16_t port) {
    State& s = *state_;
    std::lock_guard g(s.lock);
    s.lastAccessNs = s.clock.nowNs();
    s.advanceTo(s.lastAccessNs);
    if (s.fault == UartFault::Absent || !s.inWindow(port)) return reg::kFloatingBus;
    return s.readRegister(s.offsetOf(port));
}

void EmulatedUart::out(std::uint16_t port, std::uint8_t value) {
    State& s = *state_;
    std::lock_guard g(s.lock);
    const std::int64_t now = s.clock.nowNs();
    s.lastAccessNs = now;
    s.advanceTo(now);
    if (s.fault == UartFault::Absent || !s.inWindow(port)) return;
    s.writeRegister(s.offsetOf(port), value, now);
}

void EmulatedUart::baseChanged(std::uint16_t base) {
    std::lock_guard g(state_->lock);
    state_->base = base;
}

void EmulatedUart::setFault(UartFault fault) {
    State& s = *state_;
    std::lock_guard g(s.lock);
    const std::int64_t now = s.clock.nowNs();
    s.advanceTo(now);
    s.fault = fault;
    if (!s.shifter) s.loadShifter(now);
    s.nudgeService();
}

void EmulatedUart::driverOpen() {
    std::lock_guard g(state_->lock);
    state_->driverOpen = true;
}

void EmulatedUart::driverClose() {
    State& s = *state_;
    std::lock_guard g(s.lock);
    s.advanceTo(s.clock.nowNs());
    s.driverOpen = false;
    s.driverQueue.clear();
}

bool EmulatedUart::driverIsOpen() const {
    std::lock_guard g(state_->lock);
    return state_->driverOpen;
}

void EmulatedUart::driverWrite(std::string_view bytes) {
    State& s = *state_;
    std::lock_guard g(s.lock);
    if (!s.driverOpen) throw Exception("The emulated serial port is not open");
    const std::int64_t now = s.clock.nowNs();
    s.advanceTo(now);
    for (char c : bytes) s.driverQueue.push_back(static_cast<std::uint8_t>(c));
    if (!s.shifter) s.loadShifter(now);
    s.nudgeService();
}

std::size_t EmulatedUart::driverPending() const {
    std::lock_guard g(state_->lock);
    return state_->driverQueue.size();
}

void EmulatedUart::advance() {
    std::lock_guard g(state_->lock);
    state_->advanceTo(state_->clock.nowNs());
}

LineTrace& EmulatedUart::trace() { return state_->trace; }

EmulatedUartStats EmulatedUart::stats() const {
    std::lock_guard g(state_->lock);
    return state_->stats;
}

bool EmulatedUart::dtr() const {
    std::lock_guard g(state_->lock);
    return state_->mcr & reg::kMcrDtr;
}

std::int64_t EmulatedUart::characterTimeNs() const {
    std::lock_guard g(state_->lock);
    return state_->charNs;
}

LineEnd& EmulatedUart::line() { return *state_->line; }

std::size_t EmulatedUart::inputPending() const { return state_->pendingInput.load(); }

void EmulatedUart::lineByte(std::uint8_t byte, std::int64_t earliestStartNs) {
    State& s = *state_;
    // Counted before the byte is visible, so the count never dips below zero.
    const bool wasIdle = s.pendingInput.fetch_add(1) == 0;
    {
        std::lock_guard g(s.inputLock);
        s.input.push_back({byte, earliestStartNs});
    }
    if (wasIdle) s.wakeService();
}

std::size_t EmulatedUart::inputRoom() const {
    const std::size_t pending = state_->pendingInput.load();
    return pending >= kInputLimit ? 0 : kInputLimit - pending;
}

}  // namespace tarvix
