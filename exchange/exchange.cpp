#include "exchange/exchange.h"

#include "frame/modbus_functions.h"
#include "frame/modbus_reading.h"
#include "platform/clock.h"
#include "trace/exchange_verdicts.h"
#include "uart/line_format.h"
#include "uart/registers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarvix {
namespace {

// A wait is never trusted for longer than this before the clock is read again.
constexpr std::int64_t kLongestWaitNs = 100'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

std::string Ms(std::int64_t ns) { return std::to_string((ns + kNsPerMs - 1) / kNsPerMs) + " ms"; }

// A gap in hundredths of a millisecond, as short as it reads: "1.75 ms", "4 ms".
std::string FineMs(std::int64_t ns) {
    char t[32];
    std::snprintf(t, sizeof t, "%.2f", static_cast<double>(ns) / kNsPerMs);
    std::string s = t;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + " ms";
}

// Characters to the tenth, cut, as the log's verdicts give them.
std::string Tenths(std::int64_t ns, std::int64_t charNs) {
    const std::int64_t t = charNs > 0 ? ns * 10 / charNs : 0;
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

std::string Hex(std::uint8_t b) {
    char t[4];
    std::snprintf(t, sizeof t, "%02X", b);
    return t;
}

// Why a frame that is no answer to the request is not one.
std::string ForeignReason(const LoggedFrame& f, const ModbusRequestKey& asked) {
    if (f.bytes[0] != asked.station)
        return "an answer from station " + std::to_string(f.bytes[0]) + ", not from station " +
               std::to_string(asked.station) + " that was asked";
    return "an answer to function " + std::to_string(f.bytes[1]) + ", not to function " +
           std::to_string(asked.function) + " that was asked";
}

}  // namespace

ExchangeEngine::ExchangeEngine(Clock& clock, ExchangeSender& sender, Settings settings)
    : clock_(clock), sender_(sender), settings_(settings) {}

std::int64_t ExchangeEngine::replyTimeoutNs() const {
    return settings_.replyTimeoutNs.value_or(DefaultReplyTimeoutNs(ProgrammedCharacterNs()));
}

void ExchangeEngine::setBroadcastDelayNs(std::int64_t ns) {
    std::lock_guard g(lock_);
    settings_.broadcastDelayNs = ns;
}

void ExchangeEngine::push(const Heard& h) {
    {
        std::lock_guard g(lock_);
        // Between exchanges (a window's plan waits for a click) the line's bytes are not kept.
        if (exchanging_) heard_.push_back(h);
        if (h.received)
            lastRxEndNs_ = std::max(lastRxEndNs_, h.byte.endNs);
        else
            lastTxEndNs_ = std::max(lastTxEndNs_, h.byte.endNs);
        // The waiter looks at what came when it wakes of itself; it is woken only when that would
        // be later than this byte can close a frame, so an answer costs a few wake-ups, not one a
        // byte. Its bytes keep their own times either way.
        if (!h.received || sleepsUntilNs_ == 0 || h.byte.endNs + gapNs_ + kArrivalSlackNs >= sleepsUntilNs_) return;
    }
    wake_.notify_all();
}

void ExchangeEngine::traceEvent(const TraceEvent& e) {
    using Kind = TraceEvent::Kind;
    if (e.kind != Kind::ByteStart && e.kind != Kind::ByteReceived) return;
    const std::int64_t c = CharacterTimeNs(e.lcr, e.divisor);
    if (e.kind == Kind::ByteStart)
        push({{e.byte, e.timeNs, e.timeNs + c}, false});
    else
        push({{e.byte, e.timeNs - c, e.timeNs, LineErrorsOfStatus(e.lineErrors), e.startEarlierNs, e.startLaterNs},
              true});
}

void ExchangeEngine::byteRead(std::uint8_t byte, std::uint8_t lineStatus, std::int64_t atNs) {
    const std::int64_t c = ProgrammedCharacterNs();
    push({{byte, atNs - c, atNs, LineErrorsOfStatus(lineStatus)}, true});
}

void ExchangeEngine::blockSent(const SentBlock& block) {
    std::lock_guard g(lock_);
    lastTxEndNs_ = std::max(lastTxEndNs_, block.emptyNs);
}

void ExchangeEngine::stop() {
    {
        std::lock_guard g(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
}

void ExchangeEngine::resume() {
    std::lock_guard g(lock_);
    stopped_ = false;
}

void ExchangeEngine::wake() { wake_.notify_all(); }

void ExchangeEngine::waitUntil(std::unique_lock<std::mutex>& g, std::int64_t deadlineNs) {
    if (!heard_.empty() || stopped_) return;
    const std::int64_t now = clock_.nowNs();
    const std::int64_t left = std::clamp<std::int64_t>(deadlineNs - now, 0, kLongestWaitNs);
    if (left == 0) return;
    if (settings_.idle) {
        g.unlock();
        settings_.idle(left);
        g.lock();
        return;
    }
    sleepsUntilNs_ = now + left;
    wake_.wait_for(g, std::chrono::nanoseconds(left));
    sleepsUntilNs_ = 0;
}

ExchangeOutcome ExchangeEngine::exchange(const std::string& hex, std::optional<std::int64_t> replyTimeoutNs,
                                         std::optional<std::int64_t> firstByteNs) {
    const std::int64_t c = ProgrammedCharacterNs();
    const std::uint32_t divisor = ProgrammedDivisor() ? ProgrammedDivisor() : reg::kDivisorZeroMeans;
    const std::int64_t gap = ModbusGapNs(c, reg::kDivisorClock / divisor);
    std::int64_t timeout = replyTimeoutNs.value_or(this->replyTimeoutNs());
    ExchangeOutcome out;
    // What is heard is kept from here until the exchange ends, however it ends.
    struct Exchanging {
        ExchangeEngine& engine;
        ~Exchanging() {
            std::lock_guard g(engine.lock_);
            engine.exchanging_ = false;
            engine.heard_.clear();
        }
    } exchanging{*this};
    {
        // The bus is free once the gap has passed after whatever was on it last.
        // A line that never goes quiet (a streaming device, a flood) is given up on at the reply
        // time-out (a probe's: its wait for a first byte), nothing sent: the bus is not ours.
        std::unique_lock g(lock_);
        exchanging_ = true;
        gapNs_ = gap;
        const std::int64_t waitFrom = clock_.nowNs();
        const std::int64_t quietWithin = std::min(firstByteNs.value_or(timeout), timeout);
        for (;;) {
            if (stopped_) {
                out.reason = "stopped";
                out.stopped = true;
                return out;
            }
            heard_.clear();
            const std::int64_t freeAt = std::max(lastRxEndNs_, quietFromNs_) + gap;
            const std::int64_t now = clock_.nowNs();
            if (now >= freeAt) break;
            if (now - waitFrom >= quietWithin) {
                out.reason = "the line never went quiet for " + FineMs(gap) + " within " + Ms(quietWithin) +
                             ": something else is talking";
                out.lineBusy = true;
                return out;
            }
            waitUntil(g, std::min(freeAt, waitFrom + quietWithin));
        }
    }
    const std::int64_t sendStart = clock_.nowNs();
    auto sent = sender_.send(hex);
    if (!sent) {
        out.reason = "the send was refused";
        return out;
    }
    out.request = *sent;
    const std::optional<ModbusRequestKey> modbus = ModbusRequestOf(out.request);
    const bool broadcast = modbus && modbus->station == 0;

    std::vector<LoggedFrame> frames;
    std::optional<std::int64_t> wholeEnd;
    std::size_t moreAfter = 0;
    FrameSplitter in(FrameDirection::In, gap);
    in.setCharacterNs(c);
    std::unique_lock g(lock_);
    out.requestEndNs = lastTxEndNs_ >= sendStart ? lastTxEndNs_ : clock_.nowNs();
    const std::int64_t deadline = out.requestEndNs + (broadcast ? settings_.broadcastDelayNs : timeout);
    // Any byte heard, an echo too, keeps the whole time-out: an early end never cuts an answer.
    bool heardAny = false;
    const std::int64_t firstByteWithin = std::min(firstByteNs.value_or(timeout), timeout);
    const std::int64_t silentAt = out.requestEndNs + firstByteWithin;
    auto ended = [&](std::optional<LoggedFrame> f) {
        if (!f) return;
        if (f->whole) wholeEnd = f->endNs;
        frames.push_back(std::move(*f));
    };
    ended(in.awaitAnswer({out.request, modbus, out.requestEndNs, deadline}));
    // Without a function to tell the length, the first frame that is not the echo is the answer.
    auto answered = [&] {
        if (wholeEnd) return true;
        if (modbus) return false;
        return std::any_of(frames.begin(), frames.end(), [](const LoggedFrame& f) { return !f.echo; });
    };
    for (;;) {
        if (stopped_) {
            out.reason = "stopped";
            out.stopped = true;
            return out;
        }
        while (!heard_.empty()) {
            const Heard h = heard_.front();
            heard_.pop_front();
            if (!h.received) continue;
            heardAny = true;
            if (answered()) {
                // Bytes straight after a whole answer, with no gap, belong to it.
                if (wholeEnd && h.byte.startNs < *wholeEnd + gap) ++moreAfter;
                continue;
            }
            ended(in.add(h.byte));
        }
        const std::int64_t now = clock_.nowNs();
        if (answered()) {
            // The answer is judged once the gap after it has passed with nothing more on the line.
            const std::int64_t quietAt = frames.back().endNs + gap;
            if (now >= quietAt || !wholeEnd) break;
            waitUntil(g, quietAt);
            continue;
        }
        ended(in.idle(now - kArrivalSlackNs));
        if (answered()) continue;
        if (now - kArrivalSlackNs > deadline) {
            ended(in.flush());
            break;
        }
        const bool silent = !heardAny && frames.empty();
        if (silent && now - kArrivalSlackNs > silentAt) {
            timeout = firstByteWithin;
            break;
        }
        const std::int64_t closes = in.closesAtNs().value_or(deadline);
        waitUntil(g, std::min({closes, deadline, silent ? silentAt : deadline}) + kArrivalSlackNs);
    }
    quietFromNs_ = frames.empty() ? out.requestEndNs : frames.back().endNs;
    g.unlock();
    if (broadcast) return judgeBroadcast(std::move(out), frames, deadline);
    return judge(std::move(out), frames, modbus, moreAfter, timeout);
}

ExchangeOutcome ExchangeEngine::judgeBroadcast(ExchangeOutcome out, const std::vector<LoggedFrame>& frames,
                                               std::int64_t quietUntilNs) const {
    for (const LoggedFrame& f : frames) {
        if (f.echo) {
            out.echoHeard = true;
            continue;
        }
        if (f.startNs > quietUntilNs) continue;  // the line kept quiet for the delay
        out.answer = f;
        out.reason = "an answer to a broadcast, which no station answers: " + std::to_string(f.bytes.size()) +
                     (f.bytes.size() == 1 ? " byte " : " bytes beginning ") + Hex(f.bytes[0]) + " came " +
                     Ms(f.startNs - out.requestEndNs) + " after the request";
        return out;
    }
    out.right = true;
    return out;
}

ExchangeOutcome ExchangeEngine::judge(ExchangeOutcome out, const std::vector<LoggedFrame>& frames,
                                      const std::optional<ModbusRequestKey>& modbus, std::size_t moreAfter,
                                      std::int64_t timeoutNs) {
    const std::string within = Ms(timeoutNs);
    const std::int64_t batching = batchingNs_;
    const LoggedFrame* answer = nullptr;
    const LoggedFrame* foreign = nullptr;
    const LoggedFrame* partial = nullptr;
    for (const LoggedFrame& f : frames) {
        if (f.echo) {
            out.echoHeard = true;
            continue;
        }
        if (!modbus || f.whole) {
            answer = &f;
            break;
        }
        if (!partial && f.bytes.size() >= 2 && ModbusAnswerShape(*modbus, f.bytes).kind == AnswerShape::Kind::Partial)
            partial = &f;
        else if (!foreign && f.bytes.size() >= 2)
            foreign = &f;
    }
    if (answer) {
        out.answer = *answer;
        if (modbus && answer->bytes.size() > 2 && answer->bytes[1] == (modbus->function | modbus::kExceptionBit))
            out.exception = answer->bytes[2];
        if (answer->cut)
            out.reason = "the answer was cut at " + std::to_string(answer->bytes.size()) +
                         " bytes: the line went on with no gap";
        else if (moreAfter > 0)
            out.reason = "the answer went on past its length with no gap: " + std::to_string(moreAfter) +
                         " more bytes after its " + std::to_string(answer->bytes.size());
        else if (answer->pieceGapNs > batching)
            // A real master's character time-out breaks the frame there.
            out.reason = "the answer broke off inside: a gap of " + FineMs(answer->pieceGapNs) + " (" +
                         Tenths(answer->pieceGapNs, FrameCharacterNs(*answer)) +
                         " characters), more than the line's batching of " + FineMs(batching) + " explains";
        else if (!CrcGood(answer->bytes))
            out.reason = "the answer's " + CrcVerdict(answer->bytes);
        out.right = out.reason.empty();
        return out;
    }
    if (partial) {
        out.answer = *partial;
        out.reason =
            "the answer was not whole within " + within + ": " + std::to_string(partial->bytes.size()) + " bytes came";
    } else if (foreign) {
        out.answer = *foreign;
        out.reason = ForeignReason(*foreign, *modbus) + ", and none from it within " + within;
    } else if (out.echoHeard) {
        out.reason = "the request's own echo, no answer within " + within;
    } else if (!frames.empty()) {
        out.answer = frames.front();
        out.reason = "no answer within " + within + ", only " + std::to_string(frames.front().bytes.size()) +
                     (frames.front().bytes.size() == 1 ? " byte: " : " bytes beginning ") +
                     Hex(frames.front().bytes[0]);
    } else {
        out.reason = "no answer within " + within;
    }
    return out;
}

}  // namespace tarvix
