#include "line/pty_line.h"

#include "emulator/emulated_uart.h"
#include "line/fd_line.h"
#include "line/line_link.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "tests/support/device_peer.h"
#include "tests/support/emulator_test_support.h"
#include "tests/support/late_station.h"
#include "trace/line_log.h"
#include "uart/uart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvix {
namespace {

using testing::waitUntil;
using Peer = testing::DevicePeer;
using Kind = TraceEvent::Kind;

class PtyLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        uart.trace().enable(true);
        SetPortAndBaud("3f8", "115200");
    }
    ManualClock clock{0};
    PtyLine* pty = new PtyLine(clock);  // owned by the UART
    EmulatedUart uart{clock, std::unique_ptr<LineEnd>(pty)};
    UartBinding binding{&uart, &clock};
};

// A fast station answers at once with more than the FIFO holds while the reader is 20 ms late, on
// each part: the log has one whole frame of 25 bytes with the far wire's times, and the wait in the
// full receiver is told apart, never as a gap inside it.
TEST(PtyLineHeld, ALateReaderLeavesTheAnswerWholeWithTheFarWiresTimes) {
    const std::string answer = std::string("\x01\x03\x14", 3) + std::string(20, '\x11') + "\x5C\x8E";
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        SCOPED_TRACE(UartKindName(kind));
        ManualClock clock{0};
        std::vector<LoggedFrame> frames;
        LineLog::Settings settings;
        settings.flushEvery = std::chrono::milliseconds(0);
        settings.onFrame = [&](const LoggedFrame& f) { frames.push_back(f); };
        LineLog log(-1, clock, settings);
        auto* pty = new PtyLine(clock);
        EmulatedUart uart{clock, std::unique_ptr<LineEnd>(pty), kind};
        UartBinding binding{&uart, &clock};
        uart.trace().setListener(&log);
        SetPortAndBaud("3f8", "115200");
        Peer peer(pty->path());
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(waitUntil([&] { return pty->peerPresent(); }));
        clock.setStep(500);
        const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
        SendBlock(request, 8);
        clock.setStep(0);
        ASSERT_EQ(peer.read(8).size(), 8u);
        ASSERT_TRUE(peer.write(answer));
        // All handed over: in the receiver or still waiting for room there.
        ASSERT_TRUE(waitUntil([&] { return testing::TakenFromLine(uart, answer.size()); }));
        const std::int64_t readAt = clock.peekNs();
        clock.advance(20'000'000);  // the reader is late
        std::string got;
        for (std::uint16_t r; (r = ReadByte()) != NoByte;) got.push_back(static_cast<char>(r));
        EXPECT_EQ(got, answer);
        clock.advance(10'000'000);
        uart.trace().setListener(nullptr);
        log.close();
        ASSERT_EQ(frames.size(), 2u);
        const LoggedFrame& in = frames[1];
        EXPECT_EQ(in.dir, FrameDirection::In);
        EXPECT_EQ(in.bytes.size(), answer.size());
        EXPECT_TRUE(in.whole);
        EXPECT_EQ(in.pieces, 1);
        // Read as the request ended: the far end cannot have answered before it heard the request,
        // so the answer lies back to back from the request's last stop bit.
        const std::int64_t c = uart.characterTimeNs();
        EXPECT_LE(frames[0].endNs, readAt);
        EXPECT_EQ(in.startNs, frames[0].endNs);
        EXPECT_EQ(in.endNs - in.startNs, 25 * c);
        // The first byte past the FIFO waited from its time on the far wire until the reader came.
        const std::int64_t depth = static_cast<std::int64_t>(uart.fifoDepth());
        if (depth < 25)
            EXPECT_EQ(in.heldBackNs, readAt + 20'000'000 - (in.startNs + (depth + 1) * c));
        else
            EXPECT_EQ(in.heldBackNs, 0);
    }
}

// A station that waits after the request and then writes its whole answer at once: only what the
// read proves is blamed. At once it did break the gap rule (its answer was out before our read,
// within 3.5 characters); after 5 or 20 ms nothing is proven, and the range is said instead.
TEST(PtyLineLateStation, OnlyWhatTheReadProvesIsBlamed) {
    const std::vector<std::string> early = {"answer began less than 3.5 characters after the request"};
    struct Row {
        const char* baud;
        std::int64_t waitNs;
        std::vector<std::string> verdicts;
        const char* bound;
    };
    const Row table[] = {
        {"9600", 0, early, "answer began 0.0 to 1.0 \u00b5s after the request"},
        {"9600", 5'000'000, {}, "answer began 0.0 to 5.0 ms after the request"},
        {"9600", 20'000'000, {}, "answer began 0.0 to 20.0 ms after the request"},
        {"115200", 0, early, "answer began 0.0 to 1.0 \u00b5s after the request"},
        {"115200", 5'000'000, {}, "answer began 0.0 to 5.0 ms after the request"},
        {"115200", 20'000'000, {}, "answer began 0.0 to 20.0 ms after the request"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::string(row.baud) + " after " + std::to_string(row.waitNs) + " ns");
        ManualClock clock{0};
        auto* pty = new PtyLine(clock);
        EmulatedUart uart{clock, std::unique_ptr<LineEnd>(pty)};
        UartBinding binding{&uart, &clock};
        SetPortAndBaud("3f8", row.baud);
        Peer peer(pty->path());
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(waitUntil([&] { return pty->peerPresent(); }));
        const testing::LateAnswer a = testing::AnswerAfter(
            uart, clock, row.waitNs, [&](std::size_t n) { return peer.read(n); },
            [&](const std::string& answer) { return peer.write(answer); });
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.verdicts, row.verdicts);
        ASSERT_TRUE(a.bound);
        EXPECT_EQ(*a.bound, row.bound);
    }
}

TEST_F(PtyLineTest, PeerBytesKeepTheFarWiresTimesAndUartBytesReachThePeer) {
    Peer peer(pty->path());
    ASSERT_TRUE(peer.ok()) << pty->path();
    const char kFrame[] = "\x01\x03\x00\x00\x00\x0A\xC5\xCD-and-more";
    const std::string frame(kFrame, sizeof kFrame - 1);
    ASSERT_TRUE(peer.write(frame));
    ASSERT_TRUE(waitUntil([&] { return testing::TakenFromLine(uart, frame.size()); }));

    // All arrived at one clock reading: on the far wire they lay back to back, ending there.
    const std::int64_t c = uart.characterTimeNs();
    const std::int64_t arrival = clock.peekNs();
    std::string got;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        clock.advance(c);
        const std::uint16_t r = ReadByte();
        ASSERT_EQ(r & 0xFF00, 0) << i;
        got.push_back(static_cast<char>(r));
    }
    EXPECT_EQ(got, frame);
    const auto received = uart.trace().events();
    std::size_t k = 0;
    for (const auto& e : received) {
        if (e.kind != Kind::ByteReceived) continue;
        ++k;
        EXPECT_EQ(e.timeNs, arrival - static_cast<std::int64_t>(frame.size() - k) * c) << k;
    }
    EXPECT_EQ(k, frame.size());
    EXPECT_EQ(uart.stats().overruns, 0u);

    clock.setStep(500);
    const char kAnswer[] = "\x00\xFFok\n";
    const std::string answer(kAnswer, sizeof kAnswer - 1);
    SendBlock(reinterpret_cast<const std::uint8_t*>(answer.data()), static_cast<std::int32_t>(answer.size()));
    EXPECT_EQ(peer.read(answer.size()), answer);
    EXPECT_EQ(pty->droppedCount(), 0u);
}

TEST_F(PtyLineTest, NewPeerGetsThroughAfterTheLastOneClosed) {
    clock.setStep(500);
    {
        Peer first(pty->path());
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first.write("A"));
        ASSERT_TRUE(waitUntil([&] { return ReadByte() == 'A'; }));
    }
    ASSERT_TRUE(waitUntil([&] { return !pty->peerPresent(); }));
    // Sent into the void: lost, as on a wire with nobody listening.
    const std::string unheard(64, 'u');
    SendBlock(reinterpret_cast<const std::uint8_t*>(unheard.data()), static_cast<std::int32_t>(unheard.size()));
    EXPECT_TRUE(waitUntil([&] { return pty->droppedCount() == unheard.size(); })) << pty->droppedCount();

    Peer second(pty->path());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.write("B"));
    ASSERT_TRUE(waitUntil([&] { return ReadByte() == 'B'; }));
    ASSERT_TRUE(waitUntil([&] { return pty->peerPresent(); }));
    const std::string answer = "xyz";
    SendBlock(reinterpret_cast<const std::uint8_t*>(answer.data()), static_cast<std::int32_t>(answer.size()));
    EXPECT_EQ(second.read(answer.size()), answer);  // nothing stale ahead of it
}

TEST_F(PtyLineTest, FullInputQueueLeavesBytesInTheKernelSoThePeerIsHeldBack) {
    Peer peer(pty->path());
    ASSERT_TRUE(peer.ok());
    fcntl(peer.fd(), F_SETFL, fcntl(peer.fd(), F_GETFL) | O_NONBLOCK);
    // Nobody reads the part: its receiver fills, then the queue in front of it, and then the line
    // end reads no more, so the rest stays in the kernel's buffer.
    const std::string chunk(1024, 'p');
    std::size_t written = 0;
    bool pushedBack = false;
    const auto queueFull = [&] { return uart.inputPending() + RoomWait::kMinRoomToRead > EmulatedUart::kInputLimit; };
    ASSERT_TRUE(waitUntil([&] {
        const ssize_t n = ::write(peer.fd(), chunk.data(), chunk.size());
        if (n > 0) written += static_cast<std::size_t>(n);
        pushedBack = n < 0 && errno == EAGAIN && queueFull();
        return pushedBack || written > (64u << 20);
    }));
    EXPECT_TRUE(pushedBack) << written << " bytes taken";
    EXPECT_LE(uart.inputPending(), EmulatedUart::kInputLimit);
    EXPECT_GT(written, EmulatedUart::kInputLimit);
}

// Held back for want of room, the line end reads on as soon as reads of the part make room: it is
// told, not left to look again on its own.
TEST_F(PtyLineTest, ReadsOfTheFullPartWakeTheHeldLineEndToReadOn) {
    Peer peer(pty->path());
    ASSERT_TRUE(peer.ok());
    const std::string stream = testing::CountingStream(2 * EmulatedUart::kInputLimit);
    ASSERT_TRUE(peer.write(stream));
    const auto held = [&] { return uart.inputPending() + RoomWait::kMinRoomToRead > EmulatedUart::kInputLimit; };
    ASSERT_TRUE(waitUntil([&] {
        uart.advance();
        return held();
    }));
    const std::uint64_t taken = uart.stats().fromLine;
    ASSERT_LT(taken, stream.size());
    std::string got;
    while (got.size() < 2 * RoomWait::kMinRoomToRead) {
        const std::uint16_t b = ReadByte();
        ASSERT_FALSE(b & NoByte);
        got.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(got, stream.substr(0, got.size()));
    EXPECT_TRUE(waitUntil([&] {
        uart.advance();
        return uart.stats().fromLine > taken;
    }));
}

TEST(PtyLineLink, ReplacesACrashedRunsLinkButNotARegularFile) {
    char dirTemplate[] = "/tmp/tarvix-pty-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string link = dir + "/line";
    const std::string file = dir + "/file";
    // A run killed before its end leaves its link and the lock file's record of it.
    const pid_t crashed = fork();
    ASSERT_GE(crashed, 0);
    if (crashed == 0) {
        try {
            LineLink left(link, "/dev/pts/999999");
            _exit(0);
        } catch (...) {
            _exit(1);
        }
    }
    int status = -1;
    ASSERT_EQ(waitpid(crashed, &status, 0), crashed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ofstream(file) << "keep me";
    {
        ManualClock clock;
        PtyLine pty(clock);
        pty.linkAt(link);
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), pty.path());
        try {
            pty.linkAt(file);
            ADD_FAILURE() << "a regular file was replaced";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
        std::ifstream kept(file);
        std::string text;
        std::getline(kept, text);
        EXPECT_EQ(text, "keep me");
    }
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0);  // our link goes with the line
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Behind a pty the far end waits while the receiver is full: a reader stalled for hundreds of
// FIFO times loses nothing on any part, and the peer is held back by the kernel. With the
// wire's behaviour asked for, the same stall overruns.
TEST(PtyLineStall, AStalledReaderLosesNothingWhileTheLineHoldsAndOverrunsAsAWire) {
    const std::string stream = testing::CountingStream(20'000);
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        for (const LineFlow flow : {LineFlow::Hold, LineFlow::None}) {
            SCOPED_TRACE(std::string(UartKindName(kind)) + (flow == LineFlow::Hold ? " hold" : " none"));
            ManualClock clock{0};
            auto* pty = new PtyLine(clock);
            EmulatedUart uart{clock, std::unique_ptr<LineEnd>(pty), kind, flow};
            EXPECT_EQ(uart.farEndWaits(), flow == LineFlow::Hold);
            UartBinding binding{&uart, &clock};
            SetPortAndBaud("3f8", "115200");
            Peer peer(pty->path(), O_NONBLOCK);
            ASSERT_TRUE(peer.ok());
            ASSERT_TRUE(waitUntil([&] { return pty->peerPresent(); }));
            const auto r = testing::StallThenPoll(
                uart, clock, 0x3f8, stream, [&](const char* b, std::size_t n) { return ::write(peer.fd(), b, n); });
            if (flow == LineFlow::Hold) {
                EXPECT_EQ(r.bytes.size(), stream.size());
                EXPECT_TRUE(r.bytes == stream) << "bytes out of order or changed";
                EXPECT_FALSE(r.overrunSeen);
                EXPECT_EQ(uart.stats().overruns, 0u);
                EXPECT_TRUE(r.peerHeldBack) << "the kernel's buffer never filled: the stall judged nothing";
            } else {
                EXPECT_TRUE(r.overrunSeen);
                EXPECT_GT(uart.stats().overruns, 0u);
                EXPECT_LT(r.bytes.size(), stream.size());
            }
        }
    }
}

}  // namespace
}  // namespace tarvix
