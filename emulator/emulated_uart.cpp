#include "emulator/emulated_uart.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/pi_mutex.h"
#include "platform/wake_bell.h"
#include "uart/line_format.h"
#include "uart/registers.h"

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

// One receive() as queued: its bytes lie in the queue's byte store, in order.
struct QueuedInput {
    std::size_t count;
    std::int64_t atNs;
    LineInput::Timing timing;
    std::uint8_t firstErrors;  // line errors told before it
    std::uint8_t lastErrors;
    bool afterHold;
};

}  // namespace

struct EmulatedUart::State {
    State(Clock& c, std::unique_ptr<LineEnd> l, UartKind kind, TraceListener* listener)
        : clock(c), line(l ? std::move(l) : std::make_unique<UnpluggedLine>()), model(kind, line.get(), listener) {}

    Clock& clock;
    std::unique_ptr<LineEnd> line;
    LineTrace trace;

    // Guards the model and everything up to the input queue. The order of this
    // and every other lock: platform/lock_order.h.
    mutable PiMutex lock;
    std::atomic<std::thread::id> holder{};  // of `lock`
    UartModel model;
    std::uint16_t base = 0;
    bool driverOpen = false;
    bool serviceIdle = false;  // the service thread waits for a nudge, not for time to pass
    std::int64_t lastAccessNs = kLongAgo;

    // Filled by the line from any thread. A lock of its own, so the loopback
    // plug can hand a byte back while `lock` is held.
    PiMutex inputLock;
    std::vector<QueuedInput> input;
    std::vector<std::uint8_t> inputBytes;
    std::uint8_t inputErrors = 0;              // line errors waiting for the next byte
    std::atomic<std::size_t> inputQueued{0};   // in `input`
    std::atomic<std::size_t> inputInModel{0};  // still shifting in, as of the last look
    std::atomic<WakeBell*> arrivals{nullptr};  // the reader's, while the tool polls this part

    // The service thread's own wake-up.
    std::mutex serviceLock;
    std::condition_variable serviceWake;
    bool nudged = false;
    bool stopping = false;
    std::thread service;

    // `lock`, noting who holds it.
    class Held {
    public:
        explicit Held(State& s) : s_(s), owns_(true) { take(); }
        Held(State& s, std::try_to_lock_t) : s_(s), owns_(s.lock.try_lock()) {
            if (owns_) s_.holder = std::this_thread::get_id();
        }
        ~Held() {
            if (!owns_) return;
            s_.holder = std::thread::id();
            s_.lock.unlock();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        bool owns() const { return owns_; }

    private:
        void take() {
            s_.lock.lock();
            s_.holder = std::this_thread::get_id();
        }
        State& s_;
        bool owns_;
    };

    bool inWindow(std::uint16_t port) const { return static_cast<std::uint16_t>(port - base) < reg::kPortCount; }
    std::uint16_t offsetOf(std::uint16_t port) const { return static_cast<std::uint16_t>(port - base); }
    std::size_t pendingInput() const { return inputQueued.load() + inputInModel.load(); }
    bool hasWork() const {
        // Input held back for a full receiver moves only once a poller reads.
        return (model.transmitterBusy() && model.fault() != UartFault::StuckTransmitter) ||
               (model.inputPending() > 0 && !model.receiveHeld()) || inputQueued.load() > 0;
    }

    void drainInput() {
        std::vector<QueuedInput> arrived;
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard g(inputLock);
            arrived.swap(input);
            bytes.swap(inputBytes);
        }
        // Counted in the model before it stops counting as queued, so the room a line end sees
        // never counts these bytes as gone.
        inputInModel += bytes.size();
        inputQueued -= bytes.size();
        std::size_t at = 0;
        for (const QueuedInput& in : arrived) {
            model.receive({std::span(bytes).subspan(at, in.count), in.atNs, in.timing, in.lastErrors, in.afterHold},
                          in.firstErrors);
            at += in.count;
        }
    }

    // Every look at the model under `lock` goes through here.
    void bringUpTo(std::int64_t now) {
        drainInput();
        const std::size_t before = inputInModel.load();
        model.advanceTo(now);
        settle(before);
    }

    // The model took `before` bytes in as of the last look: a line end holding bytes back for
    // room is told at once when some entered the receiver.
    void settle(std::size_t before) {
        const std::size_t left = model.inputPending();
        inputInModel = left;
        if (left < before) line->roomFreed();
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
        const Held g(*this, std::try_to_lock);
        if (!g.owns()) return kServiceGrainNs;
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
    : state_(std::make_unique<State>(clock, std::move(line), kind, static_cast<TraceListener*>(this))) {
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
    const State::Held g(s);
    s.lastAccessNs = s.clock.nowNs();
    s.bringUpTo(s.lastAccessNs);
    if (!s.inWindow(port)) return reg::kFloatingBus;
    const bool held = s.model.receiveHeld();
    const std::uint8_t v = s.model.in(s.offsetOf(port), s.lastAccessNs);
    // A read that let held input move: what is due now enters, and the line end hears of the room.
    if (held && !s.model.receiveHeld()) {
        const std::size_t before = s.model.inputPending();
        s.model.advanceTo(s.lastAccessNs);
        s.settle(before);
    }
    // A read that made room lets held input move on even if nobody polls again.
    if (s.hasWork()) s.nudgeService();
    return v;
}

void EmulatedUart::out(std::uint16_t port, std::uint8_t value) {
    State& s = *state_;
    const State::Held g(s);
    s.lastAccessNs = s.clock.nowNs();
    s.bringUpTo(s.lastAccessNs);
    if (!s.inWindow(port)) return;
    s.model.out(s.offsetOf(port), value, s.lastAccessNs);
    s.nudgeService();
}

void EmulatedUart::baseChanged(std::uint16_t base) {
    const State::Held g(*state_);
    state_->base = base;
}

void EmulatedUart::setArrivalBell(WakeBell* bell) { state_->arrivals = bell; }

void EmulatedUart::setFault(UartFault fault) {
    State& s = *state_;
    const State::Held g(s);
    const std::int64_t now = s.clock.nowNs();
    s.bringUpTo(now);
    s.model.setFault(fault, now);
    s.nudgeService();
}

void EmulatedUart::driverOpen() {
    const State::Held g(*state_);
    state_->driverOpen = true;
}

void EmulatedUart::driverClose() {
    State& s = *state_;
    const State::Held g(s);
    s.bringUpTo(s.clock.nowNs());
    s.driverOpen = false;
    s.model.driverDiscard();
}

bool EmulatedUart::driverIsOpen() const {
    const State::Held g(*state_);
    return state_->driverOpen;
}

void EmulatedUart::driverWrite(std::string_view bytes) {
    State& s = *state_;
    const State::Held g(s);
    if (!s.driverOpen) throw Exception("The emulated serial port is not open");
    const std::int64_t now = s.clock.nowNs();
    s.bringUpTo(now);
    s.model.driverWrite(bytes, now);
    s.nudgeService();
}

std::size_t EmulatedUart::driverPending() const {
    const State::Held g(*state_);
    return state_->model.driverPending();
}

void EmulatedUart::advance() {
    const State::Held g(*state_);
    state_->bringUpTo(state_->clock.nowNs());
}

LineTrace& EmulatedUart::trace() { return state_->trace; }

EmulatedUartStats EmulatedUart::stats() const {
    const State::Held g(*state_);
    return state_->model.stats();
}

UartKind EmulatedUart::kind() const { return state_->model.kind(); }

bool EmulatedUart::farEndWaits() const {
    const State::Held g(*state_);
    return state_->model.farEndWaits();
}

bool EmulatedUart::dtr() const {
    const State::Held g(*state_);
    return state_->model.dtr();
}

std::int64_t EmulatedUart::characterTimeNs() const {
    const State::Held g(*state_);
    return state_->model.characterTimeNs();
}

std::size_t EmulatedUart::fifoDepth() const {
    const State::Held g(*state_);
    return state_->model.fifoDepth();
}

LineEnd& EmulatedUart::line() { return *state_->line; }

std::string EmulatedUart::lineRefusal(const LineFormat& asked, std::int64_t waitNs) {
    return state_->line ? state_->line->formatRefusal(asked, waitNs) : std::string();
}

std::int64_t EmulatedUart::transmitterHeldForNs() {
    State& s = *state_;
    const State::Held g(s);
    // Not a poller's look: the service thread's pace stays as it was.
    const std::int64_t now = s.clock.nowNs();
    s.bringUpTo(now);
    std::int64_t partQuiet = now;
    std::size_t partBytes = 0;
    if (s.model.transmitterBusy()) {
        const std::optional<std::int64_t> shift = s.model.shiftEndNs();
        if (!shift) return 0;  // a stuck transmitter: nothing to foretell
        const std::size_t waiting = s.model.transmitLevel() + s.model.driverPending();
        partQuiet = *shift + static_cast<std::int64_t>(waiting) * s.model.characterTimeNs();
        partBytes = waiting + 1;  // and the one shifting
    }
    // The part's own end is the waiter's to meet within a bit; only what the line adds is told.
    const std::int64_t lineQuiet = s.line->transmitterQuietNotBeforeNs(now, partQuiet, partBytes);
    return lineQuiet > partQuiet ? lineQuiet - now : 0;
}

bool EmulatedUart::awaitTransmitterNews(std::int64_t maxNs) {
    return state_->line && state_->line->awaitTransmitterNews(maxNs);
}

std::size_t EmulatedUart::inputPending() const { return state_->pendingInput(); }

void EmulatedUart::receive(const LineInput& input) {
    const std::size_t count = input.bytes.size();
    if (count == 0) return;
    State& s = *state_;
    // Counted before the bytes are visible, so the count never dips below zero.
    const bool wasIdle = s.pendingInput() == 0;
    s.inputQueued += count;
    {
        std::lock_guard g(s.inputLock);
        s.input.push_back({count, input.atNs, input.timing, s.inputErrors, input.lastErrors, input.afterHold});
        s.inputBytes.insert(s.inputBytes.end(), input.bytes.begin(), input.bytes.end());
        s.inputErrors = 0;
    }
    // A loopback plug answers from inside transmit(), on the thread that holds the lock: its byte
    // goes in at once, as the part's own wire would carry it.
    if (s.holder == std::this_thread::get_id()) {
        s.drainInput();
        return;
    }
    // One wake-up a read, not a byte: the service round tells the bytes to the trace and rings
    // the reader's bell, which a reader asleep on it waits for. A wire's bytes that come while
    // the part still has input to shift in are looked at with it.
    if (wasIdle || input.timing == LineInput::Timing::Read) s.wakeService();
}

std::optional<std::int64_t> EmulatedUart::transmitterCatchUp() {
    State& s = *state_;
    const State::Held g(s);
    // Not a poller's look: the service thread's pace stays as it was.
    s.bringUpTo(s.clock.nowNs());
    return s.model.shiftEndNs();
}

std::size_t EmulatedUart::inputRoom() const {
    const std::size_t pending = state_->pendingInput();
    return pending >= kInputLimit ? 0 : kInputLimit - pending;
}

void EmulatedUart::lineError(std::uint8_t lsrBits) {
    std::lock_guard g(state_->inputLock);
    state_->inputErrors |= lsrBits;
}

void EmulatedUart::traceEvent(const TraceEvent& event) {
    state_->trace.record(event);
    if (event.kind != TraceEvent::Kind::ByteReceived) return;
    if (WakeBell* bell = state_->arrivals.load(std::memory_order_relaxed)) bell->ring();
}

}  // namespace tarvix
