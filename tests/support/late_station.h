// Test support: a station behind a held line (a pty, a device) that waits a while after the
// request and then writes its whole answer at once, as a device program does; time is the test's
// manual clock, so the line end's read comes exactly when the test lets the station write.
#pragma once

#include "emulator/emulated_uart.h"
#include "platform/clock.h"
#include "tests/support/emulator_test_support.h"
#include "trace/exchange_verdicts.h"
#include "trace/line_log.h"
#include "uart/registers.h"
#include "uart/uart.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

struct LateAnswer {
    std::vector<std::string> verdicts;
    std::optional<std::string> bound;
    bool answered = false;
};

// One read-holding request at the rate already set (the part at base, its FIFO on), the answer
// 25 bytes long; readRequest and writeAnswer are the station's side of the line. DTR drops 1 us
// after the last stop bit, or dtrHeldNs after it, as where the line end waits for a device's own
// transmitter. The exchange is judged as the log and the frame view judge it.
inline LateAnswer AnswerAfter(EmulatedUart& uart, ManualClock& clock, std::int64_t waitNs,
                              const std::function<std::string(std::size_t)>& readRequest,
                              const std::function<bool(const std::string&)>& writeAnswer,
                              std::int64_t dtrHeldNs = 1'000, std::uint16_t base = 0x3f8) {
    static const std::string kAnswer = std::string("\x01\x03\x14", 3) + std::string(20, '\x11') + "\x5C\x8E";
    LateAnswer out;
    ExchangeJudge judge;
    LineLog::Settings s;
    s.divisor = ProgrammedDivisor();
    s.flushEvery = std::chrono::milliseconds(0);
    s.onFrame = [&](const LoggedFrame& f) {
        if (f.dir == FrameDirection::Out) {
            judge.sent(f);
            return;
        }
        out.verdicts = judge.heard(f);
        out.bound = judge.bound();
        out.answered = f.bytes.size() == kAnswer.size();
    };
    s.onTurnaround = [&](const SendTurnaroundFigures& t) { judge.turnaround(t); };
    LineLog log(-1, clock, s);
    uart.trace().setListener(&log);
    const std::uint64_t before = uart.stats().fromLine;
    // The request through the registers, as SendBlock's writes go, but with no wait on TEMT that
    // would spin the manual clock against a line end's own thread.
    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    uart.out(base + reg::kMcr, reg::kMcrDtr | reg::kMcrRts);
    for (const std::uint8_t b : request) uart.out(base + reg::kThr, b);
    // Its last stop bit ends here; the station reads it 1 us later.
    clock.advance(static_cast<std::int64_t>(sizeof request) * uart.characterTimeNs() + 1'000);
    uart.advance();
    const bool heard = readRequest(sizeof request).size() == sizeof request;
    const std::int64_t stop = clock.peekNs() - 1'000;
    const auto dropDtr = [&] {
        clock.advance(std::max<std::int64_t>(0, stop + dtrHeldNs - clock.peekNs()));
        uart.out(base + reg::kMcr, 0);
    };
    if (dtrHeldNs <= waitNs) dropDtr();
    if (heard) {
        clock.advance(stop + 1'000 + waitNs - clock.peekNs());
        if (writeAnswer(kAnswer) && waitUntil([&] { return TakenFromLine(uart, before + kAnswer.size()); })) {
            if (dtrHeldNs > waitNs) dropDtr();
            clock.advance(30'000'000);  // the answer shifts in and the gap after it passes
            while ((ReadByte() & 0xFF00) == 0) {
            }
            clock.advance(30'000'000);
        }
    }
    if (uart.in(base + reg::kMcr) & reg::kMcrDtr) uart.out(base + reg::kMcr, 0);
    uart.trace().setListener(nullptr);
    log.close();
    return out;
}

}  // namespace tarvix::testing
