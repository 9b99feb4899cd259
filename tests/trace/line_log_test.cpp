/*
 * Tests the line log, which turns UART trace events, sent blocks, read bytes and step outcomes
 * into a text or JSON-lines file of frames, turnaround timings, decoded values and notes. Most
 * tests use the LineLogTest fixture. Its start() puts an emulated UART on a loopback line,
 * programs its rate and attaches a LineLog as the trace's listener. Its finish() brings the UART
 * up to the clock, detaches the listener, closes the log and reads the file back. A manual clock
 * keeps time in the test's hands, and one test runs the writer on its own thread against the
 * steady clock. The last tests check which paths OpenLogFile opens or replaces, and how a failed
 * write stops the log with a single note.
 */
#include "trace/line_log.h"

#include "emulator/emulated_uart.h"
#include "emulator/uart_model.h"
#include "line/loopback_line.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"
#include "uart/registers.h"
#include "uart/uart.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The frame every exchange sends; on the loopback line it comes straight back, so the expected
// lines show the same bytes going out and coming in.
const std::vector<std::uint8_t> kFrame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

// Returns the file's lines without their newlines; a path that cannot be opened gives an empty
// vector rather than an error, so a later count check is what fails.
std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// The emulated UART on a loopback plug, the log written to a file; time is the test's own
// and the log's writer runs only when the test says.
class LineLogTest : public ::testing::Test {
protected:
    // Each call replaces the UART, binding and log, so tests that loop call TearDown between
    // rounds. The header's last field is true here and false where the log is fed without a trace.
    // The divisor is read back after SetPortAndBaud, so the log is told the rate actually
    // programmed. The default queue of 65536 events keeps drops out of every test but the one that
    // passes 4.
    void start(UartKind kind, const char* baud, LogFormat format = LogFormat::Text, std::size_t queue = 1 << 16) {
        uart = std::make_unique<EmulatedUart>(clock, std::make_unique<LoopbackLine>(), kind);
        binding = std::make_unique<UartBinding>(uart.get(), &clock);
        uart->trace().enable(true);
        clock.advance(1'000'000);
        SetPortAndBaud("3f8", baud);
        LineLog::Settings s;
        s.format = format;
        s.header = {"0.1.0", "emulated 16550A", "loopback", "", "2026-12-16T12:00:00.000Z", true};
        s.divisor = ProgrammedDivisor();
        s.flushEvery = std::chrono::milliseconds(0);
        s.queueEvents = queue;
        // These gather what the log reports into the fixture's vectors for the checks; the fixture
        // itself never clears notes or told.
        s.note = [this](const std::string& text) { notes.push_back(text); };
        s.onFrame = [this](const LoggedFrame& f) { told.push_back(f); };
        s.values = values;
        // The fixture keeps this descriptor and closes it in TearDown only after the log is gone.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        log = std::make_unique<LineLog>(fd, clock, s);
        // From here on every trace event goes to the log, so the listener must be cleared before
        // the log is destroyed, as finish and TearDown do.
        uart->trace().setListener(log.get());
    }
    std::vector<std::string> finish() {
        // Brings the emulated UART up to the clock's present, so events still pending reach the
        // log before it is detached.
        uart->advance();
        uart->trace().setListener(nullptr);
        // Closing writes out whatever is still queued, and the file is read only after that.
        log->close();
        return linesOf(path);
    }
    void TearDown() override {
        // Detaching comes first so no event reaches a freed log. Each step checks or resets its
        // member, so a second call, by hand in a loop and then by the framework, finds nothing
        // left to close.
        if (uart) uart->trace().setListener(nullptr);
        log.reset();
        if (fd >= 0) ::close(fd);
        fd = -1;
        binding.reset();
    }
    // The first start bit, the last stop bit's end and the DTR edges of the send, from the trace.
    struct Wire {
        // -1 marks that no start bit has been seen yet, so only the first ByteStart is kept; the
        // other fields keep the last event of their kind.
        std::int64_t dtrUp = 0, dtrDown = 0, firstStart = -1, lastEnd = 0;
    };
    Wire wire() const {
        Wire w;
        for (const auto& e : uart->trace().events()) {
            if (e.kind == TraceEvent::Kind::DtrRaised) w.dtrUp = e.timeNs;
            if (e.kind == TraceEvent::Kind::DtrDropped) w.dtrDown = e.timeNs;
            if (e.kind == TraceEvent::Kind::ByteStart && w.firstStart < 0) w.firstStart = e.timeNs;
            if (e.kind == TraceEvent::Kind::ByteEnd) w.lastEnd = e.timeNs;
        }
        return w;
    }

    ManualClock clock{0};
    std::unique_ptr<EmulatedUart> uart;
    std::unique_ptr<UartBinding> binding;
    TempDir dir;
    std::string path = dir.file("line.log");
    int fd = -1;
    std::unique_ptr<LineLog> log;
    std::vector<std::string> notes;
    std::vector<LoggedFrame> told;
    ValueTypes values;
};

// As the log writes a time: microseconds with the tenths, cut, not rounded.
std::string us(std::int64_t ns) { return std::to_string(ns / 1000) + "." + std::to_string(ns % 1000 / 100) + " µs"; }

TEST_F(LineLogTest, ALoopbackExchangeLogsTheFrameItsTurnaroundAndItsEcho) {
    // Both rates go through the same fixture; the four lines, the turnaround figures and the two
    // told frames must hold at each.
    for (const char* baud : {"9600", "115200"}) {
        SCOPED_TRACE(baud);
        start(UartKind::U16550A, baud);
        // With a step set, time moves while SendBlock waits on the emulated UART; back at 0, the
        // following advance lands on an exact time.
        clock.setStep(500);
        SendBlock(kFrame.data(), static_cast<std::int32_t>(kFrame.size()));
        clock.setStep(0);
        clock.advance(20'000'000);  // the echo's last character completes, and the gap after it
        const auto lines = finish();
        // Header, our frame, its turnaround and the echo; 20 ms is enough even at 9600 for the
        // echo to finish and the idle gap after it to close the frame.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(has(lines[0], std::string(baud) + " 8N1")) << lines[0];
        EXPECT_TRUE(has(lines[1], "> 01 03 00 00 00 0A C5 CD | 8 bytes | crc ok")) << lines[1];
        EXPECT_TRUE(has(lines[3], "< 01 03 00 00 00 0A C5 CD | 8 bytes, the request's own echo | crc ok")) << lines[3];
        // The figures are the wire's, to the nanosecond the trace has them.
        const Wire w = wire();
        // us cuts to tenths, so a difference of 4'290 ns must appear as 4.2 µs, just as the log
        // writes it.
        EXPECT_TRUE(has(lines[2], "DTR up to first start bit " + us(w.firstStart - w.dtrUp))) << lines[2];
        EXPECT_TRUE(has(lines[2], "last stop bit to DTR down " + us(w.dtrDown - w.lastEnd))) << lines[2];
        EXPECT_TRUE(has(lines[2], "largest gap inside the frame 0.0 µs")) << lines[2];
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0].bytes, kFrame);
        EXPECT_EQ(told[1].dir, FrameDirection::In);
        EXPECT_EQ(told[1].bytes, kFrame);
        // No note means nothing was dropped and no write failed.
        EXPECT_TRUE(notes.empty());
        TearDown();
        told.clear();
    }
}

// A 16450 polled by a writer that was held off mid-frame: the log shows the gap in our frame
// where the transmitter ran dry.
TEST_F(LineLogTest, AGapInsideOurOwnFrameIsShownWhereItWas) {
    // The 16450 has no FIFO, so each byte must wait for the holding register, and a writer that is
    // held off leaves the line idle.
    start(UartKind::U16450, "9600");
    // One character time: ten bits of 8N1 at 9600 make about 1'041'667 ns.
    const std::int64_t c = uart->characterTimeNs();
    clock.setStep(500);
    for (std::size_t i = 0; i < kFrame.size(); ++i) {
        // Before the sixth byte the test waits until the whole transmitter is empty, then lets two
        // character times pass idle; the log counts bytes from 1, so the gap is shown after byte
        // 5.
        if (i == 5) {
            while (!(uart->in(0x3F8 + reg::kLsr) & reg::kLsrTransmitterEmpty)) {
            }
            clock.advance(2 * c);  // the writer was held off
        }
        while (!(uart->in(0x3F8 + reg::kLsr) & reg::kLsrThrEmpty)) {
        }
        uart->out(0x3F8 + reg::kThr, kFrame[i]);
    }
    clock.setStep(0);
    clock.advance(20'000'000);
    const auto lines = finish();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(has(lines[1], "> 01 03 00 00 00 0A C5 CD | 8 bytes, a gap of 2.0 characters after byte 5 | crc ok"))
        << lines[1];
}

// A plan's step is told after the frames it made, as a line of its own in either form.
TEST_F(LineLogTest, AStepsOutcomeIsALineAfterItsFrames) {
    for (const LogFormat format : {LogFormat::Text, LogFormat::Jsonl}) {
        // Seven lines: header, frame, turnaround, echo, the two steps and the note, in the order
        // they were given.
        start(UartKind::U16550A, "115200", format);
        clock.setStep(500);
        SendBlock(kFrame.data(), static_cast<std::int32_t>(kFrame.size()));
        clock.setStep(0);
        clock.advance(20'000'000);
        // Bringing the UART up to date first puts both frames ahead of the step lines.
        uart->advance();
        // The name holds a newline: the text form shows it as \x0A, the JSON form as an escaped
        // \n, and both keep the step on one line.
        log->step("read\nten", false, "register 3: 4355 (1103) came, 3 expected");
        log->step("ping", true, "");
        log->lineNote("DTR and RTS cannot be switched on the serial device /dev/pts/9");
        const auto lines = finish();
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[6], format == LogFormat::Text
                                ? "# note: DTR and RTS cannot be switched on the serial device /dev/pts/9"
                                : "{\"type\":\"note\",\"text\":\"DTR and RTS cannot be switched on the serial "
                                  "device /dev/pts/9\"}");
        if (format == LogFormat::Text) {
            EXPECT_EQ(lines[4], "# step read\\x0Aten: fail: register 3: 4355 (1103) came, 3 expected");
            EXPECT_EQ(lines[5], "# step ping: pass");
        } else {
            EXPECT_EQ(
                lines[4],
                "{\"type\":\"step\",\"name\":\"read\\nten\",\"passed\":false,\"reason\":\"register 3: 4355 (1103) "
                "came, 3 expected\"}");
            EXPECT_EQ(lines[5], "{\"type\":\"step\",\"name\":\"ping\",\"passed\":true,\"reason\":\"\"}");
        }
        EXPECT_EQ(told.size(), 2u) << "a step is no frame";
        TearDown();
        told.clear();
    }
}

TEST_F(LineLogTest, AnAnswerCarriesTheValuesOfTheReadBeforeIt) {
    // On the plug each frame comes back: the request's echo is no answer, the answer's is.
    values = {ValueType::Float32};
    // Nothing reads the receiver here: the 16750's FIFO holds both echoes.
    start(UartKind::U16750, "9600");
    // Each send is followed by 20 ms, so the request, its echo, the answer and its echo are four
    // separate frames.
    clock.setStep(500);
    const std::vector<std::uint8_t> request = {0x01, 0x03, 0x00, 0x10, 0x00, 0x02, 0xC5, 0xCE};
    const std::vector<std::uint8_t> answer = {0x01, 0x03, 0x04, 0x40, 0x49, 0x0F, 0xD0, 0x3A, 0x49};
    for (const auto* frame : {&request, &answer}) {
        SendBlock(frame->data(), static_cast<std::int32_t>(frame->size()));
        clock.advance(20'000'000);
    }
    const auto lines = finish();
    // Eight lines: the header, then for each send the out frame, its turnaround and its echo, then
    // the values line.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(has(lines[6], "< 01 03 04 40 49 0F D0 3A 49 | 9 bytes | crc ok")) << lines[6];
    // The echo's line ends with the answer's data bytes, grouped two to a register.
    EXPECT_TRUE(lines[6].ends_with("4 bytes: 4049 0FD0")) << lines[6];
    // Each type on a line of its own, right after the answer, with its hint.
    EXPECT_EQ(lines[7],
              "# values float32, registers 16-17: ABCD 3.14159, CDAB 2.05351e-29 (unlikely), BADC 789761, DCBA "
              "-9.61577e+09 (unlikely)");
    // The values must not appear with the request, its echo, the answer going out or the answer's
    // turnaround.
    for (std::size_t i : {1u, 3u, 4u, 5u}) EXPECT_FALSE(has(lines[i], "registers 16-17")) << lines[i];
}

TEST_F(LineLogTest, JsonLinesParseOneObjectPerFrame) {
    // Two sends 20 ms apart give two out frames, two turnarounds and two echoes.
    start(UartKind::U16550A, "9600", LogFormat::Jsonl);
    clock.setStep(500);
    for (int send = 0; send < 2; ++send) {
        SendBlock(kFrame.data(), static_cast<std::int32_t>(kFrame.size()));
        clock.advance(20'000'000);
    }
    const auto lines = finish();
    std::vector<std::string> types;
    // Every line, the header included, must parse as one JSON object; frame lines also carry their
    // bytes as spaced hex and the CRC result.
    for (const auto& line : lines) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        ASSERT_TRUE(doc.isObject()) << line;
        types.push_back(doc.object().value("type").toString().toStdString());
        if (types.back() == "frame") {
            EXPECT_EQ(doc.object().value("bytes").toString(), "01 03 00 00 00 0A C5 CD");
            EXPECT_TRUE(doc.object().value("crc_ok").toBool());
        }
    }
    const std::vector<std::string> expected = {"header", "frame",      "turnaround", "frame",
                                               "frame",  "turnaround", "frame"};
    EXPECT_EQ(types, expected);
}

TEST_F(LineLogTest, TheGapFollowsTheRateSetPrograms) {
    // 2 ms of idle line: under 3.5 characters at 9600 (3.65 ms), over the 1.75 ms above 19200.
    for (const char* baud : {"9600", "115200"}) {
        SCOPED_TRACE(baud);
        // The log is made at 9600 and the rate is then reprogrammed, so the gap rule must follow
        // the later divisor, not the one given in Settings.
        start(UartKind::U16550A, "9600");
        SetPortAndBaud("3f8", baud);
        const std::int64_t charNs = ProgrammedCharacterNs();
        uart->out(0x3F8 + reg::kThr, 0x11);
        // The first byte takes one character time to go out, then 2 ms of idle line pass before
        // the second is written.
        clock.advance(charNs + 2'000'000);
        uart->out(0x3F8 + reg::kThr, 0x22);
        clock.advance(20'000'000);
        std::vector<std::string> out;
        // Only outgoing frames are counted; the echoes would double them.
        for (const auto& line : finish())
            if (has(line, " > ")) out.push_back(line);
        if (std::string(baud) == "9600") {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(has(out[0], "> 11 22 | 2 bytes"));
        } else {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_TRUE(has(out[1], "> 22 | 1 byte"));
        }
        TearDown();
    }
}

TEST_F(LineLogTest, AnOverrunIsShownInTheFrameItHit) {
    // A 16450 holds one received byte; the plug's echo of the second overruns it.
    start(UartKind::U16450, "9600");
    clock.setStep(500);
    SendBlock(kFrame.data(), 3);
    clock.advance(20'000'000);
    const auto lines = finish();
    // Header, our three bytes, turnaround and the echo; the overrun is marked on the received
    // frame and not on ours.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(has(lines[3], "< 01 03 00")) << lines[3];
    EXPECT_TRUE(has(lines[3], "overrun")) << lines[3];
    EXPECT_FALSE(has(lines[1], "overrun")) << lines[1];
}

TEST_F(LineLogTest, AFullQueueDropsAndCountsNeverWaits) {
    // A queue of four events is far smaller than the trace of a single send.
    start(UartKind::U16550A, "115200", LogFormat::Text, 4);
    // Nothing takes from the queue meanwhile: each send must still return.
    clock.setStep(500);
    SendBlock(kFrame.data(), static_cast<std::int32_t>(kFrame.size()));
    clock.advance(20'000'000);
    finish();
    // The note must carry the same count that droppedEvents reports once the log is closed.
    EXPECT_GT(log->droppedEvents(), 0u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(has(notes[0], std::to_string(log->droppedEvents()) + " events")) << notes[0];
}

// Whatever a step's name or reason holds, its line is one line with the controls shown, never
// acted on: no forged "pass" line, no terminal escape.
TEST_F(LineLogTest, AStepsTextIsShownEscapedOnOneLine) {
    start(UartKind::U16550A, "115200");
    // Each pair is a name and its expected line. Control bytes, NUL and 0xFF appear as \xHH with
    // uppercase hex, and a backslash is doubled, so no text can pass itself off as an escape.
    const std::pair<std::string, std::string> cases[] = {
        {"a\n# step b: pass", "# step a\\x0A# step b: pass: pass"},
        {"\x1b]0;title\x07 \x1b]52;c;eA==\x07", "# step \\x1B]0;title\\x07 \\x1B]52;c;eA==\\x07: pass"},
        {std::string("nul\0here", 8) + "\xff\\", "# step nul\\x00here\\xFF\\\\: pass"},
    };
    // All steps pass, so a ": pass" inside a name appears once escaped and once as the real
    // outcome.
    for (const auto& [name, line] : cases) log->step(name, true, "");
    log->step("r", false, "came\r\nforged");
    const auto lines = finish();
    // The header, one line for each case and the failing step.
    ASSERT_EQ(lines.size(), 1u + std::size(cases) + 1u);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[1 + i], cases[i].second);
    EXPECT_EQ(lines.back(), "# step r: fail: came\\x0D\\x0Aforged");
}

// Step lines that find the writer behind are counted, said where they went and at the close;
// the line never waits.
TEST_F(LineLogTest, StepLinesPastTheQueueAreCountedAndSaid) {
    for (const LogFormat format : {LogFormat::Text, LogFormat::Jsonl}) {
        SCOPED_TRACE(format == LogFormat::Text ? "text" : "jsonl");
        notes.clear();
        // start is used here only for the UART; the fixture's log is then replaced by one whose
        // step queue holds 2, writing into the same file, now emptied.
        start(UartKind::U16550A, "115200", format);
        log.reset();
        ::close(fd);
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        LineLog::Settings s;
        s.format = format;
        s.flushEvery = std::chrono::milliseconds(0);
        s.queueSteps = 2;
        s.note = [this](const std::string& text) { notes.push_back(text); };
        log = std::make_unique<LineLog>(fd, clock, s);
        uart->trace().setListener(log.get());
        // Five steps with nothing writing: two fit in the queue and three are dropped.
        for (int i = 0; i < 5; ++i) log->step("s" + std::to_string(i), true, "");
        // The flush writes the two queued steps and then the count of those lost, so the drop line
        // stands where they went, before "after".
        log->flush();
        log->step("after", true, "");
        const auto lines = finish();
        EXPECT_EQ(log->droppedSteps(), 3u);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[3], format == LogFormat::Text ? "# the log fell behind: 3 step lines were dropped here"
                                                      : "{\"type\":\"dropped\",\"steps\":3}");
        EXPECT_TRUE(has(lines[4], "after"));
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(has(notes[0], "3 step lines found its queue full")) << notes[0];
        TearDown();
    }
}

// The writer on its own thread while the UART runs in real time: every frame told, none dropped.
TEST(LineLogWriter, TellsEachFrameFromItsOwnThreadWhileTheLineRuns) {
    // Here the clock is the real steady clock and the writer flushes every 2 ms on its own thread,
    // so frames are told from that thread and the vector needs the lock.
    TempDir dir;
    const std::string path = dir.file("live.log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Clock& clock = SteadyClock::instance();
    EmulatedUart uart{clock, std::make_unique<LoopbackLine>()};
    UartBinding binding{&uart};
    SetPortAndBaud("3f8", "115200");
    LineLog::Settings s;
    s.header = {"0.1.0", "emulated 16550A", "loopback", "", "2026-12-16T12:00:00.000Z", true};
    s.divisor = ProgrammedDivisor();
    s.flushEvery = std::chrono::milliseconds(2);
    s.holdNs = 500'000'000;  // a busy machine's late events still join their frame
    std::mutex lock;
    std::vector<LoggedFrame> told;
    s.onFrame = [&](const LoggedFrame& f) {
        std::lock_guard g(lock);
        told.push_back(f);
    };
    LineLog log(fd, clock, s);
    uart.trace().setListener(&log);
    // Each send gives our frame and its echo, so ten frames are expected in all.
    constexpr int kSends = 5;
    for (int i = 0; i < kSends; ++i) {
        // After each send the loop keeps calling ReadByte until 3 ms of real time have passed,
        // more than the 1.75 ms gap at this rate.
        SendBlock(kFrame.data(), static_cast<std::int32_t>(kFrame.size()));
        // The next send after more than the gap, so each is a frame of its own.
        const std::int64_t until = clock.nowNs() + 3'000'000;
        while (clock.nowNs() < until) ReadByte();
    }
    // Waits up to 20 s for all ten frames, holding the lock only for the check so the writer
    // thread is not blocked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard g(lock);
            if (told.size() >= 2 * kSends) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frames told: " << told.size();
        std::this_thread::yield();
    }
    // Detaching first keeps events from arriving during close.
    uart.trace().setListener(nullptr);
    log.close();
    ::close(fd);
    EXPECT_EQ(log.droppedEvents(), 0u);
    std::lock_guard g(lock);
    ASSERT_EQ(told.size(), 2u * kSends);
    for (const auto& f : told) EXPECT_EQ(f.bytes, kFrame);
}

// Where the line has no trace: what ReadByte read and SendBlock's own timings.
TEST(LineLogWithoutTrace, FramesComeFromTheReadsAndTheSendersTimings) {
    // The log is fed by hand, as when no trace exists: blockSent with the sender's own times, then
    // byteRead for each received byte.
    TempDir dir;
    const std::string path = dir.file("direct.log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ManualClock clock{0};
    // Only to program the rate: the log is told nothing by this UART's trace.
    EmulatedUart uart{clock, std::make_unique<LoopbackLine>()};
    UartBinding binding{&uart, &clock};
    SetPortAndBaud("3f8", "9600");
    LineLog::Settings s;
    s.format = LogFormat::Jsonl;
    s.header = {"0.1.0", "the UART at 0x3F8", "direct port I/O", "", "2026-12-16T12:00:00.000Z", false};
    s.divisor = ProgrammedDivisor();
    s.flushEvery = std::chrono::milliseconds(0);
    {
        LineLog log(fd, clock, s);
        LineObserver::SentBlock sent;
        sent.bytes = kFrame;
        // Worked: DTR up at 1.000 ms and the first write at 1.004 ms give 4 µs; empty at 9.500 ms
        // and DTR down at 9.530 ms give 30 µs; a largest gap of 120'000 ns is 120 µs.
        sent.dtrUpNs = 1'000'000;
        sent.firstWriteNs = 1'004'000;
        sent.emptyNs = 9'500'000;
        sent.dtrDownNs = 9'530'000;
        sent.largestGapNs = 120'000;
        log.blockSent(sent);
        // The answer as the reader read it: two bytes a character apart, the second with a parity error.
        log.byteRead(0x01, reg::kLsrDataReady, 20'000'000);
        log.byteRead(0x83, reg::kLsrDataReady | reg::kLsrParityError, 21'041'667);
        log.close();
    }
    ::close(fd);
    const auto lines = linesOf(path);
    // Header, the sent frame, its turnaround and the answer.
    ASSERT_EQ(lines.size(), 4u);
    auto object = [&](std::size_t i) { return QJsonDocument::fromJson(QByteArray::fromStdString(lines[i])).object(); };
    // toBool(true) makes a missing key fail, so the field must be present and false.
    EXPECT_FALSE(object(0).value("traced").toBool(true));
    EXPECT_EQ(object(1).value("dir").toString(), "out");
    const QJsonObject turnaround = object(2);
    EXPECT_EQ(turnaround.value("type").toString(), "turnaround");
    EXPECT_FALSE(turnaround.value("from_trace").toBool(true));
    EXPECT_DOUBLE_EQ(turnaround.value("dtr_up_to_start_us").toDouble(), 4.0);
    EXPECT_DOUBLE_EQ(turnaround.value("stop_to_dtr_down_us").toDouble(), 30.0);
    EXPECT_DOUBLE_EQ(turnaround.value("largest_gap_us").toDouble(), 120.0);
    const QJsonObject answer = object(3);
    EXPECT_EQ(answer.value("bytes").toString(), "01 83");
    EXPECT_EQ(answer.value("errors").toArray(), QJsonArray{"parity"});
}

TEST(LineLogFile, OnlyARegularFileOrStandardOutput) {
    TempDir dir;
    // "-" is taken as standard output, not as a file name.
    EXPECT_EQ(LineLog::OpenLogFile("-"), STDOUT_FILENO);
    const std::string file = dir.file("old.log");
    std::ofstream(file) << "old content";
    const int fd = LineLog::OpenLogFile(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(linesOf(file).size(), 0u) << "a regular file is replaced";
    const std::string link = dir.file("link.log");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string fifo = dir.file("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A symlink, the directory named two ways, a FIFO and a device must each be refused with an
    // exception that says "regular file"; a descriptor returned by mistake is closed before the
    // failure is recorded.
    for (const std::string& refused : {link, dir.file(""), dir.file("."), fifo, std::string("/dev/full")}) {
        try {
            ::close(LineLog::OpenLogFile(refused));
            ADD_FAILURE() << refused << " was taken";
        } catch (const Exception& e) {
            EXPECT_TRUE(has(e.what(), "regular file")) << e.what();
        }
    }
}

// Reads the whole file as bytes, so a missing final newline or an empty file shows as it is.
std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 0 stands for a path that cannot be stat'ed.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LineLogFile, TheOldFileIsReplacedByANewOneNeverWrittenInto) {
    TempDir dir;
    const std::string file = dir.file("run.log");
    std::ofstream(file) << "old content\n";
    // A hard link and an open descriptor both hold the old inode, so the checks can tell
    // replacement from truncation in place.
    ASSERT_EQ(::link(file.c_str(), dir.file("partner").c_str()), 0);
    const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const ino_t before = inodeOf(file);
    const int fd = LineLog::OpenLogFile(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_NE(inodeOf(file), before) << "a new file at the path";
    EXPECT_EQ(wholeFile(file), "new\n");
    EXPECT_EQ(wholeFile(dir.file("partner")), "old content\n") << "the hard link keeps the old content";
    char held[32] = {};
    // 12 is the length of the old content, its newline included.
    EXPECT_EQ(::pread(holder, held, sizeof held, 0), 12) << "who held the old file open still reads it whole";
    ::close(holder);
    // No entry left in the directory may start with a dot, so no temporary file outlives the
    // replacement.
    for (const auto& e : fs::directory_iterator(dir.file("")))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// As the kernel's protected_regular: planted by another user where others may add files.
TEST(LineLogFile, AnotherUsersFileInAStickySharedDirectoryIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    struct Case {
        const char* name;
        fs::perms dirMode;
        uid_t owner;
        bool refused;
    };
    const fs::perms sticky = fs::perms::sticky_bit;
    // Only another user's file in a sticky directory that others may write is refused; our own
    // file there, or another's in a directory only we may write to, is replaced.
    const Case cases[] = {
        {"another user's file, a sticky directory all may write", fs::perms::all | sticky, other, true},
        {"another user's file, a sticky directory its group may write",
         fs::perms::owner_all | fs::perms::group_all | sticky, other, true},
        {"our own file, a sticky directory all may write", fs::perms::all | sticky, ::geteuid(), false},
        {"another user's file in our own directory", fs::perms(0755), other, false},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shared = dir.file("shared" + std::to_string(++n));
        ASSERT_TRUE(fs::create_directory(shared));
        fs::permissions(shared, c.dirMode);
        const std::string file = shared + "/planted.log";
        std::ofstream(file) << "planted\n";
        // The planted file is writable by all, so a refusal can rest only on its owner and its
        // directory.
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        try {
            const int fd = LineLog::OpenLogFile(file);
            ::close(fd);
            EXPECT_FALSE(c.refused) << "taken";
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            // A path that is taken must end up as a new, empty file owned by us, not the planted
            // one.
            EXPECT_EQ(st.st_uid, ::geteuid()) << "a new file of ours";
            EXPECT_EQ(st.st_size, 0);
        } catch (const Exception& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_TRUE(has(e.what(), "'" + file + "' is refused: it belongs to nobody")) << e.what();
            EXPECT_TRUE(has(e.what(), "protected_regular")) << e.what();
            // A refused file is left as it was.
            EXPECT_EQ(wholeFile(file), "planted\n");
        }
    }
}

// The file size limit: a write that would pass it is cut short there, the next fails with EFBIG.
class FileSizeLimit {
public:
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process;
    // only the soft limit is lowered.
    explicit FileSizeLimit(rlim_t bytes) : oldHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Puts back both the old limit and the old handler, so later rounds write without the
    // 1000-byte cap.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int);
};

TEST(LineLogWrite, ARecordThatCannotBeWrittenStopsTheLogWithOneNoteAndNoHalfLine) {
    TempDir dir;
    ManualClock clock{0};
    EmulatedUart uart{clock, std::make_unique<LoopbackLine>()};
    UartBinding binding{&uart, &clock};
    SetPortAndBaud("3f8", "9600");
    // Ignoring SIGPIPE makes a write to a pipe with no reader fail with EPIPE rather than end the
    // process; the old handler is put back at the end.
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    // A plain file, a file under a 1000-byte size limit, /dev/full, where every write fails, and a
    // pipe whose read end is closed.
    enum class Target { File, FileCutShort, DevFull, PipeWithoutReader };
    constexpr std::size_t kLimit = 1000;
    for (const Target target : {Target::File, Target::FileCutShort, Target::DevFull, Target::PipeWithoutReader}) {
        SCOPED_TRACE(static_cast<int>(target));
        const std::string path = dir.file("log" + std::to_string(static_cast<int>(target)));
        int fd = -1;
        if (target == Target::DevFull) {
            fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else if (target == Target::PipeWithoutReader) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);
            fd = ends[1];
        } else {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        ASSERT_GE(fd, 0);
        std::vector<std::string> notes;
        LineLog::Settings s;
        s.format = LogFormat::Jsonl;
        s.header = {"0.1.0", "the UART at 0x3F8", "direct port I/O", "", "2026-12-16T12:00:00.000Z", false};
        s.divisor = ProgrammedDivisor();
        s.flushEvery = std::chrono::milliseconds(0);
        s.note = [&](const std::string& text) { notes.push_back(text); };
        {
            // The limit lasts only while the log writes, so the reads afterwards and the other
            // rounds are not capped.
            std::optional<FileSizeLimit> limit;
            if (target == Target::FileCutShort) limit.emplace(kLimit);
            LineLog log(fd, clock, s);
            // Forty frames a tenth of a second apart, written as one batch far past the limit.
            for (int frame = 0; frame < 40; ++frame)
                for (std::size_t i = 0; i < kFrame.size(); ++i)
                    log.byteRead(kFrame[i], reg::kLsrDataReady,
                                 100'000'000LL * (frame + 1) + 1'041'667LL * static_cast<std::int64_t>(i));
            // Forty frames of eight bytes, each byte 1'041'667 ns after the one before and the
            // frames 100 ms apart, all held back until this single flush.
            log.flush();
            log.close();
            // Only the plain file is written without failure.
            EXPECT_EQ(log.writeFailed(), target != Target::File);
        }
        ::close(fd);
        if (target == Target::File) {
            EXPECT_TRUE(notes.empty()) << notes.front();
            // 41 lines: the header and the forty frames, with no turnaround because nothing was
            // sent.
            EXPECT_EQ(linesOf(path).size(), 41u);
            continue;
        }
        ASSERT_EQ(notes.size(), 1u) << "said once";
        EXPECT_TRUE(has(notes[0], "the line log stopped: it cannot be written: ")) << notes[0];
        if (target == Target::FileCutShort) {
            const std::string written = wholeFile(path);
            EXPECT_TRUE(has(notes[0], std::strerror(EFBIG))) << notes[0];
            // What the limit let through must end on a newline, and every line must parse, so a
            // record cut at the limit was removed rather than left half written.
            EXPECT_LE(written.size(), kLimit);
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(written.back(), '\n') << "the cut record was taken back";
            for (const std::string& line : linesOf(path)) {
                QJsonParseError error{};
                QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
                EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
            }
        }
    }
    std::signal(SIGPIPE, oldPipe);
}

}  // namespace
}  // namespace tarvix
