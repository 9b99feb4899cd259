#include "emulator/emulated_uart.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/pi_mutex.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart_state.h"

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvix {

namespace {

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
// it also looks on its own now and then, rarely: each wake-up costs an idle tool.
constexpr auto kIdleServiceSleep = std::chrono::milliseconds(100);
constexpr std::int64_t kIdle = -1;

class UnpluggedLine final : public LineEnd {
public:
    void connect(LineReceiver*) override {}
    void transmit(std::uint8_t, std::int64_t, std::int64_t) override {}
};

struct InputByte {
    std::uint8_t byte;
    std::int64_t atNs;  // the earliest start, or for a read the read's time
    std::uint8_t errors;
    std::size_t bytesAfter = 0;   // a read's bytes behind this one
    std::size_t bytesBefore = 0;  // and ahead of it
    bool read = false;
    bool afterHold = false;
};

}  // namespace

struct EmulatedUart::State {
    State(Clock& c, std::unique_ptr<LineEnd> l, UartKind kind, UartModelSink* sink)
        : clock(c), line(l ? std::move(l) : std::make_unique<UnpluggedLine>()), model(kind, sink) {}

    Clock& clock;
    std::unique_ptr<LineEnd> line;
    LineTrace trace;

    // Guards the model and everything up to the input queue. The order of this
    // and every other lock: platform/lock_order.h.
    mutable PiMutex lock;
    UartModel model;
    std::uint16_t base = 0;
    bool driverOpen = false;
    bool serviceIdle = false;  // the service thread waits for a nudge, not for time to pass
    std::int64_t lastAccessNs = kLongAgo;

    // Filled by the line from any thread. A lock of its own, so the loopback
    // plug can hand a byte back while `lock` is held.
    PiMutex inputLock;
    std::vector<InputByte> input;
    std::uint8_t inputErrors = 0;              // line errors waiting for the next byte
    std::atomic<std::size_t> inputQueued{0};   // in `input`
    std::atomic<std::size_t> inputInModel{0};  // still shifting in, as of the last look

    // The service thread's own wake-up.
    std::mutex serviceLock;
    std::condition_variable serviceWake;
    bool nudged = false;
    bool stopping = false;
    std::thread service;

    bool inWindow(std::uint16_t port) const { return static_cast<std::uint16_t>(port - base) < reg::kPortCount; }
    std::uint16_t offsetOf(std::uint16_t port) const { return static_cast<std::uint16_t>(port - base); }
    std::size_t pendingInput() const { return inputQueued.load() + inputInModel.load(); }
    bool hasWork() const {
        // Input held back for a full receiver moves only once a poller reads.
        return (model.transmitterBusy() && model.fault() != UartFault::StuckTransmitter) ||
               (model.inputPending() > 0 && !model.receiveHeld()) || inputQueued.load() > 0;
    }

    void drainInput() {
        std::vector<InputByte> arrived;
        {
            std::lock_guard g(inputLock);
            arrived.swap(input);
        }
        // Counted in the model before it stops counting as queued, so the room a line end sees
        // never counts these bytes as gone.
        inputInModel += arrived.size();
        inputQueued -= arrived.size();
        // Bytes a far end could hold back lay on its wire before the read; with --line-flow none the
        // line is a bare wire, its bytes following one another from the read at the line rate.
        const bool laidBack = model.farEndWaits();
        for (const InputByte& in : arrived) {
            if (in.read && laidBack) {
                // The part as it was at the read: what it had sent by then is what the far end heard.
                model.advanceTo(in.atNs);
                model.lineInputRead(in.byte, in.atNs, in.bytesAfter, in.errors, in.afterHold, in.bytesBefore);
            } else {
                model.lineInput(in.byte, in.atNs, in.errors);
            }
        }
    }

    // Every look at the model under `lock` goes through here.
    void bringUpTo(std::int64_t now) {
        drainInput();
        model.advanceTo(now);
        inputInModel = model.inputPending();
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

    // --- the service thread: moves bytes nobody polls for ---
    void serviceLoop() {
        pthread_setname_np(pthread_self(), "uart-service");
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
        // A poller keeps the model current, but input the line handed over is told at once.
        if (lastAccessNs != kLongAgo && now - lastAccessNs < kServiceGrainNs && inputQueued.load() == 0)
            return kPollerActiveSleepNs;
        bringUpTo(now);
        if (!hasWork()) {
            serviceIdle = true;
            return kIdle;
        }
        const auto next = model.nextEventNs();
        if (!next) return kLongestServiceSleepNs;  // stuck with work held: look now and then
        return std::clamp<std::int64_t>(*next - now, kServiceGrainNs, kLongestServiceSleepNs);
    }
};

EmulatedUart::EmulatedUart(Clock& clock, std::unique_ptr<LineEnd> line, UartKind kind, LineFlow flow)
    : state_(std::make_unique<State>(clock, std::move(line), kind, static_cast<UartModelSink*>(this))) {
    state_->model.setFarEndWaits(flow == LineFlow::Hold && state_->line->farEndCanWait());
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
    s.bringUpTo(s.lastAccessNs);
    if (!s.inWindow(port)) return reg::kFloatingBus;
    const std::uint8_t v = s.model.in(s.offsetOf(port), s.lastAccessNs);
    // A read that made room lets held input move on even if nobody polls again.
    if (s.hasWork()) s.nudgeService();
    return v;
}

void EmulatedUart::out(std::uint16_t port, std::uint8_t value) {
    State& s = *state_;
    std::lock_guard g(s.lock);
    s.lastAccessNs = s.clock.nowNs();
    s.bringUpTo(s.lastAccessNs);
    if (!s.inWindow(port)) return;
    s.model.out(s.offsetOf(port), value, s.lastAccessNs);
    s.nudgeService();
}

void EmulatedUart::baseChanged(std::uint16_t base) {
    std::lock_guard g(state_->lock);
    state_->base = base;
}

void EmulatedUart::setFault(UartFault fault) {
    State& s = *state_;
    std::lock_guard g(s.lock);
    const std::int64_t now = s.clock.nowNs();
    s.bringUpTo(now);
    s.model.setFault(fault, now);
    s.nudgeService();
}

void EmulatedUart::driverOpen() {
    std::lock_guard g(state_->lock);
    state_->driverOpen = true;
}

void EmulatedUart::driverClose() {
    State& s = *state_;
    std::lock_guard g(s.lock);
    s.bringUpTo(s.clock.nowNs());
    s.driverOpen = false;
    s.model.driverDiscard();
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
    s.bringUpTo(now);
    s.model.driverWrite(bytes, now);
    s.nudgeService();
}

std::size_t EmulatedUart::driverPending() const {
    std::lock_guard g(state_->lock);
    return state_->model.driverPending();
}

void EmulatedUart::advance() {
    std::lock_guard g(state_->lock);
    state_->bringUpTo(state_->clock.nowNs());
}

LineTrace& EmulatedUart::trace() { return state_->trace; }

EmulatedUartStats EmulatedUart::stats() const {
    std::lock_guard g(state_->lock);
    return state_->model.stats();
}

UartKind EmulatedUart::kind() const { return state_->model.kind(); }

bool EmulatedUart::farEndWaits() const {
    std::lock_guard g(state_->lock);
    return state_->model.farEndWaits();
}

bool EmulatedUart::dtr() const {
    std::lock_guard g(state_->lock);
    return state_->model.dtr();
}

std::int64_t EmulatedUart::characterTimeNs() const {
    std::lock_guard g(state_->lock);
    return state_->model.characterTimeNs();
}

std::size_t EmulatedUart::fifoDepth() const {
    std::lock_guard g(state_->lock);
    return state_->model.fifoDepth();
}

LineEnd& EmulatedUart::line() { return *state_->line; }

std::string EmulatedUart::lineRefusal(const LineFormat& asked, std::int64_t waitNs) {
    return state_->line ? state_->line->formatRefusal(asked, waitNs) : std::string();
}

std::size_t EmulatedUart::inputPending() const { return state_->pendingInput(); }

void EmulatedUart::lineByte(std::uint8_t byte, std::int64_t earliestStartNs) {
    lineByteWithErrors(byte, earliestStartNs, 0);
}

void EmulatedUart::lineByteWithErrors(std::uint8_t byte, std::int64_t earliestStartNs, std::uint8_t lsrErrors) {
    State& s = *state_;
    // Counted before the byte is visible, so the count never dips below zero.
    const bool wasIdle = s.pendingInput() == 0;
    ++s.inputQueued;
    {
        std::lock_guard g(s.inputLock);
        s.input.push_back({byte, earliestStartNs, static_cast<std::uint8_t>(lsrErrors | s.inputErrors)});
        s.inputErrors = 0;
    }
    if (wasIdle) s.wakeService();
}

void EmulatedUart::lineBytesRead(const std::uint8_t* bytes, std::size_t count, std::int64_t readNs,
                                 std::uint8_t lastErrors, bool afterHold) {
    if (count == 0) return;
    State& s = *state_;
    s.inputQueued += count;
    {
        std::lock_guard g(s.inputLock);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t errors = i == 0 ? s.inputErrors : 0;
            if (i + 1 == count) errors |= lastErrors;
            s.input.push_back({bytes[i], readNs, errors, count - 1 - i, i, true, afterHold});
        }
        s.inputErrors = 0;
    }
    // One wake-up a read, not a byte: the service round tells the bytes to the trace and rings
    // the reader's bell, which a reader asleep on it waits for.
    s.wakeService();
}

std::size_t EmulatedUart::inputRoom() const {
    const std::size_t pending = state_->pendingInput();
    return pending >= kInputLimit ? 0 : kInputLimit - pending;
}

void EmulatedUart::lineError(std::uint8_t lsrBits) {
    std::lock_guard g(state_->inputLock);
    state_->inputErrors |= lsrBits;
}

// --- what the model tells us, always with `lock` held ---

void EmulatedUart::transmitted(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) {
    state_->line->transmit(byte, startNs, endNs);
    state_->drainInput();  // a loopback plug answers at once
}

void EmulatedUart::lineSettingsChanged(std::uint32_t divisor, std::uint8_t lcr) {
    state_->line->lineSettings(LineFormatFromRegisters(divisor, lcr));
}

void EmulatedUart::modemPinsChanged(bool dtr, bool rts) { state_->line->modemControl(dtr, rts); }

void EmulatedUart::fifoCleared(bool receive, bool transmit) { state_->line->fifoCleared(receive, transmit); }

bool EmulatedUart::lineTransmitterBusy() { return state_->line->transmitterBusy(); }

void EmulatedUart::traced(const TraceEvent& event) {
    state_->trace.record(event);
    // Only the part the tool polls wakes its reader.
    if (event.kind == TraceEvent::Kind::ByteReceived) {
        UartState& u = TheUart();
        if (u.io.load(std::memory_order_relaxed) == this) u.arrivals.ring();
    }
}

}  // namespace tarvix
