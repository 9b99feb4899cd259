/*
 * Checks how FrameSplitter cuts a stream of timed bytes into frames. A frame ends once idle line
 * reaches the Modbus gap from ModbusGapNs, or when it reaches kMaxFrameBytes, or when the caller's
 * idle() time passes the gap. After awaitAnswer, bytes that match the awaited request's station
 * and function are held together until the answer is whole by its length, or until the deadline
 * passes. The request heard back while it is still going out is marked as its echo. The Splitter
 * fixture lays each byte one character long after a chosen idle time. The last tests cover how the
 * --frame-gap option text is parsed and turned into nanoseconds.
 */
#include "trace/frame_splitter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tarvix {
namespace {

// 8N1: ten bits at divisor 12 (9600) and 1 (115200), rounded up to whole nanoseconds.
constexpr std::int64_t kChar9600 = 1'041'667;
// Ten bits at 115200 baud are 86,805.6 ns.
constexpr std::int64_t kChar115200 = 86'806;

TEST(ModbusGap, ThreeAndAHalfCharactersUpTo19200ThenFixed) {
    struct Case {
        std::int64_t characterNs;
        std::uint32_t baud;
        std::int64_t gapNs;
    };
    // 19,200 and below use 3.5 characters rounded up: 520,834 × 3.5 = 1,822,919. Faster rates use
    // a fixed 1,750,000 ns.
    const Case cases[] = {
        {kChar9600, 9600, 3'645'835},  // 3.5 x 1,041,667 = 3,645,834.5, rounded up
        {520'834, 19200, 1'822'919},   // 19200 is not above 19200
        {260'417, 38400, 1'750'000},
        {kChar115200, 115200, 1'750'000},
    };
    for (const Case& c : cases) EXPECT_EQ(ModbusGapNs(c.characterNs, c.baud), c.gapNs) << c.baud;
}

// Drives one splitter with bytes at chosen times, as the line trace would give them.
class Splitter : public ::testing::Test {
protected:
    // Times restart at 1 s, but the splitter itself is not reset, so tests that reuse it flush it
    // first.
    void start(std::int64_t characterNs, std::uint32_t baud) {
        charNs = characterNs;
        gapNs = ModbusGapNs(characterNs, baud);
        splitter.setGap(gapNs);
        nextStart = 1'000'000'000;
    }
    // A byte idleNs after the previous one's stop bit.
    std::optional<LoggedFrame> byte(std::uint8_t b, std::int64_t idleNs = 0, LineErrorBits errors = {}) {
        // A byte starts idleNs after the previous stop bit and takes one character time.
        const LoggedByte logged{b, nextStart + idleNs, nextStart + idleNs + charNs, errors};
        nextStart = logged.endNs;
        return splitter.add(logged);
    }

    FrameSplitter splitter{FrameDirection::In, 1};
    std::int64_t charNs = 0, gapNs = 0, nextStart = 0;
};

TEST_F(Splitter, AFrameEndsOnlyOnceTheIdleLineReachesTheGap) {
    struct Case {
        std::int64_t characterNs;
        std::uint32_t baud;
        std::int64_t offsetNs;  // from the gap
        bool split;
    };
    // Idle one nanosecond short of the gap keeps the frame open. Idle exactly at the gap or beyond
    // closes it.
    const Case cases[] = {
        {kChar9600, 9600, -1, false},     {kChar9600, 9600, 0, true},     {kChar9600, 9600, 1, true},
        {kChar115200, 115200, -1, false}, {kChar115200, 115200, 0, true}, {kChar115200, 115200, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, gap " + std::to_string(c.offsetNs));
        start(c.characterNs, c.baud);
        // Clears whatever the previous case left open.
        splitter.flush();
        const std::int64_t firstStart = nextStart;
        EXPECT_FALSE(byte(0x01));
        EXPECT_FALSE(byte(0x03));
        const auto ended = byte(0x00, gapNs + c.offsetNs);
        ASSERT_EQ(ended.has_value(), c.split);
        auto rest = splitter.flush();
        ASSERT_TRUE(rest);
        if (c.split) {
            EXPECT_EQ(ended->bytes, (std::vector<std::uint8_t>{0x01, 0x03}));
            EXPECT_EQ(ended->startNs, firstStart);
            EXPECT_EQ(ended->endNs, firstStart + 2 * c.characterNs);
            EXPECT_EQ(rest->bytes, std::vector<std::uint8_t>{0x00});
            // The next frame begins after the idle time that split it off.
            EXPECT_EQ(rest->startNs, ended->endNs + gapNs + c.offsetNs);
        } else {
            EXPECT_EQ(rest->bytes, (std::vector<std::uint8_t>{0x01, 0x03, 0x00}));
        }
    }
}

TEST_F(Splitter, IdleEndsTheOpenFrameAtTheGap) {
    for (auto [characterNs, baud] : {std::pair{kChar9600, 9600u}, std::pair{kChar115200, 115200u}}) {
        SCOPED_TRACE(baud);
        start(characterNs, baud);
        // With nothing open, idle() returns nothing and no closing time is set.
        EXPECT_FALSE(splitter.idle(nextStart));
        EXPECT_FALSE(splitter.closesAtNs());
        byte(0x11);
        byte(0x83, 0, LineErrorBits{.parity = true});
        byte(0x02, 0, LineErrorBits{.brk = true});
        const std::int64_t lastEnd = nextStart;
        // The closing time is the last stop bit plus the gap, and idle() one nanosecond earlier
        // returns nothing.
        EXPECT_EQ(splitter.closesAtNs(), lastEnd + gapNs);
        EXPECT_FALSE(splitter.idle(lastEnd + gapNs - 1));
        const auto frame = splitter.idle(lastEnd + gapNs);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->dir, FrameDirection::In);
        EXPECT_EQ(frame->bytes.size(), 3u);
        EXPECT_EQ(frame->endNs, lastEnd);
        // Per-byte errors are merged into the frame's error bits.
        EXPECT_EQ(frame->errors, (LineErrorBits{.parity = true, .brk = true}));
        EXPECT_FALSE(frame->cut);
        EXPECT_FALSE(splitter.idle(lastEnd + 10 * gapNs));  // nothing left open
        EXPECT_FALSE(splitter.flush());
    }
}

TEST_F(Splitter, ALineThatNeverPausesIsCutAtTheLimit) {
    start(kChar115200, 115200);
    // Once kMaxFrameBytes bytes have arrived with no pause, the next byte cuts them off, marked
    // cut. That byte starts a frame of its own, which is not marked.
    for (std::size_t i = 0; i < FrameSplitter::kMaxFrameBytes; ++i) ASSERT_FALSE(byte(static_cast<std::uint8_t>(i)));
    const auto cut = byte(0xAA);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes.size(), FrameSplitter::kMaxFrameBytes);
    EXPECT_TRUE(cut->cut);
    EXPECT_EQ(cut->bytes.back(), static_cast<std::uint8_t>(FrameSplitter::kMaxFrameBytes - 1));
    const auto rest = splitter.flush();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->bytes, std::vector<std::uint8_t>{0xAA});
    EXPECT_FALSE(rest->cut);
}

// A reader that stamps a batch of bytes with one time: the gap counts from the latest end.
TEST_F(Splitter, BytesStampedTogetherStayOneFrame) {
    start(kChar9600, 9600);
    const std::int64_t t = 5'000'000'000;
    // The second byte ends earlier than the first, but the gap counts from the latest end, t + 3
    // characters.
    EXPECT_FALSE(splitter.add({0x01, t, t + 3 * kChar9600}));
    EXPECT_FALSE(splitter.add({0x02, t, t + kChar9600}));
    EXPECT_FALSE(splitter.idle(t + 3 * kChar9600 + gapNs - 1));
    const auto frame = splitter.idle(t + 3 * kChar9600 + gapNs);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->endNs, t + 3 * kChar9600);
}

// The answer to "read ten registers at station 1": 25 bytes.
const std::vector<std::uint8_t> kTenRegisters = {0x01, 0x03, 0x14, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02,
                                                 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00,
                                                 0x07, 0x00, 0x08, 0x00, 0x09, 0xCA, 0xF4};
// The key is the station and function an answer must carry to count as the awaited one.
constexpr ModbusRequestKey kReadTen{0x01, 0x03};
const std::vector<std::uint8_t> kReadTenRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

// An awaited answer ends the moment it is whole; one delivered in pieces, as a USB adapter's
// batching delivers it, stays one frame with its pieces told; what follows after a real pause
// is a frame of its own.
TEST_F(Splitter, AnAwaitedAnswerEndsWhenWholeAndGapsInsideItDoNotSplitIt) {
    start(kChar115200, 115200);
    const std::int64_t timeout = 1'000'000'000;
    // The fields are the request, its key, when the request ended, and the deadline for the
    // answer.
    splitter.awaitAnswer({kReadTenRequest, kReadTen, nextStart, nextStart + timeout});
    std::optional<LoggedFrame> answer;
    for (std::size_t i = 0; i < kTenRegisters.size(); ++i) {
        // The 12 ms pause is far past the 1.75 ms gap at 115200, yet the answer stays whole. Its
        // length is known from byte 3: 3 header bytes + 0x14 data bytes + 2 CRC bytes = 25.
        const std::int64_t idle = i == 16 ? 12'000'000 : 0;  // the second piece 12 ms on
        auto f = byte(kTenRegisters[i], idle);
        if (i + 1 < kTenRegisters.size()) {
            ASSERT_FALSE(f) << i;
        } else {
            answer = f;
        }
    }
    ASSERT_TRUE(answer) << "whole at its length, without waiting for the gap";
    EXPECT_EQ(answer->bytes, kTenRegisters);
    EXPECT_TRUE(answer->whole);
    EXPECT_EQ(answer->pieces, 2);
    EXPECT_EQ(answer->pieceGapNs, 12'000'000);
    EXPECT_FALSE(splitter.awaitingAnswer());
    // Another frame 30 ms later is cut at the gap as any other.
    EXPECT_FALSE(byte(0x01, 30'000'000));
    EXPECT_FALSE(byte(0x03));
    const auto next = splitter.idle(nextStart + gapNs);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes.size(), 2u);
    EXPECT_FALSE(next->whole);
}

TEST_F(Splitter, AnAnswerStillPartialAtTheTimeOutEndsThere) {
    start(kChar9600, 9600);
    const std::int64_t until = nextStart + 50'000'000;
    splitter.awaitAnswer({kReadTenRequest, kReadTen, nextStart, until});
    for (std::size_t i = 0; i < 9; ++i) byte(kTenRegisters[i]);
    // Reaching the gap does not end an awaited answer that is still partial.
    EXPECT_FALSE(splitter.idle(nextStart + gapNs));
    // Nine of 25 bytes arrived, so the frame closes only once time passes the deadline.
    EXPECT_EQ(splitter.closesAtNs(), until + 1);
    const auto f = splitter.idle(until + 1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes.size(), 9u);
    EXPECT_FALSE(f->whole);
    EXPECT_FALSE(splitter.awaitingAnswer());
}

// Another station's bytes are no answer: they are cut at the gap, and the answer is still awaited.
TEST_F(Splitter, AnotherStationsFrameIsCutAtTheGap) {
    start(kChar115200, 115200);
    splitter.awaitAnswer({kReadTenRequest, kReadTen, nextStart, nextStart + 1'000'000'000});
    // Station 2 does not match the awaited station 1, so these bytes are cut at the gap and the
    // answer is still awaited.
    byte(0x02);
    byte(0x03);
    byte(0x02);
    const auto other = splitter.idle(nextStart + gapNs);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->bytes.size(), 3u);
    EXPECT_TRUE(splitter.awaitingAnswer());
    std::optional<LoggedFrame> answer;
    for (std::size_t i = 0; i < kTenRegisters.size(); ++i) answer = byte(kTenRegisters[i], i == 0 ? gapNs : 0);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->whole);
}

// The request heard back is its echo, whole, and the answer after it is still awaited; a write's
// answer copies its request and is the echo only while the request was still going out.
TEST_F(Splitter, TheRequestHeardBackIsItsEcho) {
    start(kChar115200, 115200);
    const std::int64_t requestStart = nextStart;
    // The request ends eight characters after it starts. The bytes below are heard from its start,
    // so they overlap it.
    splitter.awaitAnswer({kReadTenRequest, kReadTen, requestStart + 8 * kChar115200, requestStart + 1'000'000'000});
    std::optional<LoggedFrame> echo;
    for (const std::uint8_t b : kReadTenRequest) echo = byte(b);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->echo);
    EXPECT_EQ(echo->bytes, kReadTenRequest);
    std::optional<LoggedFrame> answer;
    for (std::size_t i = 0; i < kTenRegisters.size(); ++i) answer = byte(kTenRegisters[i], i == 0 ? gapNs : 0);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->whole);
    EXPECT_FALSE(answer->echo);

    // A write of a single register (function 6) is answered with a copy of the request. Whether
    // these bytes are the echo or the answer depends only on whether they began before the request
    // ended, which is one nanosecond either side of their start.
    const std::vector<std::uint8_t> write = {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B};
    for (const bool duringRequest : {true, false}) {
        start(kChar115200, 115200);
        const std::int64_t end = nextStart + (duringRequest ? 1 : -1);
        splitter.awaitAnswer({write, ModbusRequestKey{0x11, 0x06}, end, end + 1'000'000'000});
        std::optional<LoggedFrame> heard;
        for (const std::uint8_t b : write) heard = byte(b);
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->echo, duringRequest);
        EXPECT_EQ(heard->whole, !duringRequest);
    }
}

TEST(FrameGapOption, CharacterTimesOrMicroseconds) {
    struct Case {
        std::string text;
        bool inCharacters;
        double value;
        std::int64_t nsAt9600;
    };
    // A bare number or a c suffix means character times, and us or µs means microseconds. At 9600,
    // 3.5 characters gives 3,645,835 ns, and .5 gives 520,833.5 rounded up to 520,834. 0.1 µs is
    // 100 ns.
    const Case cases[] = {
        {"3.5", true, 3.5, 3'645'835}, {"3.5c", true, 3.5, 3'645'835},     {"10c", true, 10, 10'416'670},
        {".5", true, 0.5, 520'834},    {"1750us", false, 1750, 1'750'000}, {"1750\u00b5s", false, 1750, 1'750'000},
        {"0.1us", false, 0.1, 100},
    };
    for (const Case& c : cases) {
        const FrameGap gap = ParseFrameGap(c.text);
        EXPECT_EQ(gap.inCharacters, c.inCharacters) << c.text;
        EXPECT_DOUBLE_EQ(gap.value, c.value) << c.text;
        EXPECT_EQ(FrameGapNs(gap, kChar9600), c.nsAt9600) << c.text;
    }
}

TEST(FrameGapOption, RefusesWhatIsNoGap) {
    for (const char* text :
         {"",     "c",    "us",     "abc",   "-1",    "+1", "1e3",  "inf", "nan",  "3.5 c",     " 3.5",
          "3..5", "0x10", "1750ms", "1750u", "3.5cc", "0",  "0.0c", "0us", "1001", "10000001us"}) {
        EXPECT_THROW(ParseFrameGap(text), std::invalid_argument) << text;
    }
    try {
        // The message names the option and quotes the text that was refused.
        ParseFrameGap("2ms");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(
            e.what(),
            "--frame-gap takes character times such as 3.5 or 3.5c, or microseconds such as 1750us, not '2ms'");
    }
    // 1000 characters and 10,000,000 µs are the largest values accepted.
    EXPECT_EQ(ParseFrameGap("1000").value, 1000);
    EXPECT_EQ(ParseFrameGap("10000000us").value, 10'000'000);
}

}  // namespace
}  // namespace tarvix
