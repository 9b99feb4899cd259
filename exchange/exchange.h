// exchange: one engine for every way of asking: send a frame through the form, wait for its whole
// answer on the far wire's times, judge it. The headless run, the sweep and the plans stand on it.
#pragma once

#include "platform/pi_mutex.h"
#include "trace/frame_splitter.h"
#include "trace/line_trace.h"
#include "uart/line_format.h"
#include "uart/uart.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class Clock;

// What the engine asks of its surroundings: app/ runs the form's own TakeHex and Send.
class ExchangeSender {
public:
    virtual ~ExchangeSender() = default;
    // Sends the hex text as the hex entry takes it, CRC appended. Returns the bytes that went out,
    // or nothing where a handler refused (and said why). Blocks until DTR dropped.
    virtual std::optional<std::vector<std::uint8_t>> send(const std::string& hex) = 0;
    // Programs the line as the form's Set does, at the format's baud and frame shape. False where
    // a handler refused (and said why), or the shape is one this sender cannot program.
    virtual bool setLine(const LineFormat& format) = 0;
    // Any thread: a send waiting for something elsewhere (the window's thread) gives up, and every
    // one after it. Where nothing waits elsewhere, nothing to do.
    virtual void stop() {}
    // After a setLine that succeeded: why the line does not carry that setting (a pseudo-terminal
    // has no parity, a port server runs its port at another shape), empty where it does or cannot
    // tell. A probe or an exchange there would be about another setting than the one named.
    virtual std::string lineRefusal(const LineFormat& format) { return LineRefusal(format); }
};

struct ExchangeOutcome {
    bool right = false;
    std::string reason;     // why not, in words; empty when right
    bool stopped = false;   // ended by stop(): nothing was judged
    bool lineBusy = false;  // the line never went quiet before the send: nothing was sent
    std::vector<std::uint8_t> request;
    std::optional<LoggedFrame> answer;  // the frame judged, if any came
    // The exception code, where the answer is the whole exception to the function asked.
    std::optional<std::uint8_t> exception;
    bool echoHeard = false;         // the line heard the request back before the answer
    std::int64_t requestEndNs = 0;  // the request's last stop bit
    // How long after the request's end the answer was whole (0 without one).
    std::int64_t answerAfterNs() const { return answer ? answer->endNs - requestEndNs : 0; }
};

// Fed the line's events from any thread (the trace on the emulated UART, what the reader read
// and the sender sent on the ports themselves); never blocks them beyond a short append.
class ExchangeEngine final : public TraceListener, public LineObserver {
public:
    static constexpr std::int64_t kDefaultBroadcastDelayNs = 100'000'000;
    struct Settings {
        std::optional<std::int64_t> replyTimeoutNs;  // none: one that fits the rate
        // How a wait with nothing heard passes; empty: on the clock in real time, woken by the line.
        // A test's manual clock moves it here instead.
        std::function<void(std::int64_t ns)> idle;
        // A request to station 0 is a broadcast: no station answers it, and it is right when the
        // line stays quiet this long after it (the turnaround delay the stations take).
        std::int64_t broadcastDelayNs = kDefaultBroadcastDelayNs;
    };
    // Above an FTDI adapter's default 16 ms latency timer.
    static constexpr std::int64_t kLineBatchingNs = 20'000'000;
    ExchangeEngine(Clock& clock, ExchangeSender& sender, Settings settings);

    // Bytes reach the engine a while after their time on the far wire: the line end's read (woken
    // by the kernel, or by the part as soon as it has room) and the service round that tells the
    // trace, two thread wake-ups. A frame cut at the gap, and a wait for an answer, end only this
    // far behind the clock.
    static constexpr std::int64_t kArrivalSlackNs = 2'000'000;

    void traceEvent(const TraceEvent& event) override;
    void byteRead(std::uint8_t byte, std::uint8_t lineStatus, std::int64_t atNs) override;
    void blockSent(const SentBlock& block) override;

    // On a thread of the caller's, never the window's: waits for the line to have been quiet for
    // the gap after the last exchange (at most the reply time-out), sends, waits for the whole
    // answer (or the reply time-out) and the gap after it, and judges. replyTimeoutNs: this
    // exchange's own (a sweep's probe fits it to the rate); none: the engine's. firstByteNs: where
    // nothing at all has been heard this long after the request's end, the exchange ends there, as
    // no answer; an answer that has begun still gets the whole reply time-out.
    ExchangeOutcome exchange(const std::string& hex, std::optional<std::int64_t> replyTimeoutNs = std::nullopt,
                             std::optional<std::int64_t> firstByteNs = std::nullopt);
    // Any thread: the running or next exchange ends at once, as not right ("stopped"), and every
    // one after it until resume().
    void stop();
    // With no exchange running: exchanges run again after a stop (a sweep stopped in the window).
    void resume();
    // Any thread: look at the clock again (a test's manual clock moved).
    void wake();

    std::int64_t replyTimeoutNs() const;
    // The longest gap inside an answer that the line end's own batching explains (a USB
    // adapter's latency timer, a port server's packets); a longer one breaks the answer.
    // Before the first exchange.
    void setBatchingNs(std::int64_t ns) { batchingNs_ = ns; }
    // --broadcast-delay, for whichever engine the run has; before any exchange.
    void setBroadcastDelayNs(std::int64_t ns);

private:
    struct Heard {
        LoggedByte byte;
        bool received;  // else a byte we sent
    };
    void push(const Heard& h);
    bool takeArrived(FrameSplitter& in, std::vector<LoggedFrame>& frames);
    void waitUntil(std::unique_lock<std::mutex>& g, std::int64_t deadlineNs);
    // Station 0: right when nothing but the request's own echo was heard within the delay.
    ExchangeOutcome judgeBroadcast(ExchangeOutcome out, const std::vector<LoggedFrame>& frames,
                                   std::int64_t quietUntilNs) const;
    ExchangeOutcome judge(ExchangeOutcome out, const std::vector<LoggedFrame>& frames,
                          const std::optional<ModbusRequestKey>& modbus, std::size_t moreAfter, std::int64_t timeoutNs);

    Clock& clock_;
    ExchangeSender& sender_;
    Settings settings_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Heard> heard_;
    std::int64_t lastTxEndNs_ = 0;
    std::int64_t lastRxEndNs_ = 0;
    std::int64_t quietFromNs_ = 0;    // the next send waits for the gap after this
    bool exchanging_ = false;         // else what is heard only moves the times: nobody takes it
    std::int64_t gapNs_ = 0;          // the exchange's frame gap
    std::int64_t sleepsUntilNs_ = 0;  // when the waiter wakes of itself; 0: it is not waiting
    bool stopped_ = false;
    std::int64_t batchingNs_ = kLineBatchingNs;
};

}  // namespace tarvix
