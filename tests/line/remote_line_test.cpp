// The RFC 2217 line end against a small server of our own that records what it is sent and answers
// as each test needs: what each Set, DTR and RTS change and FIFO clear sends, the answers it reads,
// the line states it honours, and a connection that breaks and comes back.
#include "line/remote_line.h"
#include "emulator/emulated_uart.h"
#include "line/com_port.h"
#include "line/line_factory.h"
#include "line/reconnects.h"
#include "line/telnet.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "tests/line/rfc2217_peer.h"
#include "tests/line/ser2net_server.h"
#include "tests/support/emulator_test_support.h"
#include "tests/support/timed_line.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart.h"

#include <gtest/gtest.h>

#include <linux/errqueue.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tarvix::testing {
namespace {

using comport::kServerOffset;
constexpr std::uint16_t kBase = 0x3F8;

// The notes a line gives, as the window would get them.
struct Notes {
    void attach(RemoteLine& line) {
        line.setNoteHandler([this](const std::string& text) {
            std::lock_guard g(m);
            told.push_back(text);
        });
    }
    std::vector<std::string> with(const std::string& part) {
        std::lock_guard g(m);
        std::vector<std::string> found;
        for (const std::string& t : told)
            if (t.find(part) != std::string::npos) found.push_back(t);
        return found;
    }
    std::vector<std::string> all() {
        std::lock_guard g(m);
        return told;
    }
    std::mutex m;
    std::vector<std::string> told;
};

// A remote line under an emulated UART bound for the UART routines.
struct Rig {
    explicit Rig(Rfc2217Peer& peer, Clock& clock = SteadyClock::instance(),
                 RemoteLine::Protocol protocol = RemoteLine::Protocol::Rfc2217)
        : line(new RemoteLine(clock, protocol, peer.address())), uart(clock, std::unique_ptr<LineEnd>(line)) {
        notes.attach(*line);
        SetPortBase(kBase);
        // What the hooks say before the server agreed to the com port option is sent once it has.
        waitUntil([&] { return line->linkUp(); });
    }
    // Before the line, so the line's thread, which tells it, has ended before it goes.
    Notes notes;
    RemoteLine* line;  // owned by uart
    EmulatedUart uart;
    UartBinding binding{&uart};
};

std::vector<PeerCommand> commandsWith(const Rfc2217Peer& peer, std::uint8_t code) {
    std::vector<PeerCommand> found;
    for (const PeerCommand& c : peer.commands())
        if (c.code == code) found.push_back(c);
    return found;
}

PeerCommand control(std::uint8_t value) { return {comport::kSetControl, {value}}; }

TEST(RemoteLine, NegotiatesBinarySuppressGoAheadAndTheComPortOptionThenSendsTheLineAsItIs) {
    Rfc2217Peer peer;
    Rig rig(peer);
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kSetModemstateMask).size() == 1; }));
    const auto n = peer.negotiations();
    for (const auto& wanted :
         std::vector<std::pair<std::uint8_t, std::uint8_t>>{{telnet::kWill, telnet::kBinary},
                                                            {telnet::kDo, telnet::kBinary},
                                                            {telnet::kWill, telnet::kSuppressGoAhead},
                                                            {telnet::kDo, telnet::kSuppressGoAhead},
                                                            {telnet::kWill, telnet::kComPortOption}})
        EXPECT_NE(std::find(n.begin(), n.end(), wanted), n.end()) << int(wanted.first) << " " << int(wanted.second);
    // Nothing set yet: the modem lines as the part has them (off), and the notifications asked for.
    EXPECT_EQ(peer.commands(), (std::vector<PeerCommand>{control(comport::kDtrOff),
                                                         control(comport::kRtsOff),
                                                         {comport::kSetLinestateMask, {comport::kLinestateMask}},
                                                         {comport::kSetModemstateMask, {comport::kModemstateMask}}}));
    EXPECT_TRUE(rig.notes.all().empty()) << rig.notes.all()[0];
}

TEST(RemoteLine, EachSetDtrAndRtsChangeAndFifoClearSendsItsCommands) {
    Rfc2217Peer peer;
    Rig rig(peer);
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kSetModemstateMask).size() == 1; }));
    peer.clear();
    SetBaudRate(19200);
    const std::vector<PeerCommand> set19200 = {{comport::kSetBaudrate, {0, 0, 0x4B, 0x00}},
                                               {comport::kSetDatasize, {8}},
                                               {comport::kSetParity, {comport::kParityNone}},
                                               {comport::kSetStopsize, {comport::kStopOne}},
                                               {comport::kPurgeData, {comport::kPurgeBoth}}};
    // Set closes the latch twice with the same values: the server is asked once.
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kPurgeData).size() == 1; }));
    EXPECT_EQ(peer.commands(), set19200);

    peer.clear();
    // 7 data bits, even parity, two stop bits, through the registers.
    CurrentPortIo().out(PortLCR, reg::kLcrDivisorLatch);
    CurrentPortIo().out(PortDLL, 57);
    CurrentPortIo().out(PortLCR, 0x1E);
    DtrOn();
    DtrOff();
    CurrentPortIo().out(PortMCR, reg::kMcrRts);
    CurrentPortIo().out(PortMCR, reg::kMcrDtr);  // RTS off and DTR on in one write
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kSetControl).size() == 5; }));
    EXPECT_EQ(peer.commands(), (std::vector<PeerCommand>{{comport::kSetBaudrate, {0, 0, 0x07, 0xE5}},
                                                         {comport::kSetDatasize, {7}},
                                                         {comport::kSetParity, {comport::kParityEven}},
                                                         {comport::kSetStopsize, {comport::kStopTwo}},
                                                         control(comport::kDtrOn),
                                                         control(comport::kDtrOff),
                                                         control(comport::kRtsOn),
                                                         control(comport::kDtrOn),
                                                         control(comport::kRtsOff)}))
        << "in the order the UART made them";
    EXPECT_TRUE(rig.notes.all().empty()) << rig.notes.all()[0];
}

TEST(RemoteLine, ARateTheServerChangesIsToldOnceWithWhatItRuns) {
    Rfc2217Peer peer;
    peer.runsAtBaud = 9600;
    Rig rig(peer);
    SetBaudRate(19200);
    const std::string told =
        "The port server at " + peer.address() + " runs its port at 9600 baud 8N1, not 19200 baud 8N1 as set";
    ASSERT_TRUE(waitUntil([&] { return !rig.notes.with("runs its port").empty(); }));
    // Asked again at the next Set, as the server did not take it; the same answer is not told again.
    SetBaudRate(19200);
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kSetBaudrate).size() >= 2; }));
    SetBaudRate(38400);
    ASSERT_TRUE(waitUntil([&] { return rig.notes.with("runs its port").size() == 2; }));
    EXPECT_EQ(rig.notes.with("runs its port")[0], told);
    EXPECT_NE(rig.notes.with("runs its port")[1].find("not 38400 baud 8N1"), std::string::npos);
}

// What the server answers decides whether the line carries what was set: another parity or a
// rate of its own is a refusal the sweep and the plans hear; the values asked are none.
TEST(RemoteLine, ASettingTheServerAnswersOtherwiseIsRefused) {
    struct Case {
        const char* what;
        std::uint32_t runsAt;
        bool noParity;
        std::string refusal;
    };
    const Case cases[] = {
        {"taken", 0, false, ""},
        {"no parity", 0, true, " runs its port at 8N1"},
        {"another rate", 9600, false, " runs its port at 9600 baud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rfc2217Peer peer;
        peer.runsAtBaud = c.runsAt;
        if (c.noParity) peer.answerWith(comport::kSetParity, {comport::kParityNone});
        Rig rig(peer);
        SetBaudRate(19200);
        SetFrameShape(FrameShapeFromText("8E1"));
        const LineFormat asked = LineFormatFromRegisters(ProgrammedDivisor(), ProgrammedLineControl());
        EXPECT_EQ(LineRefusal(asked), c.refusal.empty() ? "" : "the port server at " + peer.address() + c.refusal);
    }
}

TEST(RemoteLine, AServerThatNeverAnswersSetControlIsToldOnceAndBytesStillGoBothWays) {
    Rfc2217Peer peer;
    peer.answerControl = false;
    Rig rig(peer);
    SetBaudRate(115200);
    DtrOn();
    for (const std::uint8_t b : {0x01, 0xFF, 0x00}) SendByte(b);
    DtrOff();
    DtrOn();
    DtrOff();
    ASSERT_TRUE(waitUntil([&] { return peer.data() == std::string("\x01\xFF\x00", 3); })) << peer.data().size();
    EXPECT_NE(peer.wire().find(std::string("\x01\xFF\xFF\x00", 4)), std::string::npos) << "0xFF doubled";
    ASSERT_TRUE(waitUntil([&] { return !rig.notes.with("SET-CONTROL").empty(); }));
    peer.send(std::string("\xFF\xFF\x42", 3));
    std::string got;
    ASSERT_TRUE(waitUntil([&] {
        if (const std::uint16_t b = ReadByte(); b != NoByte) got += static_cast<char>(b);
        return got.size() == 2;
    }));
    EXPECT_EQ(got, "\xFF\x42");
    EXPECT_EQ(rig.notes.with("SET-CONTROL").size(), 1u);
    EXPECT_EQ(rig.notes.all().size(), 1u) << rig.notes.all().back();
}

// What DTR's drop at the far port after a frame is timed by is told once the server has taken it,
// in the words the log keeps: our model of the last stop bit, or the server's word that its
// transmitter emptied.
TEST(RemoteLine, ADtrDropAfterAFrameTellsOnceWhatTimedIt) {
    struct Case {
        bool serverReports;
        const char* told;
    };
    const Case cases[] = {
        {false, " after the modelled last stop bit; the server does not confirm when its transmitter empties"},
        {true, " once it reports its transmitter empty (RFC 2217 line state)"},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        Rfc2217Peer peer;
        Rig rig(peer, clock);
        SetBaudRate(115200);
        const std::int64_t charNs = rig.uart.characterTimeNs();
        ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kPurgeData).size() == 1; })) << c.told;
        if (c.serverReports) {
            // The server says it reports its transmitter empty; the byte after it shows it was heard.
            peer.sendCommand(comport::kNotifyLinestate + kServerOffset, {comport::kLineShiftRegisterEmpty});
            peer.send("x");
            ASSERT_TRUE(waitUntil([&] {
                clock.advance(charNs);
                return ReadByte() == 'x';
            }));
        }
        std::uint8_t modem = 0x10;
        for (std::uint8_t byte : {0x55, 0x56}) {
            DtrOn();
            CurrentPortIo().out(PortTHR, byte);
            clock.advance(charNs);
            ASSERT_TRUE(waitUntil([&] { return CurrentPortIo().in(PortLSR) && rig.line->unsentCount() == 0; }));
            if (c.serverReports)
                peer.sendCommand(comport::kNotifyLinestate + kServerOffset, {comport::kLineShiftRegisterEmpty});
            // Past its line time at the far end; then only the server's word is waited for.
            clock.advance(2 * charNs);
            ASSERT_TRUE(waitUntil([&] { return CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty; })) << c.told;
            DtrOff();
            // The server answers the drop before it reads the RTS change after it, and this line
            // state follows its answer: once it is read, the drop's answer has been too.
            CurrentPortIo().out(PortMCR, reg::kMcrRts);
            ASSERT_TRUE(waitUntil([&] { return peer.commands().back() == control(comport::kRtsOn); })) << c.told;
            peer.sendCommand(comport::kNotifyModemstate + kServerOffset, {++modem});
            ASSERT_TRUE(waitUntil([&] { return rig.line->modemState() == modem; })) << c.told;
        }
        const std::vector<std::string> told = rig.notes.with("DTR low");
        ASSERT_EQ(told.size(), 1u) << c.told;
        EXPECT_EQ(told[0].find("DTR low is sent to the port server at " + peer.address() + c.told), 0u) << told[0];
        EXPECT_TRUE(IsLastingLineNote(told[0]));
        EXPECT_EQ(rig.notes.all().size(), 1u) << rig.notes.all().back();
    }
}

TEST(RemoteLine, TheServersLineErrorsSetTheLsrBitsOfTheByteThatFollows) {
    Rfc2217Peer peer;
    Rig rig(peer);
    SetBaudRate(115200);
    ASSERT_TRUE(waitUntil([&] { return rig.line->linkUp(); }));
    peer.sendCommand(comport::kNotifyLinestate + kServerOffset, {comport::kLineParity | comport::kLineBreak});
    peer.send("A");
    std::uint8_t lsr = 0;
    ASSERT_TRUE(waitUntil([&] { return (lsr = CurrentPortIo().in(PortLSR)) & reg::kLsrDataReady; }));
    EXPECT_EQ(lsr & (reg::kLsrParityError | reg::kLsrBreak | reg::kLsrFramingError | reg::kLsrOverrun),
              reg::kLsrParityError | reg::kLsrBreak);
    EXPECT_EQ(ReadByte(), 'A');
    EXPECT_EQ(CurrentPortIo().in(PortLSR) & (reg::kLsrParityError | reg::kLsrBreak), 0) << "until LSR is read";
}

TEST(RemoteLine, TemtWaitsForTheLineTimeAndForTheServersShiftRegisterEmpty) {
    ManualClock clock;
    Rfc2217Peer peer;
    Rig rig(peer, clock);
    SetBaudRate(115200);
    const std::int64_t charNs = rig.uart.characterTimeNs();
    // The server says it reports its transmitter empty; the byte after it shows it was heard.
    peer.sendCommand(comport::kNotifyLinestate + kServerOffset, {comport::kLineShiftRegisterEmpty});
    peer.send("x");
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(charNs);
        return ReadByte() == 'x';
    }));
    ASSERT_TRUE(waitUntil([&] { return rig.line->linkUp() && commandsWith(peer, comport::kPurgeData).size() == 1; }));
    // The manual clock stands still: looking at LSR is what brings the UART up to it. The server
    // can have the bytes before the line thread has counted them: the clock moves only after that,
    // or their line time would run from the later time the thread looked at it.
    const auto sentAll = [&](const char* bytes) {
        return waitUntil(
            [&] { return CurrentPortIo().in(PortLSR) && peer.data() == bytes && rig.line->unsentCount() == 0; });
    };
    CurrentPortIo().out(PortTHR, 0x55);
    clock.advance(charNs);  // its stop bit ends in the UART
    ASSERT_TRUE(sentAll("\x55"));
    EXPECT_FALSE(CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty) << "its line time at the far end";
    clock.advance(10 * charNs);
    EXPECT_FALSE(CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty) << "the server has not said so";
    peer.sendCommand(comport::kNotifyLinestate + kServerOffset, {comport::kLineShiftRegisterEmpty});
    EXPECT_TRUE(waitUntil([&] { return CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty; }));

    // A server that reports it, but not this time, is waited for within a bound.
    CurrentPortIo().out(PortTHR, 0x56);
    clock.advance(charNs);
    ASSERT_TRUE(sentAll("\x55\x56"));
    clock.advance(10 * charNs);
    EXPECT_FALSE(CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty);
    clock.advance(1'000'000'000);
    EXPECT_TRUE(CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty);
}

TEST(RemoteLine, AConnectionThatBreaksIsMadeAgainAndTheLineIsSentAsItIs) {
    Rfc2217Peer peer;
    Rig rig(peer);
    ASSERT_TRUE(waitUntil([&] { return rig.line->linkUp(); }));
    SetBaudRate(19200);
    DtrOn();
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kSetControl).size() == 3; }));
    peer.clear();
    peer.hangUp();
    ASSERT_TRUE(waitUntil(
        [&] { return peer.connections() == 2 && commandsWith(peer, comport::kSetModemstateMask).size() == 1; }));
    const auto c = peer.commands();
    EXPECT_EQ(std::vector<PeerCommand>(c.begin(), c.begin() + 6),
              (std::vector<PeerCommand>{{comport::kSetBaudrate, {0, 0, 0x4B, 0x00}},
                                        {comport::kSetDatasize, {8}},
                                        {comport::kSetParity, {comport::kParityNone}},
                                        {comport::kSetStopsize, {comport::kStopOne}},
                                        control(comport::kDtrOn),
                                        control(comport::kRtsOff)}));
    ASSERT_TRUE(waitUntil([&] { return !rig.notes.with("is back").empty(); }));
    EXPECT_EQ(rig.notes.with("closed the connection").size(), 1u);
    SendByte(0x42);
    EXPECT_TRUE(waitUntil([&] { return peer.data() == "\x42"; }));
}

TEST(RemoteLine, AServerThatTakesNothingNeverHoldsTheUartUp) {
    Rfc2217Peer peer;
    peer.readNothing = true;
    Rig rig(peer);
    ASSERT_TRUE(waitUntil([&] { return rig.line->linkUp(); }));
    // More than the socket buffers can hold (the client's grows to 4 MB at most), handed over as
    // the UART's lock holder would: each call returns, and what finds no room is dropped.
    for (int i = 0; i < 6'000'000; ++i) rig.line->transmit(static_cast<std::uint8_t>(i), 0, 0);
    EXPECT_GT(rig.line->droppedCount(), 0u);
}

// --- a hostile server ---

std::string negotiations(std::initializer_list<std::pair<int, int>> list) {
    std::string s;
    for (const auto& [verb, option] : list)
        telnet::AppendNegotiation(s, static_cast<std::uint8_t>(verb), static_cast<std::uint8_t>(option));
    return s;
}

std::size_t countOf(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& seen, int verb, int option) {
    return static_cast<std::size_t>(
        std::count(seen.begin(), seen.end(), std::pair<std::uint8_t, std::uint8_t>(verb, option)));
}

// An endless storm of negotiations, against a server that reads what it is answered and one that
// does not: what the line queues stays within its bound, and an option it does not take is refused
// once. A loop it must answer fills the queue of a server that does not read: that one is dropped.
TEST(RemoteLine, AStormOfNegotiationsNeverGrowsTheControlQueuePastItsBound) {
    using telnet::kDo, telnet::kDont, telnet::kWill, telnet::kComPortOption, telnet::kBinary;
    struct Case {
        const char* what;
        std::string storm;
        bool reads;
        std::size_t mostHigh;  // the control queue's high-water mark
        bool dropped;
        int refusal;  // the answer the server reads once, or 0
    };
    constexpr std::size_t kBound = RemoteLine::kControlQueueBound;
    const std::string doDont =
        negotiations({{kDo, kComPortOption}, {kDont, kComPortOption}, {kDo, kBinary}, {kDont, kBinary}});
    const Case cases[] = {
        {"DO storm, reading", negotiations({{kDo, 99}}), true, 256, false, telnet::kWont},
        {"DO storm, not reading", negotiations({{kDo, 99}}), false, 256, false, 0},
        {"WILL storm, reading", negotiations({{kWill, 99}}), true, 256, false, telnet::kDont},
        {"WILL storm, not reading", negotiations({{kWill, 99}}), false, 256, false, 0},
        {"DO/DONT 44 and BINARY, reading", doDont, true, kBound, false, 0},
        {"DO/DONT 44 and BINARY, not reading", doDont, false, kBound, true, 0},
    };
    for (const Case& c : cases) {
        Rfc2217Peer peer(!c.reads);
        peer.readNothing = !c.reads;
        peer.storm(c.storm);
        Rig rig(peer);
        SetBaudRate(19200);
        // Far more than any queue holds, taken by the line.
        ASSERT_TRUE(waitUntil([&] { return rig.line->bytesReceived() > 256 * 1024; }, std::chrono::seconds(20)))
            << c.what << ": " << rig.line->bytesReceived();
        if (c.dropped) {
            ASSERT_TRUE(waitUntil([&] { return peer.connections() >= 2; })) << c.what;
            ASSERT_EQ(rig.notes.with("reads nothing of what it is sent").size(), 1u) << c.what;
            EXPECT_EQ(rig.notes.with("reads nothing")[0].find("The port server at " + peer.address()), 0u) << c.what;
            EXPECT_NE(rig.notes.with("reads nothing")[0].find("; reconnecting"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(peer.connections(), 1) << c.what;
        }
        EXPECT_LE(rig.line->controlQueueHighWater(), c.mostHigh) << c.what;
        EXPECT_LE(rig.line->controlQueued(), kBound) << c.what;
        if (c.refusal) {
            EXPECT_EQ(countOf(peer.negotiations(), c.refusal, 99), 1u) << c.what << ": one in the storm";
        }
        if (c.reads && !c.dropped) {
            // The settings go again only where the server agreed again, never stacked.
            const auto seen = peer.negotiations();
            EXPECT_LE(commandsWith(peer, comport::kSetModemstateMask).size(), countOf(seen, kWill, kComPortOption))
                << c.what;
        }
    }
}

TEST(RemoteLine, SettingsNoPortHasAreRefusedOnceAndTheLineKeepsWhatWasAsked) {
    struct Case {
        std::uint8_t code;
        std::vector<std::uint8_t> answer;
        const char* told;
    };
    const Case cases[] = {
        {comport::kSetBaudrate, {0, 0, 0, 0}, "SET-BAUDRATE with 0 baud, outside 50 to 4,000,000"},
        {comport::kSetBaudrate, {0, 0, 0, 1}, "SET-BAUDRATE with 1 baud, outside 50 to 4,000,000"},
        {comport::kSetBaudrate, {0xFF, 0xFF, 0xFF, 0xFF}, "SET-BAUDRATE with 4294967295 baud, outside 50 to 4,000,000"},
        {comport::kSetDatasize, {255}, "SET-DATASIZE with 255 data bits, outside 5 to 8"},
        {comport::kSetDatasize, {0}, "SET-DATASIZE with 0 data bits, outside 5 to 8"},
        {comport::kSetParity, {9}, "SET-PARITY with code 9, which is no parity in RFC 2217 (1 to 5)"},
        {comport::kSetStopsize, {0}, "SET-STOPSIZE with code 0, which is no stop size in RFC 2217 (1 to 3)"},
    };
    for (const Case& c : cases) {
        Rfc2217Peer peer;
        peer.answerWith(c.code, c.answer);
        Rig rig(peer);
        // Set closes the latch twice; a refusal read between the two is asked again at the second,
        // so a Set asks once or twice, as the threads run. Each time every answer is read before
        // going on: a Set made while its settings' answers are still to come is not asked again.
        const auto allAnswered = [&] { rig.line->formatRefusal(LineFormat{}, 10'000'000'000); };
        SetBaudRate(19200);
        allAnswered();
        const std::size_t asked = commandsWith(peer, comport::kSetStopsize).size();
        ASSERT_GE(asked, 1u) << c.told;
        // Asked again at the next Set: refused again, and not told again.
        SetBaudRate(19200);
        allAnswered();
        ASSERT_GT(commandsWith(peer, comport::kSetStopsize).size(), asked) << c.told;
        // After the answers: once this is seen, they have all been read.
        peer.sendCommand(comport::kNotifyModemstate + kServerOffset, {0x5A});
        ASSERT_TRUE(waitUntil([&] { return rig.line->modemState() == 0x5A; })) << c.told;
        EXPECT_EQ(rig.notes.all(),
                  (std::vector<std::string>{"The port server at " + peer.address() + " answered " + c.told +
                                            ": refused; the line keeps 19200 baud 8N1 as set"}));
        // The line's timing is what was asked: a send waits for 19200 baud, not for what came back.
        const std::uint8_t bytes[] = {0x01, 0x02, 0x03};
        EXPECT_NO_THROW(SendBlock(bytes, 3)) << c.told;
        EXPECT_TRUE(waitUntil([&] { return peer.data() == "\x01\x02\x03"; })) << c.told;
    }
}

// A suspended flow holds what the UART sends, and TEMT waits for it within a bound well inside
// the UART's own: the user is told of the server's suspension, never of a missing UART.
TEST(RemoteLine, ASuspensionWithoutResumeHoldsTemtWithinABoundAndIsTold) {
    ManualClock clock;
    Rfc2217Peer peer;
    Rig rig(peer, clock);
    SetBaudRate(115200);
    const std::int64_t charNs = rig.uart.characterTimeNs();
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kPurgeData).size() == 1; }));
    peer.sendCommand(comport::kFlowcontrolSuspend + kServerOffset, {});
    ASSERT_TRUE(waitUntil([&] { return !rig.notes.with("suspended the flow").empty(); }));
    CurrentPortIo().out(PortTHR, 0x55);
    clock.advance(charNs);
    ASSERT_TRUE(waitUntil([&] { return CurrentPortIo().in(PortLSR) && rig.line->unsentCount() == 1; }));
    clock.advance(499'000'000);
    EXPECT_FALSE(CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty) << "the server may resume soon";
    clock.advance(1'000'000);
    EXPECT_TRUE(CurrentPortIo().in(PortLSR)&reg::kLsrTransmitterEmpty) << "half a second, not the UART's second";
    ASSERT_TRUE(waitUntil([&] { return !rig.notes.with("has not resumed").empty(); }));
    EXPECT_EQ(rig.notes.all(), (std::vector<std::string>{
                                   "The port server at " + peer.address() +
                                       " suspended the flow (RFC 2217 FLOWCONTROL-SUSPEND): what the UART sends waits "
                                       "here until it resumes",
                                   "The port server at " + peer.address() +
                                       " has not resumed the flow it suspended (FLOWCONTROL-SUSPEND): TEMT no longer "
                                       "waits for the byte the UART sent, which goes when it resumes"}));
    EXPECT_EQ(peer.data(), "");
    peer.sendCommand(comport::kFlowcontrolResume + kServerOffset, {});
    EXPECT_TRUE(waitUntil([&] { return peer.data() == "\x55"; }));
}

TEST(RemoteLine, ASendDuringASuspensionEndsWithoutBlamingTheUart) {
    Rfc2217Peer peer;
    Rig rig(peer);
    SetBaudRate(9600);
    ASSERT_TRUE(waitUntil([&] { return commandsWith(peer, comport::kPurgeData).size() == 1; }));
    peer.sendCommand(comport::kFlowcontrolSuspend + kServerOffset, {});
    ASSERT_TRUE(waitUntil([&] { return !rig.notes.with("suspended the flow").empty(); }));
    const std::uint8_t bytes[] = {0x11, 0x03, 0x00, 0x00, 0x00, 0x01, 0x87, 0x5A};
    EXPECT_NO_THROW(SendBlock(bytes, sizeof bytes));
    EXPECT_TRUE(waitUntil([&] { return !rig.notes.with("has not resumed").empty(); }));
}

// A server that accepts and closes at once is tried ever more slowly, and told of once.
TEST(RemoteLine, AServerThatClosesAtOnceIsReconnectedWithAGrowingBackOffAndOneNote) {
    Rfc2217Peer peer;
    peer.closeAtOnce = true;
    const auto start = std::chrono::steady_clock::now();
    auto* line = new RemoteLine(SteadyClock::instance(), RemoteLine::Protocol::Rfc2217, peer.address());
    EmulatedUart uart(SteadyClock::instance(), std::unique_ptr<LineEnd>(line));
    Notes notes;
    notes.attach(*line);
    ASSERT_TRUE(waitUntil([&] { return peer.connections() >= 5; }));
    // 100, 200, 400 and 800 ms before the second to the fifth.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // Closed or reset, as the server's close finds our first bytes read or not.
    EXPECT_EQ(notes.with("; reconnecting").size(), 1u);
    EXPECT_EQ(notes.with("is back").size(), 1u);
    EXPECT_EQ(notes.all().size(), 2u) << notes.all().back();
}

// The back-off and the minute whose reconnects are counted follow the real-time clock the line is
// given, not the line's own, which stands still here: a minute passes when that clock says so.
TEST(RemoteLine, ItsWaitsOnTheNetworkFollowTheRealTimeClockItIsGiven) {
    Rfc2217Peer peer;
    peer.closeAtOnce = true;
    ManualClock lineClock;
    ManualClock realClock;
    auto* line = new RemoteLine(lineClock, RemoteLine::Protocol::Rfc2217, peer.address(), &realClock);
    EmulatedUart uart(lineClock, std::unique_ptr<LineEnd>(line));
    Notes notes;
    notes.attach(*line);
    // A hundred times faster than the steady clock: a minute in 0.6 s.
    const auto start = std::chrono::steady_clock::now();
    const auto keepPace = [&] {
        const std::int64_t due =
            100 *
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        if (due > realClock.peekNs()) realClock.advance(due - realClock.peekNs());
    };
    ASSERT_TRUE(waitUntil([&] {
        keepPace();
        return !notes.with("in the last minute").empty();
    })) << "a minute of the steady clock is past this wait's deadline";
    EXPECT_GE(peer.connections(), 3);
    EXPECT_GE(realClock.peekNs(), Reconnects::kWindowNs);
    const std::vector<std::string> told = notes.all();
    ASSERT_EQ(told.size(), 3u) << told.back();
    EXPECT_NE(told[0].find("; reconnecting"), std::string::npos) << told[0];
    EXPECT_NE(told[1].find(" is back"), std::string::npos) << told[1];
    EXPECT_NE(told[2].find(peer.address() + " "), std::string::npos) << told[2];
    EXPECT_TRUE(told[2].ends_with(" times in the last minute")) << told[2];
    EXPECT_EQ(lineClock.peekNs(), 0);
}

TEST(RemoteLine, NothingListeningIsReportedWithTheAddressAndWhatWouldHelp) {
    const std::string address = "127.0.0.1:" + std::to_string(FreeLocalPort());
    try {
        RemoteLine line(SteadyClock::instance(), RemoteLine::Protocol::Rfc2217, address);
        FAIL() << "connected to nothing";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "The port server at " + address +
                                             " refused the connection: nothing listens on port " + address.substr(10) +
                                             " there (is ser2net running, with an accepter "
                                             "on that port?)");
    }
    EXPECT_THROW(RemoteLine(SteadyClock::instance(), RemoteLine::Protocol::RawTcp, "127.0.0.1"), Exception);
}

// A raw TCP port server whose kernel stamps each piece's arrival: its wire is modelled, each byte
// starting when it has come and the byte before it has left.
class StampingServer {
public:
    StampingServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StampingServer() {
        stop_ = true;
        thread_.join();
        if (client_ >= 0) close(client_);
        close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::int64_t> stamps() {
        std::lock_guard g(m_);
        return stamps_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{client_ < 0 ? listener_ : client_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (client_ < 0) {
                client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int one = 1;
                setsockopt(client_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
                continue;
            }
            char buf[512];
            alignas(cmsghdr) char control[256];
            iovec io{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(client_, &msg, MSG_DONTWAIT);
            if (n <= 0) continue;
            timespec at{};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
            std::lock_guard g(m_);
            stamps_.insert(stamps_.end(), static_cast<std::size_t>(n), at.tv_sec * kNsPerSecond + at.tv_nsec);
        }
    }
    int listener_ = -1, client_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::int64_t> stamps_;
};

TEST(RemoteLine, EachRequestReachesTheServersWireWhole) {
    struct Case {
        UartKind kind;
        std::uint32_t baud;
        int requests;
    };
    for (const Case& c : {Case{UartKind::U16550A, 115200, 1000}, Case{UartKind::U16750, 115200, 1000},
                          Case{UartKind::U16450, 115200, 1000}, Case{UartKind::U16550A, 9600, 200},
                          Case{UartKind::U16750, 9600, 200}, Case{UartKind::U16450, 9600, 200}}) {
        SCOPED_TRACE(std::string(UartKindName(c.kind)) + " at " + std::to_string(c.baud));
        StampingServer server;
        auto* remote = new RemoteLine(SteadyClock::instance(), RemoteLine::Protocol::RawTcp, server.address());
        auto* line = new TimedLine<RemoteLine>(remote);
        EmulatedUart uart(SteadyClock::instance(), std::unique_ptr<LineEnd>(line), c.kind);
        const UartBinding binding{&uart};
        SetPortBase(kBase);
        ASSERT_TRUE(waitUntil([&] { return remote->linkUp(); }));
        SetBaudRate(c.baud);
        const std::int64_t charNs = uart.characterTimeNs();
        const std::uint8_t request[] = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
        constexpr std::size_t kLength = sizeof request;
        // Each ends with TEMT, which waits for the far wire too: the next is a frame of its own.
        for (int i = 0; i < c.requests; ++i) SendBlock(request, kLength);
        const std::size_t total = kLength * static_cast<std::size_t>(c.requests);
        ASSERT_TRUE(waitUntil([&] { return server.stamps().size() == total; }));
        const std::vector<std::int64_t> stamps = server.stamps();
        const auto sent = line->sent();
        ASSERT_EQ(sent.size(), total);
        int split = 0, splitByThePart = 0;
        std::int64_t wireEnd = 0, worst = 0;
        for (std::size_t i = 0; i < total; ++i) {
            const std::int64_t start = std::max(stamps[i], wireEnd);
            if (i % kLength != 0 && start - wireEnd > 3 * charNs / 2) {
                ++split;
                worst = std::max(worst, start - wireEnd);
                if (line->partPausedBefore(i, charNs)) ++splitByThePart;
            }
            wireEnd = start + charNs;
        }
        // Where the sender itself paused (a 16450's polled transmit, any sender preempted), the
        // gap is the part's, and its log shows it there.
        EXPECT_EQ(split, splitByThePart) << "worst gap " << worst << " ns";
    }
}

}  // namespace
}  // namespace tarvix::testing
