/*
 * Tests VcdWriter, which listens to an emulated UART's trace and writes its TX, RX and DTR lines
 * as a VCD file. A fixture joins the UART to a loopback line and a manual clock, starts a dump
 * whose time origin is the clock at that moment, and on finish detaches the listener, closes the
 * writer and parses the file back. Tests decode the waveforms into characters and compare edges,
 * DTR timing and the per-send turnaround figures with what the model recorded. Others check the
 * byte limit, which paths the writer refuses to open, live flushing, and reading by sigrok-cli.
 */
#include "trace/vcd_writer.h"
#include "line/loopback_line.h"

#include "emulator/emulated_uart.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "tests/support/emulator_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vcd_reader.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using testing::DecodeUart;
using testing::LineFormat;
using testing::ParseVcd;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::VcdDump;
namespace fs = std::filesystem;

// The port base that program() selects with SetPortBase and that the register helpers add their
// offsets to.
constexpr std::uint16_t kBase = 0x3F8;
// Eight bytes sent as one block in the frame tests; TX and the RX echo must both decode back to
// exactly these.
const std::vector<std::uint8_t> kFrame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

// Default settings except for a zero flushEvery, used where the file is read back only after
// close.
VcdWriter::Settings closedOnly() {
    VcdWriter::Settings s;
    s.flushEvery = std::chrono::milliseconds(0);
    return s;
}

// Adds a test failure, naming the start time, for any character with a bad stop bit or parity, yet
// still returns its byte so the byte comparison is reported as well.
std::vector<std::uint8_t> bytesOf(const std::vector<testing::DecodedChar>& chars) {
    std::vector<std::uint8_t> out;
    for (const auto& c : chars) {
        EXPECT_TRUE(c.stopOk && c.parityOk) << "character at " << c.startNs;
        out.push_back(c.byte);
    }
    return out;
}

// The emulated UART on a loopback plug with the trace written to a file; time is
// the test's own.
class VcdWriterTest : public ::testing::Test {
protected:
    // Tracing must be on before any register access, since a disabled trace records nothing for
    // the listener to see.
    void SetUp() override { uart.trace().enable(true); }
    // Members are destroyed in reverse order, so writer goes before uart; clearing the listener
    // keeps the trace from pointing at a destroyed writer.
    void TearDown() override { uart.trace().setListener(nullptr); }
    // The clock's present time becomes the origin, so times in the file and since() both count
    // from the dump's start; the listener is attached only once the writer exists.
    void startDump(std::uint64_t limit = VcdWriter::kDefaultLimitBytes) {
        VcdWriter::Settings s;
        origin = clock.peekNs();
        s.limitBytes = limit;
        s.originNs = origin;
        s.flushEvery = std::chrono::milliseconds(0);
        s.note = [this](const std::string& text) { notes.push_back(text); };
        writer = std::make_unique<VcdWriter>(path, clock, s);
        uart.trace().setListener(writer.get());
    }
    // The listener is detached before close so that no event reaches a closed writer, and the file
    // is parsed only after close.
    VcdDump finish() {
        uart.advance();
        uart.trace().setListener(nullptr);
        writer->close();
        return ParseVcd(ReadWholeFile(path));
    }
    void setReg(std::uint16_t offset, std::uint8_t v) { uart.out(kBase + offset, v); }
    std::uint8_t lsr() { return uart.in(kBase + reg::kLsr); }
    // Sets the divisor through the latch: LCR with the latch bit set, the low and high divisor
    // bytes, then the real line control value, which has no latch bit. For example, divisor 12
    // writes DLL 12 and DLM 0.
    void program(std::uint8_t lcr, std::uint16_t divisor) {
        SetPortBase(kBase);
        setReg(reg::kLcr, reg::kLcrDivisorLatch);
        setReg(reg::kDll, divisor & 0xFF);
        setReg(reg::kDlm, divisor >> 8);
        setReg(reg::kLcr, lcr);
    }
    // With an origin of 1,000,000, a clock time of 1,010,000 becomes 10,000 in the file.
    std::int64_t since(std::int64_t clockNs) const { return clockNs - origin; }

    ManualClock clock{0};
    std::int64_t origin = 0;  // the clock's time when the dump started
    // Loopback line: what the UART sends comes back on its own RX, so the RX channel carries the
    // echo.
    EmulatedUart uart{clock, std::make_unique<LoopbackLine>()};
    // Makes this UART and clock the ones that the free functions used below, such as
    // SetPortAndBaud, SendBlock and ProgrammedDivisor, act on.
    UartBinding binding{&uart, &clock};
    TempDir dir;
    std::string path = dir.file("line.vcd");
    std::vector<std::string> notes;
    std::unique_ptr<VcdWriter> writer;
};

TEST_F(VcdWriterTest, FrameDecodesBackFromTxAndItsEchoFromRx) {
    // The same check runs at a slow rate and a fast one; the trace is cleared at the end of each
    // pass, so the second pass sees only its own ByteStart events.
    for (const char* baud : {"9600", "115200"}) {
        SCOPED_TRACE(baud);
        clock.setStep(0);
        clock.advance(1'000'000);  // the run starts a little after the clock's zero
        SetPortAndBaud("3f8", baud);
        startDump();
        clock.setStep(500);
        SendBlock(kFrame.data(), static_cast<std::int32_t>(kFrame.size()));
        clock.advance(20'000'000);  // the echo's last character completes
        const VcdDump d = finish();
        ASSERT_TRUE(d.whole) << d.error;
        EXPECT_EQ(d.timescale, "1ns");
        LineFormat f;
        // The decoder needs the divisor that the baud string produced, not a fixed one.
        f.divisor = ProgrammedDivisor();
        const auto tx = DecodeUart(d, "TX", f);
        EXPECT_EQ(bytesOf(tx), kFrame);
        EXPECT_EQ(bytesOf(DecodeUart(d, "RX", f)), kFrame);
        ASSERT_EQ(tx.size(), kFrame.size());
        // Each start bit where the model began the character.
        std::vector<std::int64_t> starts;
        // ByteStart times are clock times, so since() shifts them into dump time before they are
        // compared with the decoded start bits.
        for (const auto& e : uart.trace().events())
            if (e.kind == TraceEvent::Kind::ByteStart) starts.push_back(since(e.timeNs));
        ASSERT_EQ(starts.size(), kFrame.size());
        for (std::size_t i = 0; i < tx.size(); ++i) EXPECT_EQ(tx[i].startNs, starts[i]) << i;

        // DTR must change exactly twice: up before the first start bit, and down at or after the
        // end of the last character.
        const auto& dtr = d.changes.at("DTR");
        ASSERT_EQ(dtr.size(), 2u);
        EXPECT_TRUE(dtr[0].level);
        EXPECT_LT(dtr[0].timeNs, tx.front().startNs);
        EXPECT_GE(dtr[1].timeNs, tx.back().endNs);
        // The writer counts the DTR-framed block as one send; its byte count and both gaps must
        // match the edges just read, with the DTR drop allowed 1 ns of difference.
        const auto sends = writer->turnarounds();
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].bytes, kFrame.size());
        EXPECT_EQ(sends[0].dtrToFirstStartNs, tx.front().startNs - dtr[0].timeNs);
        EXPECT_NEAR(static_cast<double>(sends[0].lastStopToDtrNs), static_cast<double>(dtr[1].timeNs - tx.back().endNs),
                    1);
        EXPECT_TRUE(notes.empty());
        uart.trace().clear();
    }
}

// Edges on whole half bits from the start bit, rounded up as the character time is.
std::int64_t halfBitNs(int halfBits, std::uint32_t divisor) {
    // One bit lasts divisor/115200 s, so a half bit lasts divisor/230400 s, and the division
    // rounds up. For example, divisor 12 and 2 half bits give (2·12·10^9 + 230399)/230400 =
    // 104,167 ns.
    return (halfBits * std::int64_t{divisor} * 1'000'000'000 + 230'400 - 1) / 230'400;
}

TEST_F(VcdWriterTest, LineFormatsComeOutBitExact) {
    // A level change at a given count of half bits after the character's start bit.
    struct Edge {
        int halfBit;
        bool level;
    };
    struct Row {
        const char* name;
        std::uint8_t lcr;
        std::uint16_t divisor;
        std::uint8_t byte;
        // Whole character length in half bits, counting start, data, parity and stop bits; 8N2 is
        // 1+8+2 = 11 bits, or 22 half bits.
        int characterHalfBits;
        std::vector<Edge> edges;  // of one character, from its start bit
    };
    // Edges list only level changes, so a run of equal bits is a single entry, and a character
    // whose last data or parity bit is 1 has no separate edge for its stop bit.
    const Row rows[] = {
        // 0x41 = 1000001: ones even, so the even parity bit is 0.
        {"7E1",
         0x02 | reg::kLcrParityEnable | reg::kLcrEvenParity,
         1,
         0x41,
         20,
         {{0, 0}, {2, 1}, {4, 0}, {14, 1}, {16, 0}, {18, 1}}},
        // 0x96 = 10010110, LSB first 0 1 1 0 1 0 0 1; two stop bits before the next start.
        {"8N2 at 9600", 0x03 | reg::kLcrTwoStopBits, 12, 0x96, 22, {{0, 0}, {4, 1}, {8, 0}, {10, 1}, {12, 0}, {16, 1}}},
        // Five data bits with "two" stop bits get one and a half.
        {"5N1.5", reg::kLcrTwoStopBits, 1, 0x15, 15, {{0, 0}, {2, 1}, {4, 0}, {6, 1}, {8, 0}, {10, 1}}},
        // 0x03: ones even, so the odd parity bit is 1.
        {"8O1", 0x03 | reg::kLcrParityEnable, 1, 0x03, 22, {{0, 0}, {2, 1}, {6, 0}, {18, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row moves the clock on and starts a fresh dump, so a row's times count from its own
        // origin.
        clock.advance(5'000'000);
        program(row.lcr, row.divisor);
        startDump();
        const std::int64_t t0 = since(clock.peekNs());
        setReg(reg::kThr, row.byte);
        setReg(reg::kThr, row.byte);  // waits in THR, follows with no gap
        // Three character times cover both characters and also the echo, which lags by at most one
        // character.
        clock.advance(3 * CharacterTimeNs(row.lcr, row.divisor));
        const VcdDump d = finish();
        ASSERT_TRUE(d.whole) << d.error;
        std::vector<testing::VcdChange> expected;
        // The second character starts one character time after the first. For 8N2 at divisor 12
        // that is halfBitNs(22, 12) = (22·12·10^9 + 230399)/230400 = 1,145,834 ns.
        const std::int64_t t1 = t0 + CharacterTimeNs(row.lcr, row.divisor);
        EXPECT_EQ(t1 - t0, halfBitNs(row.characterHalfBits, row.divisor));
        // The row's pattern is laid at each of the two character starts, with each edge rounded on
        // its own from its start.
        for (const std::int64_t start : {t0, t1})
            for (const Edge& e : row.edges) expected.push_back({start + halfBitNs(e.halfBit, row.divisor), e.level});
        const auto& tx = d.changes.at("TX");
        ASSERT_EQ(tx.size(), expected.size());
        for (std::size_t i = 0; i < tx.size(); ++i) {
            EXPECT_EQ(tx[i].timeNs, expected[i].timeNs) << "edge " << i;
            EXPECT_EQ(tx[i].level, expected[i].level) << "edge " << i;
        }
        // No register write here touches MCR, so DTR never changes.
        EXPECT_TRUE(d.changes.at("DTR").empty());
        // The echo on RX is the same character, one character later at most.
        const auto& rx = d.changes.at("RX");
        ASSERT_EQ(rx.size(), expected.size());
        // The lag is taken from the first edge and must hold for every edge, so the echo is the
        // same waveform shifted in time.
        const std::int64_t lag = rx[0].timeNs - tx[0].timeNs;
        for (std::size_t i = 0; i < rx.size(); ++i) {
            EXPECT_EQ(rx[i].timeNs - lag, expected[i].timeNs) << "edge " << i;
            EXPECT_EQ(rx[i].level, expected[i].level);
        }
        uart.trace().clear();
    }
}

TEST_F(VcdWriterTest, DtrEdgesSitWhereTemtSaidAndTheFiguresMeasureThem) {
    program(reg::kLcr8N1, 12);
    clock.advance(1'000'000);
    startDump();
    // One 8N1 character at divisor 12, used to place the third character and the moment TEMT
    // rises.
    const std::int64_t charNs = CharacterTimeNs(reg::kLcr8N1, 12);
    clock.advance(10'000);
    const std::int64_t dtrUp = clock.peekNs();
    // DTR rises 10 µs into the dump, and the first character is written 1 µs later, which gives
    // the dtrToFirstStartNs expected below.
    setReg(reg::kMcr, reg::kMcrDtr);
    clock.advance(1'000);
    const std::int64_t firstStart = clock.peekNs();
    setReg(reg::kThr, 'a');
    setReg(reg::kThr, 'b');  // follows the first with no gap
    // Both characters finish and 7 µs more pass, so the transmitter is empty when 'c' is written;
    // that idle time is the largest gap expected.
    clock.advance(2 * charNs + 7'000);
    ASSERT_TRUE(lsr() & reg::kLsrTransmitterEmpty);
    setReg(reg::kThr, 'c');  // after a 7 µs gap
    // TEMT must stay clear right up to the full character time, so its rise marks the exact end of
    // the last stop bit.
    clock.advance(charNs - 1);
    ASSERT_FALSE(lsr() & reg::kLsrTransmitterEmpty);
    clock.advance(1);
    ASSERT_TRUE(lsr() & reg::kLsrTransmitterEmpty);  // the last stop bit ends now
    const std::int64_t temt = clock.peekNs();
    // DTR drops 5 µs after TEMT, which is the expected lastStopToDtrNs.
    clock.advance(5'000);
    setReg(reg::kMcr, 0);
    const VcdDump d = finish();
    ASSERT_TRUE(d.whole) << d.error;

    const auto& dtr = d.changes.at("DTR");
    ASSERT_EQ(dtr.size(), 2u);
    EXPECT_EQ(dtr[0].timeNs, since(dtrUp));
    EXPECT_EQ(dtr[1].timeNs, since(temt) + 5'000);
    LineFormat f;
    f.divisor = 12;
    const auto tx = DecodeUart(d, "TX", f);
    ASSERT_EQ(bytesOf(tx), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(tx[0].startNs, since(firstStart));
    // The third character's start plus one character time lands on TEMT, which ties the decoded
    // waveform to the register.
    EXPECT_EQ(tx[2].startNs + charNs, since(temt));

    const auto sends = writer->turnarounds();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, 3u);
    EXPECT_EQ(sends[0].dtrToFirstStartNs, 1'000);
    EXPECT_EQ(sends[0].lastStopToDtrNs, 5'000);
    EXPECT_EQ(sends[0].largestGapNs, 7'000);
    // DTR fell inside the dump, so the send is marked as dropped.
    EXPECT_TRUE(sends[0].dtrDropped);
    // Figures print in microseconds with one decimal, so 1,000 ns shows as 1.0 µs.
    EXPECT_EQ(FormatTurnarounds(sends),
              "tarvix: send 1, 3 bytes: DTR up to first start bit 1.0 \u00b5s, last stop bit to DTR down 5.0 \u00b5s, "
              "largest gap inside the frame 7.0 \u00b5s\n");
}

TEST(VcdTurnarounds, FormatsEachSendAndSaysWhenThereIsNone) {
    EXPECT_EQ(FormatTurnarounds({}), "tarvix: no send framed by DTR went on the line\n");
    std::vector<SendTurnaround> sends(2);
    // The fields in order are bytes, DTR to first start, last stop to DTR, largest gap, and
    // whether DTR dropped. A count of 1 prints as 'byte', and a negative last-stop figure keeps
    // its sign, meaning DTR fell before the last stop bit ended.
    sends[0] = {1, 2'500, -86'806, 0, true};
    // With DTR not dropped, the last-stop figure is replaced by 'DTR still up at the end'; 12,345
    // ns prints as 12.3 and 650 ns as 0.7.
    sends[1] = {8, 12'345, 0, 650, false};
    EXPECT_EQ(FormatTurnarounds(sends),
              "tarvix: send 1, 1 byte: DTR up to first start bit 2.5 \u00b5s, last stop bit to DTR down -86.8 \u00b5s, "
              "largest gap inside the frame 0.0 \u00b5s\n"
              "tarvix: send 2, 8 bytes: DTR up to first start bit 12.3 \u00b5s, DTR still up at the end, "
              "largest gap inside the frame 0.7 \u00b5s\n");
}

TEST_F(VcdWriterTest, LimitStopsTheRecordingCleanlyWithOneNote) {
    constexpr std::uint64_t kLimit = 4096;
    SetPortAndBaud("3f8", "115200");
    clock.advance(1'000'000);
    startDump(kLimit);
    // Three hundred characters at 115200 baud give more edges than a 4096-byte file can hold, so
    // the limit is reached partway through the send.
    std::vector<std::uint8_t> block(300);
    // i·37 wrapped to a byte gives the block varied values, so the decoded prefix is compared
    // against changing bytes rather than a repeated one.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 37);
    clock.setStep(500);
    SendBlock(block.data(), static_cast<std::int32_t>(block.size()));
    const VcdDump d = finish();

    EXPECT_TRUE(writer->limitReached());
    const std::string text = ReadWholeFile(path);
    // The file stays within the limit yet still parses as whole below, so the writer stops at a
    // point where the VCD is complete.
    EXPECT_LE(text.size(), kLimit);
    EXPECT_GT(text.size(), kLimit - 200);  // stopped near the limit, not early
    // bytesWritten matches what is actually in the file.
    EXPECT_EQ(writer->bytesWritten(), text.size());
    ASSERT_TRUE(d.whole) << d.error;
    ASSERT_EQ(notes.size(), 1u);
    // Exactly one note is made, and it names both the limit and the option that sets it.
    EXPECT_NE(notes[0].find("limit of 4096 bytes (--trace-limit)"), std::string::npos) << notes[0];
    // What it holds is the start of what was sent, character for character.
    const auto tx = bytesOf(DecodeUart(d, "TX", LineFormat{}));
    ASSERT_GE(tx.size(), 5u);
    ASSERT_LT(tx.size(), block.size());
    EXPECT_TRUE(std::equal(tx.begin(), tx.end(), block.begin()));
    // The figures do not depend on the file.
    const auto sends = writer->turnarounds();
    ASSERT_EQ(sends.size(), 1u);
    // The turnaround still counts all 300 bytes even though the file stopped early.
    EXPECT_EQ(sends[0].bytes, block.size());
}

TEST(VcdPath, WhatCanBeAtThePath) {
    TempDir dir;
    ManualClock clock;
    // A refusal is matched as a substring of the exception message, and that message must also
    // contain the path.
    struct Case {
        const char* name;
        std::function<std::string()> make;  // gives the path
        const char* refusal;                // nullptr: taken
        std::function<void()> check = {};   // afterwards: what else is as it was
        bool fullDisk = false;              // no byte can be written
        // Called with each path the writer reports reaching; the last case uses it to swap a
        // directory between two steps.
        PathHooks hooks = {};
    };
    // A disk with no room, as the file size limit gives it: writes fail with EFBIG.
    const auto withFullDisk = [](const std::function<void()>& run) {
        // Ignoring SIGXFSZ makes an over-limit write fail with EFBIG instead of ending the
        // process; the old limit and handler are restored both on return and before rethrowing.
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit none = old;
        none.rlim_cur = 0;
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &none);
        try {
            run();
        } catch (...) {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, oldHandler);
            throw;
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    };
    // The old content is over 100,000 bytes, so a result under 1,000 bytes shows the file was
    // truncated, not partly overwritten.
    const std::string old = "OLD CONTENT " + std::string(100'000, '-');
    const Case cases[] = {
        {"nothing", [&] { return dir.file("new.vcd"); }, nullptr},
        {"a regular file",
         [&] {
             const std::string p = dir.file("old.vcd");
             std::ofstream(p) << "OLD CONTENT " << std::string(100'000, '-');
             return p;
         },
         nullptr},
        {"a directory",
         [&] {
             const std::string p = dir.file("dir");
             fs::create_directory(p);
             return p;
         },
         "is a directory"},
        {"a FIFO with no reader",
         [&] {
             const std::string p = dir.file("fifo");
             ::mkfifo(p.c_str(), 0600);
             return p;
         },
         "is a FIFO"},
        {"a device", [] { return std::string("/dev/null"); }, "is a device"},
        {"a symbolic link to a regular file",
         [&] {
             const std::string target = dir.file("target");
             std::ofstream(target) << "keep";
             const std::string p = dir.file("link.vcd");
             fs::create_symlink(target, p);
             return p;
         },
         "is a symbolic link"},
        {"a dangling symbolic link",
         [&] {
             const std::string p = dir.file("dangling.vcd");
             fs::create_symlink(dir.file("nowhere"), p);
             return p;
         },
         "is a symbolic link"},
        {"a regular file with a hard link to it",
         [&] {
             const std::string p = dir.file("linked.vcd");
             std::ofstream(p) << old;
             fs::create_hard_link(p, dir.file("partner"));
             return p;
         },
         nullptr, [&] { EXPECT_EQ(ReadWholeFile(dir.file("partner")), old) << "the partner keeps its content"; }},
        {"a directory others may write",
         [&] {
             fs::create_directory(dir.file("open"));
             fs::permissions(dir.file("open"), fs::perms::all);
             return dir.file("open/t.vcd");
         },
         "may be changed by another user", [&] { EXPECT_TRUE(fs::is_empty(dir.file("open"))); }},
        {"a directory others may write, with the sticky bit",
         [&] {
             fs::create_directory(dir.file("sticky"));
             fs::permissions(dir.file("sticky"), fs::perms::all | fs::perms::sticky_bit);
             return dir.file("sticky/t.vcd");
         },
         nullptr},
        {"a directory on the way swapped for a link between two steps",
         [&] {
             fs::create_directory(dir.file("sub"));
             fs::create_directory(dir.file("victim"));
             std::ofstream(dir.file("victim/t.vcd")) << "keep";
             return dir.file("sub/t.vcd");
         },
         "passes through the symbolic link",
         [&] {
             // victim still holds its one file with its old content, so nothing was written
             // through the swapped-in link.
             EXPECT_EQ(ReadWholeFile(dir.file("victim/t.vcd")), "keep");
             EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("victim")), fs::directory_iterator{}), 1);
         },
         false,
         {[&](const std::string& reached) {
             // Acts only when the writer reaches the temp directory itself (dir.file("") without
             // its last character); at that point sub is renamed and replaced by a link to victim.
             if (reached != dir.file("").substr(0, dir.file("").size() - 1)) return;
             fs::rename(dir.file("sub"), dir.file("sub-moved"));
             fs::create_symlink(dir.file("victim"), dir.file("sub"));
         }}},
        {"a full disk, nothing there before", [&] { return dir.file("full.vcd"); }, "cannot be written",
         [&] { EXPECT_FALSE(fs::exists(dir.file("full.vcd"))) << "a trace that cannot start leaves no file"; }, true},
        {"a full disk, an old trace there",
         [&] {
             std::ofstream(dir.file("kept.vcd")) << old;
             return dir.file("kept.vcd");
         },
         "cannot be written", [&] { EXPECT_EQ(ReadWholeFile(dir.file("kept.vcd")), old); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.make();
        VcdWriter::Settings settings = closedOnly();
        settings.pathHooks = c.hooks;
        // An accepted path must end as a whole, short VCD that replaced any old content.
        if (!c.refusal) {
            VcdWriter w(p, clock, settings);
            w.close();
            const VcdDump d = ParseVcd(ReadWholeFile(p));
            EXPECT_TRUE(d.whole) << d.error;
            EXPECT_EQ(ReadWholeFile(p).find("OLD CONTENT"), std::string::npos);  // replaced, not appended to
            EXPECT_LT(ReadWholeFile(p).size(), 1000u);
            if (c.check) c.check();
            continue;
        }
        try {
            // Construction alone must throw; the full-disk cases run it while writes are blocked.
            const auto make = [&] { VcdWriter w(p, clock, settings); };
            if (c.fullDisk)
                withFullDisk(make);
            else
                make();
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            // The message must also contain the path as given.
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
        if (c.check) c.check();
    }
    // No new file is left beside the old ones.
    for (const auto& e : fs::recursive_directory_iterator(dir.file("")))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    // The link cases leave the target untouched and never create the dangling link's destination.
    EXPECT_EQ(ReadWholeFile(dir.file("target")), "keep");
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

// As the kernel's protected_regular: a file another user planted where all may add files.
TEST(VcdPath, AnotherUsersFileInAStickySharedDirectoryIsRefused) {
    // Changing a file's owner to another user needs root, so without it the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    ManualClock clock;
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string planted = shared + "/t.vcd";
    std::ofstream(planted) << "planted";
    // Mode 0666 lets anyone write the file, so only its owner decides whether it is taken.
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    // The same planted file is tried owned by nobody and then by the running user; only the second
    // may be taken, and a refused file keeps its content.
    for (const uid_t owner : {nobody->pw_uid, ::geteuid()}) {
        ASSERT_EQ(::chown(planted.c_str(), owner, static_cast<gid_t>(-1)), 0);
        try {
            VcdWriter w(planted, clock, closedOnly());
            w.close();
            EXPECT_EQ(owner, ::geteuid()) << "another user's file was taken";
            EXPECT_TRUE(ParseVcd(ReadWholeFile(planted)).whole);
        } catch (const Exception& e) {
            EXPECT_NE(owner, ::geteuid()) << e.what();
            EXPECT_NE(std::string(e.what()).find("'" + planted + "' is refused: it belongs to nobody"),
                      std::string::npos)
                << e.what();
            EXPECT_EQ(ReadWholeFile(planted), "planted");
        }
    }
}

TEST(VcdPath, AFifoWithAReaderIsRefusedToo) {
    TempDir dir;
    const std::string p = dir.file("fifo");
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    // O_NONBLOCK lets the open succeed with no writer, so the FIFO already has a reader when
    // VcdWriter tries the path.
    const int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ManualClock clock;
    try {
        VcdWriter w(p, clock, closedOnly());
        ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("is a FIFO"), std::string::npos) << e.what();
    }
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was written into it
    ::close(reader);
}

TEST(VcdLive, TheDumpIsWrittenWhileTheLineRuns) {
    TempDir dir;
    const std::string path = dir.file("live.vcd");
    // A real clock, so time passes by itself while the test polls the file that is still open.
    Clock& clock = SteadyClock::instance();
    EmulatedUart uart(clock, std::make_unique<LoopbackLine>());
    VcdWriter::Settings s;
    s.flushEvery = std::chrono::milliseconds(50);
    VcdWriter writer(path, clock, s);
    uart.trace().setListener(&writer);
    // Divisor 1 gives 115200 baud, so the character spends under 100 µs on the line.
    uart.out(reg::kLcr, reg::kLcrDivisorLatch);
    uart.out(reg::kDll, 1);
    uart.out(reg::kLcr, reg::kLcr8N1);
    uart.out(reg::kThr, 0x5A);
    // Read back while the writer is open: the character shows up within its hold time.
    const bool seen = testing::waitUntil(
        [&] {
            const VcdDump d = ParseVcd(ReadWholeFile(path));
            // RX must show at least a fall and a rise from the echo, and TX must decode to 0x5A.
            return d.whole && d.changes.at("RX").size() >= 2 && !DecodeUart(d, "TX", LineFormat{}).empty() &&
                   DecodeUart(d, "TX", LineFormat{})[0].byte == 0x5A;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(seen);
    uart.trace().setListener(nullptr);
    writer.close();
}

// Runs a program with the given arguments; gives its standard output, or nullopt if it could not run.
std::optional<std::string> run(const std::vector<std::string>& args) {
    // The child's standard output goes into the pipe; the parent reads until end of file and then
    // reaps the child.
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // All output is read before waitpid, so a child that writes more than the pipe holds cannot
    // block forever.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec exits with 127, so a missing program and a failing one both give nullopt.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

TEST_F(VcdWriterTest, SigrokUartDecoderReadsTheFrame) {
    // --version is only a probe: a failed exec or a nonzero exit skips the test.
    if (!run({"sigrok-cli", "--version"})) GTEST_SKIP() << "sigrok-cli is not installed";
    clock.advance(1'000'000);
    SetPortAndBaud("3f8", "9600");
    startDump();
    clock.setStep(500);
    SendBlock(kFrame.data(), static_cast<std::int32_t>(kFrame.size()));
    finish();
    const auto out =
        run({"sigrok-cli", "-I", "vcd", "-i", path, "-P", "uart:rx=TX:baudrate=9600", "-A", "uart=rx-data"});
    ASSERT_TRUE(out);
    std::vector<std::uint8_t> got;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        // The last space-separated field of each line is read as hex; lines with no space are
        // skipped.
        const auto colon = line.rfind(' ');
        if (colon != std::string::npos)
            got.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(colon + 1), nullptr, 16)));
    }
    EXPECT_EQ(got, kFrame) << *out;
}

}  // namespace
}  // namespace tarvix
