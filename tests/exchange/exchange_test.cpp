// The exchange engine on the manual clock: a scripted line answers each send with bytes at chosen
// times on the far wire, and the engine's verdict is read back.
#include "exchange/exchange.h"

#include "frame/crc.h"
#include "platform/clock.h"
#include "tests/support/crc_frame.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kChar = 86'806;  // 8N1 at 115200
constexpr std::int64_t kGap = 1'750'000;

using testing::WithCrc;

// A piece of the answer: its bytes, back to back from idleNs after the last thing on the line.
struct Piece {
    Bytes bytes;
    std::int64_t idleNs = 0;
};

// Sends the hex as the form would (the bytes and their CRC, at the line rate) and plays the
// scripted answer into the engine, as the line's trace would tell it.
class ScriptedLine final : public ExchangeSender {
public:
    ScriptedLine(ManualClock& clock) : clock_(clock) {}
    std::optional<std::vector<std::uint8_t>> send(const std::string& hex) override {
        Bytes request;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
            request.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        request = WithCrc(request);
        std::int64_t t = clock_.peekNs();
        const std::int64_t sendStart = t;
        for (const std::uint8_t b : request) {
            engine->traceEvent({TraceEvent::Kind::ByteStart, t, b, reg::kLcr8N1, 1});
            t += kChar;
        }
        const std::int64_t requestEnd = t;
        if (echo)
            for (std::size_t i = 0; i < request.size(); ++i)
                received(request[i], sendStart + static_cast<std::int64_t>(i + 1) * kChar);
        for (const Piece& p : answer) {
            t += p.idleNs;
            for (const std::uint8_t b : p.bytes) received(b, t += kChar);
        }
        clock_.advance(requestEnd - clock_.peekNs());
        ++sends;
        return request;
    }
    bool setLine(const LineFormat&) override { return true; }
    void received(std::uint8_t b, std::int64_t endNs) {
        engine->traceEvent({TraceEvent::Kind::ByteReceived, endNs, b, reg::kLcr8N1, 1});
    }

    ExchangeEngine* engine = nullptr;
    std::vector<Piece> answer;
    bool echo = false;
    int sends = 0;

private:
    ManualClock& clock_;
};

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { TheUart().divisor = 1; }
    ExchangeOutcome run(const std::string& hex) { return engine.exchange(hex); }

    UartBinding binding{nullptr};
    ManualClock clock{1000};
    ScriptedLine line{clock};
    ExchangeEngine engine{clock, line, {std::int64_t{100000000}, [this](std::int64_t ns) { clock.advance(ns); }}};
    void SetUpLine() { line.engine = &engine; }
};

const std::string kReadTen = "01 03 00 00 00 0A";
const Bytes kTenRegisters = WithCrc({0x01, 0x03, 0x14, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9});

Bytes Part(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// A wait for a first byte: where nothing at all came it ends there; a byte heard, the echo too,
// keeps the whole reply time-out, so an early end never cuts an answer.
TEST_F(ExchangeTest, AWaitForAFirstByteEndsOnlyWhereNothingCame) {
    SetUpLine();
    constexpr std::int64_t kFirstByteNs = 5'000'000;
    struct Case {
        const char* what;
        std::vector<Piece> answer;
        bool echo;
        std::int64_t waitNs;
        std::string reason;
    };
    const Case cases[] = {
        {"nothing", {}, false, kFirstByteNs, "no answer within 5 ms"},
        {"the echo alone", {}, true, 100'000'000, "the request's own echo, no answer within 100 ms"},
        {"half an answer",
         {{Part(kTenRegisters, 0, 10), kGap}},
         false,
         100'000'000,
         "the answer was not whole within 100 ms: 10 bytes came"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line.answer = c.answer;
        line.echo = c.echo;
        const ExchangeOutcome out = engine.exchange(kReadTen, 100'000'000, kFirstByteNs);
        EXPECT_FALSE(out.right);
        EXPECT_EQ(out.reason.substr(0, c.reason.size()), c.reason);
        EXPECT_NEAR(clock.peekNs() - out.requestEndNs, c.waitNs + ExchangeEngine::kArrivalSlackNs, 50'000);
    }
    line.answer = {{kTenRegisters, kGap}};
    line.echo = false;
    EXPECT_TRUE(engine.exchange(kReadTen, 100'000'000, kFirstByteNs).right) << "an answer in time is judged whole";
}

TEST_F(ExchangeTest, EachOutcomeWithItsReason) {
    SetUpLine();
    Bytes badCrc = kTenRegisters;
    badCrc[badCrc.size() - 1] ^= 1;
    Bytes otherStation = kTenRegisters;
    otherStation[0] = 2;
    const Bytes exception = WithCrc({0x01, 0x83, 0x02});
    const Bytes otherFunction = WithCrc({0x01, 0x04, 0x02, 0x00, 0x01});
    struct Case {
        const char* what;
        std::vector<Piece> answer;
        bool echo;
        bool right;
        std::string reason;
    };
    const Case cases[] = {
        {"a whole answer", {{kTenRegisters, kGap}}, false, true, ""},
        {"an answer in two pieces 12 ms apart",
         {{Part(kTenRegisters, 0, 16), kGap}, {Part(kTenRegisters, 16, 25), 12'000'000}},
         false,
         true,
         ""},
        {"an exception", {{exception, kGap}}, false, true, ""},
        {"an answer whose last byte comes 40 ms on",
         {{Part(kTenRegisters, 0, 24), kGap}, {Part(kTenRegisters, 24, 25), 40'000'000}},
         false,
         false,
         "the answer broke off inside: a gap of 40 ms (460.7 characters), more than the line's batching of 20 ms "
         "explains"},
        {"a bad crc", {{badCrc, kGap}}, false, false, "the answer's crc bad: got"},
        {"another station", {{otherStation, kGap}}, false, false, "an answer from station 2, not from station 1"},
        {"another function", {{otherFunction, kGap}}, false, false, "an answer to function 4, not to function 3"},
        {"the echo alone", {}, true, false, "the request's own echo, no answer within 100 ms"},
        {"the echo, then the answer", {{kTenRegisters, kGap}}, true, true, ""},
        {"nothing", {}, false, false, "no answer within 100 ms"},
        {"half an answer",
         {{Part(kTenRegisters, 0, 10), kGap}},
         false,
         false,
         "the answer was not whole within 100 ms: 10 bytes came"},
        {"an answer that goes on",
         {{kTenRegisters, kGap}, {{0x00, 0x00, 0x00}, 0}},
         false,
         false,
         "the answer went on past its length with no gap: 3 more bytes after its 25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line.answer = c.answer;
        line.echo = c.echo;
        const ExchangeOutcome out = run(kReadTen);
        EXPECT_EQ(out.right, c.right) << out.reason;
        EXPECT_EQ(out.reason.substr(0, c.reason.size()), c.reason);
        EXPECT_EQ(out.echoHeard, c.echo);
        if (c.right) {
            ASSERT_TRUE(out.answer);
            EXPECT_TRUE(out.answer->whole);
            EXPECT_EQ(out.answer->pieces, c.answer.size() > 1 ? 2 : 1);
        }
    }
}

// A station that drips its answer, one byte every 40 ms: whole in the end, but no frame.
TEST_F(ExchangeTest, ADrippedAnswerFailsWithItsGapNamed) {
    SetUpLine();
    for (std::size_t i = 0; i < kTenRegisters.size(); ++i)
        line.answer.push_back({{kTenRegisters[i]}, i == 0 ? kGap : 40'000'000 - kChar});
    const ExchangeOutcome out = engine.exchange(kReadTen, 2'000'000'000);
    EXPECT_FALSE(out.right);
    EXPECT_EQ(out.reason.substr(0, 48), "the answer broke off inside: a gap of 39.91 ms (");
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->pieces, 25);
}

// Station 0 is a broadcast: right on a line quiet for the delay, whatever comes after it, and
// anything that answers within it is named; the request's own echo is no answer.
TEST_F(ExchangeTest, ABroadcastIsRightOnSilence) {
    SetUpLine();
    engine.setBroadcastDelayNs(5'000'000);
    const Bytes echoOfWrite = WithCrc({0x00, 0x06, 0x00, 0x1E, 0x00, 0x07});
    struct Case {
        const char* what;
        std::vector<Piece> answer;
        bool echo;
        bool right;
        std::string reason;
    };
    const Case cases[] = {
        {"silence", {}, false, true, ""},
        {"its own echo", {}, true, true, ""},
        {"an answer after the delay", {{echoOfWrite, 20'000'000}}, false, true, ""},
        {"an answer within it",
         {{echoOfWrite, kGap}},
         false,
         false,
         "an answer to a broadcast, which no station answers: 8 bytes beginning 00 came 2 ms after the request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line.answer = c.answer;
        line.echo = c.echo;
        const std::int64_t before = clock.peekNs();
        const ExchangeOutcome out = run("00 06 00 1E 00 07");
        EXPECT_EQ(out.right, c.right) << out.reason;
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_EQ(out.echoHeard, c.echo);
        // Waited for the delay, not the reply time-out.
        EXPECT_LT(clock.peekNs() - before, 50'000'000);
    }
}

// A whole answer ends the exchange at once, and the next send goes the gap after it: a script
// asks as fast as the line allows.
TEST_F(ExchangeTest, ExchangesGoAtTheLinesPace) {
    SetUpLine();
    line.answer = {{kTenRegisters, kGap}};
    const std::int64_t start = clock.peekNs();
    constexpr int kExchanges = 10;
    for (int i = 0; i < kExchanges; ++i) ASSERT_TRUE(run(kReadTen).right) << i;
    const std::int64_t perExchange = (clock.peekNs() - start) / kExchanges;
    const std::int64_t lineTime = (8 + 25) * kChar + 2 * kGap;
    EXPECT_LE(perExchange, lineTime * 11 / 10) << perExchange;
    EXPECT_GE(perExchange, lineTime) << "never before the gap has passed";
}

// Bytes that are no Modbus request are judged by the gap and the CRC; a frame cut at the
// length limit fails, whatever it ends with.
TEST_F(ExchangeTest, BytesThatAreNoRequestAreCutAtTheGap) {
    SetUpLine();
    const std::string notModbus = "55 AA";
    line.answer = {{WithCrc({0x10, 0x20, 0x30}), kGap}};
    EXPECT_TRUE(run(notModbus).right);
    Bytes endless(1030, 0x00);
    const Bytes good = WithCrc(Bytes(1022, 0x11));
    std::copy(good.begin(), good.end(), endless.begin());
    line.answer = {{endless, kGap}};
    const ExchangeOutcome cut = run(notModbus);
    EXPECT_FALSE(cut.right);
    EXPECT_EQ(cut.reason, "the answer was cut at 1024 bytes: the line went on with no gap");
    line.answer = {};
    line.echo = true;
    const ExchangeOutcome echo = run(notModbus);
    EXPECT_FALSE(echo.right);
    EXPECT_EQ(echo.reason.substr(0, 24), "the request's own echo, ");
}

// One exchange may wait less (or more) than the engine's own time-out; the next waits the engine's.
// Each ends its slack after the time-out, from the request's last stop bit.
TEST_F(ExchangeTest, AnExchangesOwnReplyTimeOutIsItsAlone) {
    SetUpLine();
    const std::pair<std::optional<std::int64_t>, std::string> cases[] = {{5'000'000, "no answer within 5 ms"},
                                                                         {std::nullopt, "no answer within 100 ms"}};
    for (const auto& [timeout, reason] : cases) {
        const ExchangeOutcome out = engine.exchange(kReadTen, timeout);
        EXPECT_EQ(out.reason, reason);
        const std::int64_t waited = clock.peekNs() - out.requestEndNs;
        EXPECT_NEAR(waited, timeout.value_or(100'000'000) + ExchangeEngine::kArrivalSlackNs, 100'000) << reason;
    }
}

// A line that never goes quiet (a flood, a streaming device): nothing is sent, and the exchange
// ends at its reply time-out saying why; a stream that pauses for the gap lets the send go.
TEST(ExchangeOnABusyLine, TheWaitForQuietEndsAtTheReplyTimeOut) {
    struct Case {
        const char* what;
        std::uint32_t divisor;
        std::optional<std::int64_t> timeout;
        std::int64_t streamsForNs;
        int sends;
        std::string reason;
    };
    const Case cases[] = {
        {"115200, the engine's time-out", 1, std::nullopt, 1'000'000'000'000, 0,
         "the line never went quiet for 1.75 ms within 500 ms: something else is talking"},
        {"9600, an exchange's own time-out", 12, 20'000'000, 1'000'000'000'000, 0,
         "the line never went quiet for 3.65 ms within 20 ms: something else is talking"},
        {"a stream that stops at 50 ms", 1, std::nullopt, 50'000'000, 1, "no answer within 500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UartBinding binding{nullptr};
        TheUart().divisor = c.divisor;
        ManualClock clock{1000};
        ScriptedLine line{clock};
        std::int64_t streamedTo = clock.peekNs();
        const std::int64_t streamEnd = streamedTo + c.streamsForNs;
        ExchangeEngine engine{clock, line, {std::int64_t{500'000'000}, [&](std::int64_t ns) {
                                                clock.advance(ns);
                                                for (; streamedTo + kChar <= std::min(clock.peekNs(), streamEnd);
                                                     streamedTo += kChar)
                                                    line.received(0x55, streamedTo + kChar);
                                            }}};
        line.engine = &engine;
        const std::int64_t start = clock.peekNs();
        const ExchangeOutcome out = engine.exchange(kReadTen, c.timeout);
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_EQ(line.sends, c.sends);
        EXPECT_EQ(out.lineBusy, c.sends == 0);
        if (c.sends == 0) {
            EXPECT_LE(clock.peekNs() - start, c.timeout.value_or(500'000'000) + kChar);
        }
    }
}

// On the real clock with no hook of its own, the engine sleeps on its wake-up and looks at the
// clock at least every 100 ms: an answer, late or at once, must wake it, so an exchange takes
// what its answer takes and not a look's time (the middle of nine well under it).
TEST(ExchangeOnTheRealClock, AnAnswerWakesTheWait) {
    class Station final : public ExchangeSender {
    public:
        std::optional<std::vector<std::uint8_t>> send(const std::string&) override {
            if (station.joinable()) station.join();
            const Bytes request = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
            const std::int64_t now = SteadyClock::instance().nowNs();
            for (std::size_t i = 0; i < request.size(); ++i)
                engine->traceEvent({TraceEvent::Kind::ByteStart,
                                    now - static_cast<std::int64_t>(request.size() - i) * kChar, request[i],
                                    reg::kLcr8N1, 1});
            station = std::thread([this] {
                if (lateNs) SteadyClock::instance().sleepForNs(lateNs);
                // Read in one go, as a pty brings it: every byte stamped by the read.
                const std::int64_t at = SteadyClock::instance().nowNs();
                for (std::size_t i = 0; i < kTenRegisters.size(); ++i)
                    engine->traceEvent({TraceEvent::Kind::ByteReceived,
                                        at - static_cast<std::int64_t>(kTenRegisters.size() - 1 - i) * kChar,
                                        kTenRegisters[i], reg::kLcr8N1, 1});
            });
            return request;
        }
        bool setLine(const LineFormat&) override { return true; }
        ExchangeEngine* engine = nullptr;
        std::int64_t lateNs = 0;
        std::thread station;
    };
    for (const std::int64_t late : {std::int64_t{0}, std::int64_t{20'000'000}}) {
        SCOPED_TRACE(late);
        UartBinding binding{nullptr};
        TheUart().divisor = 1;
        Station station;
        station.lateNs = late;
        ExchangeEngine engine{SteadyClock::instance(), station, {std::int64_t{20'000'000'000}, {}}};
        station.engine = &engine;
        std::vector<std::int64_t> took;
        for (int i = 0; i < 9; ++i) {
            const std::int64_t start = SteadyClock::instance().nowNs();
            const ExchangeOutcome out = engine.exchange(kReadTen);
            took.push_back(SteadyClock::instance().nowNs() - start - late);
            EXPECT_TRUE(out.right) << out.reason;
        }
        station.station.join();
        std::sort(took.begin(), took.end());
        EXPECT_LT(took[4], 50'000'000) << "left asleep to its next look";
    }
}

}  // namespace
}  // namespace tarvix
