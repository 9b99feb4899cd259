/*
 * Checks the verdicts ExchangeJudge gives on one request and its answer, and how LineLog writes
 * them. The judge is given our frame with sent() and its DTR timings with turnaround(). It then
 * judges each frame passed to heard(): the echo byte for byte, whether the answer began before DTR
 * dropped or inside 3.5 characters, and gaps inside the answer. An exchange is judged only once.
 * Frames that arrive from a read carry a range for when they started, and only what that range
 * proves is blamed. The last two tests drive the whole path through an emulated 16550A or a
 * sender's own timings into a log file, then read the verdict lines back as text and as JSON.
 */
#include "trace/exchange_verdicts.h"

#include "emulator/emulated_uart.h"
#include "emulator/uart_model.h"
#include "line/loopback_line.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"
#include "trace/line_log.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Verdicts = std::vector<std::string>;

// Ten bits of 104,166.67 ns each give 1,041,666.7 ns, rounded up to whole nanoseconds.
constexpr std::int64_t kChar9600 = 1'041'667;  // 8N1 at 9600
// The same eight bytes are decoded as "station 1, read holding registers, start 0, count 10" in
// the frame log tests. The judging below depends only on when the bytes arrive, not on what they
// say.
const Bytes kRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
const Bytes kAnswer = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x38, 0x5B};

// A frame as the line carried it, each character laid on the manual clock from its start bit
// to its stop bit's end; gapAfter[i] character times of idle line follow byte i.
LoggedFrame Lay(ManualClock& clock, FrameDirection dir, const Bytes& bytes, std::vector<double> gapAfter = {}) {
    // startNs is taken at the first start bit and endNs is filled in by the loop, with no line
    // errors. startsNs keeps one start time per byte so that gaps inside the frame can be
    // measured.
    LoggedFrame f{dir, clock.peekNs(), 0, {}, {}};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        f.bytes.push_back(bytes[i]);
        f.startsNs.push_back(clock.peekNs());
        // endNs follows each stop bit, so idle time after the last byte moves the clock but not
        // the frame's end. With gapAfter {0, 2} and three bytes, the bytes start at 0, 1 and 4
        // characters, and the frame ends at 5.
        clock.advance(kChar9600);
        f.endNs = clock.peekNs();
        // A gapAfter shorter than the frame leaves the remaining bytes back to back. The cast
        // truncates, so a fractional gap comes out a nanosecond or so short.
        if (i < gapAfter.size()) clock.advance(static_cast<std::int64_t>(gapAfter[i] * kChar9600));
    }
    return f;
}

// Like Lay, this truncates to whole nanoseconds, so 3.5 characters is 3,645,834 ns.
void Idle(ManualClock& clock, double characters) { clock.advance(static_cast<std::int64_t>(characters * kChar9600)); }

// Each row is one exchange: the request, DTR dropping dtrAfterStop characters after it, an
// optional echo, then the answer. onEcho and onAnswer are the verdicts expected when each of those
// frames is heard.
struct Case {
    const char* name;
    double dtrAfterStop;             // character times from the last stop bit to DTR down
    std::optional<Bytes> echo;       // heard while the request went out
    double answerAfterStop;          // character times from the last stop bit to the answer
    std::vector<double> answerGaps;  // idle line after each of the answer's bytes
    Verdicts onEcho, onAnswer;
};

TEST(ExchangeVerdicts, TheAnswerAgainstDtrAndTheGapRuleAndTheEchoByteForByte) {
    Bytes wrongThird = kRequest;
    wrongThird[2] = 0xFF;
    // The second row puts the answer 1 character after the stop bit while DTR is still up until 3,
    // so both rules are broken. Byte numbers in verdicts count from 1, so wrongThird[2] is "byte
    // 3". A gap of 2.05 characters is truncated to 2,135,417 ns, just under 2.05, and prints as
    // 2.0. A gap of 1.5 becomes 1,562,500 ns, a hair under 1.5 characters, and draws no verdict.
    const Case cases[] = {
        {"answer 4 characters after, DTR down at the last stop", 0, kRequest, 4, {}, {}, {}},
        {"answer before DTR drops",
         3,
         std::nullopt,
         1,
         {},
         {},
         {"answer began before DTR dropped", "answer began less than 3.5 characters after the request"}},
        {"answer at 2 characters after the request",
         0,
         std::nullopt,
         2,
         {},
         {},
         {"answer began less than 3.5 characters after the request"}},
        {"echo differs at byte 3", 0, wrongThird, 4, {}, {"echo differs at byte 3: sent 00, heard FF"}, {}},
        {"echo short of its last byte",
         0,
         Bytes(kRequest.begin(), kRequest.end() - 1),
         4,
         {},
         {"echo differs at byte 8: sent CD, heard nothing"},
         {}},
        {"a gap of 2 characters inside the answer",
         0,
         std::nullopt,
         4,
         {0, 2.05},
         {},
         {"gap of 2.0 characters inside the answer"}},
        {"a gap of 1.5 characters is allowed", 0, std::nullopt, 4, {0, 1.5}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock{0};
        clock.advance(5'000'000);
        // A fresh judge for each row, so no open request carries over from the row before.
        ExchangeJudge judge;
        const std::int64_t requestStart = clock.peekNs();
        const LoggedFrame request = Lay(clock, FrameDirection::Out, kRequest);
        // The fields are DTR up to first start bit (30 µs), last stop bit to DTR down, largest gap
        // inside our frame, and whether the figures came from the line trace.
        const SendTurnaroundFigures figures{30'000, static_cast<std::int64_t>(c.dtrAfterStop * kChar9600), 0, true};
        judge.sent(request);
        judge.turnaround(figures);
        if (c.echo) {
            // The main clock is already past the request. The echo gets its own clock set back to
            // the request's start, so each echoed character overlaps the one being sent.
            ManualClock echoClock{0};
            echoClock.advance(requestStart);  // the line hears each character as it goes out
            EXPECT_EQ(judge.heard(Lay(echoClock, FrameDirection::In, *c.echo)), c.onEcho);
        }
        // The clock stands at the request's last stop bit, so answerAfterStop is measured from
        // there.
        Idle(clock, c.answerAfterStop);
        EXPECT_EQ(judge.heard(Lay(clock, FrameDirection::In, kAnswer, c.answerGaps)), c.onAnswer);
        // The exchange is judged once: what comes after the answer is no answer.
        Idle(clock, 0.5);
        // This answer follows only half a character after the first one and would break the gap
        // rule if it were judged. No verdict is expected because the first answer closed the
        // exchange.
        EXPECT_EQ(judge.heard(Lay(clock, FrameDirection::In, kAnswer)), Verdicts{});
    }
}

// A station that waits and then hands its whole answer over at once, as a program behind a pty or
// a port server does: a read proves only that it began between our last stop bit and the read, so
// only what that range proves is blamed, and the log says the range. A wire's answer is timed.
TEST(ExchangeVerdicts, AnAnswerReadInOneGoIsJudgedOnlyOnWhatTheReadProves) {
    constexpr std::int64_t kMs = 1'000'000;
    // At 9600 these 24 bytes take about 25 ms on a wire. A read brings them all at one instant.
    const Bytes answer = {0x01, 0x03, 0x14, 1,  2,  3,  4,  5,  6,  7,  8,    9,
                          10,   11,   12,   13, 14, 15, 16, 17, 18, 19, 0x5A, 0xA5};  // 24 bytes
    // Read rows hand the whole answer over in one receive() at afterStopNs. Wire rows give every
    // byte to lineInput at that same time. bound is the expected text of the "# known only within:
    // " line, and it stays empty where no such line is written.
    struct Row {
        const char* name;
        LineInput::Timing timing;
        bool farEndWaits;
        std::uint32_t divisor;
        std::int64_t afterStopNs;  // the station's write (a read) or first start bit (a wire)
        Verdicts verdicts;
        std::string bound;
        std::int64_t dtrAfterStopNs = 2'000;  // held longer where the line end waits for a far transmitter
    };
    const Verdicts both = {"answer began before DTR dropped",
                           "answer began less than 3.5 characters after the request"};
    const Verdicts early = {"answer began less than 3.5 characters after the request"};
    // Row one: the read at 50 µs proves a start somewhere in 0 to 50 µs. That whole range is under
    // 3.5 characters (3.6 ms), so it is blamed. DTR dropping at 2 µs is inside the range, so DTR
    // is not blamed. At 5 and 20 ms the range reaches past the gap rule's limit, including the
    // fixed 1.75 ms at 115200, so nothing is proven. Wire rows are timed exactly. The read after 5
    // ms with DTR held to 9.5 ms lies wholly before DTR drops but expects no verdict where the far
    // end waits. The wire row with the same hold does draw one.
    const Row table[] = {
        {"read at once, 9600", LineInput::Timing::Read, true, 12, 50'000, early,
         "answer began 0.0 to 50.0 \u00b5s after the request"},
        {"read after 5 ms, 9600",
         LineInput::Timing::Read,
         true,
         12,
         5 * kMs,
         {},
         "answer began 0.0 to 5.0 ms after the request"},
        {"read after 20 ms, 9600",
         LineInput::Timing::Read,
         true,
         12,
         20 * kMs,
         {},
         "answer began 0.0 to 20.0 ms after the request"},
        {"read after 5 ms, 115200",
         LineInput::Timing::Read,
         true,
         1,
         5 * kMs,
         {},
         "answer began 0.0 to 5.0 ms after the request"},
        {"read after 20 ms, 115200",
         LineInput::Timing::Read,
         true,
         1,
         20 * kMs,
         {},
         "answer began 0.0 to 20.0 ms after the request"},
        {"read after 5 ms onto a bare wire, 9600",
         LineInput::Timing::Read,
         false,
         12,
         5 * kMs,
         {},
         "answer began 0.0 to 5.0 ms after the request"},
        {"a wire's answer at once, 9600", LineInput::Timing::Wire, false, 12, 0, both, ""},
        {"a wire's answer at once, 115200", LineInput::Timing::Wire, false, 1, 0, both, ""},
        {"a wire's answer after 5 ms, 9600", LineInput::Timing::Wire, false, 12, 5 * kMs, {}, ""},
        {"read after 5 ms, DTR held 9.5 ms for the device's transmitter, 9600",
         LineInput::Timing::Read,
         true,
         12,
         5 * kMs,
         {},
         "answer began 0.0 to 5.0 ms after the request",
         9'500'000},
        {"a wire's answer after 5 ms, DTR held 9.5 ms, 9600",
         LineInput::Timing::Wire,
         false,
         12,
         5 * kMs,
         {"answer began before DTR dropped"},
         "",
         9'500'000},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const std::string path = dir.file("bounds.log");
        // A fresh temporary file for each row. The log writes to this descriptor, and the file is
        // read back after it is closed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ManualClock clock{0};
        LineLog::Settings s;
        // Header fields: version, part, line, rate and format, start, and whether frames come from
        // the line trace.
        s.header = {"0.1.0", "emulated 16550A", "pty", "", "2026-12-16T12:00:00.000Z", true};
        s.divisor = row.divisor;
        s.flushEvery = std::chrono::milliseconds(0);
        std::vector<LoggedFrame> told;
        // Collects every frame the log finishes. A row expects two, our request and the answer.
        s.onFrame = [&](const LoggedFrame& f) { told.push_back(f); };
        std::int64_t lastStop = 0;
        {
            LineLog log(fd, clock, s);
            UartModel m(UartKind::U16550A, nullptr, &log);
            m.setFarEndWaits(row.farEndWaits);
            // The 16550 divisor latch is reachable only while the LCR's DLAB bit is set. So the
            // order is: set DLAB with 8N1, write DLL and DLM, set up the FIFO, then clear DLAB
            // while keeping 8N1. The third argument is the time of the access in nanoseconds.
            m.out(reg::kLcr, reg::kLcrDivisorLatch | reg::kLcr8N1, 0);
            m.out(reg::kDll, static_cast<std::uint8_t>(row.divisor), 0);
            m.out(reg::kDlm, 0, 0);
            m.out(reg::kFcr, reg::kFcrSetUp, 0);
            m.out(reg::kLcr, reg::kLcr8N1, 0);
            // The character time comes from the divisor just programmed: about 1,041,667 ns at
            // divisor 12, or 86,806 at divisor 1.
            const std::int64_t c = m.characterTimeNs();
            m.out(reg::kMcr, reg::kMcrDtr | reg::kMcrRts, 1 * kMs);
            // All eight bytes are written at the same instant, 1 µs after DTR rises, so they go
            // out back to back. The last stop bit is therefore eight characters later, as lastStop
            // computes.
            for (const std::uint8_t b : kRequest) m.out(reg::kThr, b, 1 * kMs + 1'000);
            lastStop = 1 * kMs + 1'000 + static_cast<std::int64_t>(kRequest.size()) * c;
            const std::int64_t at = lastStop + row.afterStopNs;
            // Dropping DTR is written before or after the answer, whichever comes first in time,
            // so the model receives its calls in time order.
            if (row.dtrAfterStopNs < row.afterStopNs) m.out(reg::kMcr, 0, lastStop + row.dtrAfterStopNs);
            if (row.timing == LineInput::Timing::Read) {
                m.receive({answer, at, LineInput::Timing::Read});
            } else {
                for (const std::uint8_t b : answer) m.lineInput(b, at);
            }
            if (row.dtrAfterStopNs >= row.afterStopNs) m.out(reg::kMcr, 0, lastStop + row.dtrAfterStopNs);
            // Moving 100 ms past the answer and reading RBR while LSR shows data ready empties the
            // receiver before the log is closed.
            m.advanceTo(at + 100 * kMs);
            while (m.in(reg::kLsr, at + 100 * kMs) & reg::kLsrDataReady) m.in(reg::kRbr, at + 100 * kMs);
            log.close();
        }
        ::close(fd);
        std::ifstream in(path);
        Verdicts verdicts;
        std::string bound;
        for (std::string line; std::getline(in, line);) {
            // "# verdict: " is 11 characters and "# known only within: " is 21. Only the last
            // bound line is kept.
            if (line.rfind("# verdict: ", 0) == 0) verdicts.push_back(line.substr(11));
            if (line.rfind("# known only within: ", 0) == 0) bound = line.substr(21);
        }
        EXPECT_EQ(verdicts, row.verdicts);
        EXPECT_EQ(bound, row.bound);
        ASSERT_EQ(told.size(), 2u);
        const LoggedFrame& a = told[1];
        EXPECT_EQ(a.bytes, answer);
        // The range holds where the answer was laid, and the station's own time.
        EXPECT_LE(a.firstStartEarliestNs(), a.startNs);
        EXPECT_GE(a.firstStartLatestNs(), a.startNs);
        EXPECT_GE(a.firstStartLatestNs(), lastStop + row.afterStopNs);
        EXPECT_GE(a.firstStartEarliestNs(), lastStop);
    }
}

TEST(ExchangeVerdicts, AnEchoWithTheAnswerRightBehindItBrokeTheGapRule) {
    ManualClock clock{0};
    ExchangeJudge judge;
    const LoggedFrame request = Lay(clock, FrameDirection::Out, kRequest);
    judge.sent(request);
    Bytes both = kRequest;
    both.insert(both.end(), kAnswer.begin(), kAnswer.end());
    // The echo clock starts where the request did, so the echo overlaps the request. The answer
    // follows the echo's eighth byte with no idle line, which breaks the 3.5-character rule.
    ManualClock echoClock{0};
    EXPECT_EQ(judge.heard(Lay(echoClock, FrameDirection::In, both)),
              Verdicts{"answer began less than 3.5 characters after the request"});
    EXPECT_EQ(judge.heard(Lay(clock, FrameDirection::In, kAnswer)), Verdicts{}) << "no request is open any more";
    // Brought by reads (an adapter that echoes, on a device line), the two tell no gap between them.
    judge.sent(request);
    ManualClock readClock{0};
    LoggedFrame read = Lay(readClock, FrameDirection::In, both);
    // The first start may have been up to 30 ms later than startNs, so nothing about the join
    // between echo and answer is proven and nothing is blamed.
    read.firstStartLaterNs = 30'000'000;
    EXPECT_EQ(judge.heard(read), Verdicts{});
}

TEST(ExchangeVerdicts, NothingIsJudgedBeforeOurFirstFrame) {
    ManualClock clock{0};
    ExchangeJudge judge;
    // Even a 3-character gap inside this frame is not judged, since no request has been sent.
    EXPECT_EQ(judge.heard(Lay(clock, FrameDirection::In, kAnswer, {0, 3})), Verdicts{});
}

TEST(ExchangeVerdicts, TheLogWritesEachVerdictAfterItsFrameAsTextAndJson) {
    for (const LogFormat format : {LogFormat::Text, LogFormat::Jsonl}) {
        testing::TempDir dir;
        const std::string path = dir.file("verdicts.log");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ManualClock clock{0};
        // Wrapping the UART with a binding lets SetPortAndBaud program 9600. ProgrammedDivisor and
        // ProgrammedCharacterNs read that rate back for the log and the byte times.
        EmulatedUart uart{clock, std::make_unique<LoopbackLine>()};  // only to program the rate
        UartBinding binding{&uart, &clock};
        SetPortAndBaud("3f8", "9600");
        LineLog::Settings s;
        s.format = format;
        // traced is false, so the turnaround comes from the sender's own timings rather than a
        // line trace.
        s.header = {"0.1.0", "the UART at 0x3F8", "direct port I/O", "", "2026-12-16T12:00:00.000Z", false};
        s.divisor = ProgrammedDivisor();
        s.flushEvery = std::chrono::milliseconds(0);
        std::vector<SendTurnaroundFigures> told;
        // Collects each turnaround the log reports. Exactly one is expected, for our single block.
        s.onTurnaround = [&](const SendTurnaroundFigures& t) { told.push_back(t); };
        {
            LineLog log(fd, clock, s);
            LineObserver::SentBlock sent;
            sent.bytes = kRequest;
            sent.dtrUpNs = 1'000'000;
            sent.firstWriteNs = 1'004'000;
            sent.emptyNs = 9'500'000;
            sent.dtrDownNs = 14'000'000;  // DTR held up 4.5 ms after the transmitter emptied
            // The answer's byteRead stamps are the ends of their characters. Byte 0 is stamped 9.6
            // ms plus one character, so it began at 9.6 ms. That is 0.1 ms after the transmitter
            // emptied at 9.5 ms, far under 3.5 characters, and before DTR fell at 14 ms, which
            // gives both verdicts.
            log.blockSent(sent);
            // The answer's first byte began 0.1 ms after the last stop bit, while DTR was still up.
            for (std::size_t i = 0; i < kAnswer.size(); ++i)
                log.byteRead(kAnswer[i], reg::kLsrDataReady,
                             9'600'000 + static_cast<std::int64_t>(i + 1) * ProgrammedCharacterNs());
            log.close();
        }
        ::close(fd);
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // The two verdicts are lines[4] and lines[5], in the order the judge gives them.
        ASSERT_EQ(lines.size(), 6u);  // header, our frame, turnaround, the answer, two verdicts
        ASSERT_EQ(told.size(), 1u);
        // 14,000,000 − 9,500,000 ns: DTR down measured from the moment the transmitter emptied.
        EXPECT_EQ(told[0].stopToDtrDownNs, 4'500'000);
        const std::string verdicts[] = {"answer began before DTR dropped",
                                        "answer began less than 3.5 characters after the request"};
        for (int i = 0; i < 2; ++i) {
            if (format == LogFormat::Text) {
                EXPECT_EQ(lines[4 + i], "# verdict: " + verdicts[i]);
            } else {
                // In JSONL each verdict is a line of its own with type "verdict" and the text
                // under "verdict".
                const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[4 + i])).object();
                EXPECT_EQ(o.value("type").toString(), "verdict");
                EXPECT_EQ(o.value("verdict").toString().toStdString(), verdicts[i]);
            }
        }
    }
}

}  // namespace
}  // namespace tarvix
