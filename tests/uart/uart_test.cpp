#include "uart/uart.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "tests/support/recording_port_io.h"
#include "uart/line_format.h"
#include "uart/registers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace tarvix {
namespace {

using testing::PortAccess;
using testing::RecordingPortIo;

class UartTest : public ::testing::Test {
protected:
    RecordingPortIo io;
    ManualClock clock{1000};  // one microsecond per clock reading
    UartBinding binding{&io, &clock};
};

TEST_F(UartTest, SetPortAndBaudProgramsAddressesThenTheLineThenTheFifos) {
    SetPortAndBaud("3f8", "9600");
    EXPECT_EQ(PortBase, 0x3F8);
    EXPECT_EQ(PortTHR, 0x3F8);
    EXPECT_EQ(PortRBR, 0x3F8);
    EXPECT_EQ(PortDLL, 0x3F8);
    EXPECT_EQ(PortDLM, 0x3F9);
    EXPECT_EQ(PortFCR, 0x3FA);
    EXPECT_EQ(PortIIR, 0x3FA);
    EXPECT_EQ(PortLCR, 0x3FB);
    EXPECT_EQ(PortMCR, 0x3FC);
    EXPECT_EQ(PortLSR, 0x3FD);
    // The four line writes as ever; then the FIFOs on and cleared, with the latch open for a
    // 16750's 64-byte mode; then IIR tells what the part has. Nothing waits for the hardware.
    const std::vector<PortAccess> expected = {{true, 0x3FB, 0x80}, {true, 0x3F8, 0x0C}, {true, 0x3F9, 0x00},
                                              {true, 0x3FB, 0x03}, {true, 0x3FB, 0x83}, {true, 0x3FA, 0x27},
                                              {true, 0x3FB, 0x03}, {false, 0x3FA, 0x00}};
    EXPECT_EQ(io.log, expected);
    EXPECT_EQ(io.bases.back(), 0x3F8);
}

TEST_F(UartTest, LineSetUpLearnsTheFifoDepthFromIir) {
    const std::pair<std::uint8_t, std::size_t> table[] = {
        {0x01, 1},   // 8250/16450: FCR landed on nothing
        {0x81, 1},   // a 16550 without A: its FIFOs do not work
        {0xC1, 16},  // 16550A, or a 16750 that kept 16 bytes
        {0xE1, 64},  // 16750 in 64-byte mode
        {0xC2, 16},  // an interrupt pending does not hide the FIFO bits
        {0xFF, 1},   // an empty bus: no part at all
    };
    SetPortBase(0x3F8);
    for (const auto& [iir, depth] : table) {
        io.values[0x3FA] = iir;
        SetBaudRate(115200);
        EXPECT_EQ(FifoDepth(), depth) << "IIR " << int(iir);
    }
}

TEST_F(UartTest, DivisorForEveryBaudOfTheList) {
    const std::pair<std::uint32_t, std::uint16_t> table[] = {
        {50, 2304}, {75, 1536}, {110, 1047}, {150, 768}, {300, 384}, {600, 192}, {1200, 96}, {1800, 64}, {2000, 57},
        {2400, 48}, {3600, 32}, {4800, 24},  {7200, 16}, {9600, 12}, {19200, 6}, {38400, 3}, {57600, 2}, {115200, 1}};
    SetPortBase(0x2F8);
    for (const auto& [baud, divisor] : table) {
        io.log.clear();
        SetBaudRate(baud);
        ASSERT_EQ(io.log.size(), 8u);
        EXPECT_EQ(io.log[1], (PortAccess{true, 0x2F8, static_cast<std::uint8_t>(divisor & 0xFF)})) << baud;
        EXPECT_EQ(io.log[2], (PortAccess{true, 0x2F9, static_cast<std::uint8_t>(divisor >> 8)})) << baud;
        EXPECT_EQ(ProgrammedDivisor(), divisor);
    }
}

TEST_F(UartTest, HighBitsOfTheAddressAreDropped) {
    SetPortAndBaud("10000", "9600");
    EXPECT_EQ(PortBase, 0);
    EXPECT_EQ(PortLSR, 5);
    SetPortAndBaud("2E8", "9600");
    EXPECT_EQ(PortBase, 0x2E8);
}

TEST_F(UartTest, BadAddressTextChangesNothing) {
    SetPortAndBaud("3f8", "9600");
    io.log.clear();
    for (const char* bad : {"xyz", "0x3f8", " 3f8", "3f8 ", "$3f8", "", "123456789"}) {
        try {
            SetPortAndBaud(bad, "9600");
            ADD_FAILURE() << bad;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'$" + std::string(bad) + "' is not a valid integer value");
        }
        EXPECT_EQ(PortBase, 0x3F8);
        EXPECT_EQ(PortMCR, 0x3FC);
    }
    EXPECT_TRUE(io.log.empty());
}

TEST_F(UartTest, BadBaudTextLeavesTheNewAddressesInForceAndTheUartUntouched) {
    SetPortAndBaud("3f8", "9600");
    io.log.clear();
    EXPECT_THROW(SetPortAndBaud("2f8", ""), EConvertError);
    EXPECT_EQ(PortBase, 0x2F8);
    EXPECT_EQ(PortLSR, 0x2FD);
    EXPECT_TRUE(io.log.empty());
}

TEST_F(UartTest, ZeroBaudIsRefusedBeforeTheLatchOpens) {
    SetPortBase(0x3F8);
    EXPECT_THROW(SetBaudRate(0), Exception);
    EXPECT_TRUE(io.log.empty());
}

TEST_F(UartTest, DtrWritesTheWholeModemControlRegister) {
    SetPortBase(0x3F8);
    DtrOn();
    DtrOff();
    const std::vector<PortAccess> expected = {{true, 0x3FC, 0x01}, {true, 0x3FC, 0x00}};
    EXPECT_EQ(io.log, expected);
}

TEST_F(UartTest, ReadByteResults) {
    SetPortBase(0x3F8);
    io.values[0x3FD] = 0x60;
    EXPECT_EQ(ReadByte(), NoByte);
    io.values[0x3FD] = 0x61;
    io.values[0x3F8] = 0x00;
    EXPECT_EQ(ReadByte(), 0x0000);
    io.values[0x3F8] = 0xFF;
    EXPECT_EQ(ReadByte(), 0x00FF);
}

TEST_F(UartTest, SendByteWaitsForTheHoldingRegisterThenForTheWholeTransmitter) {
    SetPortBase(0x3F8);
    int lsrReads = 0;
    io.reader = [&](std::uint16_t port) -> std::uint8_t {
        if (port != 0x3FD) return 0;
        ++lsrReads;
        if (lsrReads < 3) return 0x00;  // busy
        if (lsrReads < 5) return reg::kLsrThrEmpty;
        return reg::kLsrThrEmpty | reg::kLsrTransmitterEmpty;
    };
    SendByte(0x41);
    // Reads 1-3 find THRE, then the write, then reads until TEMT.
    std::vector<PortAccess> expected = {{false, 0x3FD, 0x00}, {false, 0x3FD, 0x00}, {false, 0x3FD, 0x20},
                                        {true, 0x3F8, 0x41},  {false, 0x3FD, 0x20}, {false, 0x3FD, 0x60}};
    EXPECT_EQ(io.log, expected);
}

TEST_F(UartTest, StuckTransmitterFailsWithinItsBoundAndDtrEndsLow) {
    SetPortAndBaud("3f8", "9600");
    io.log.clear();
    // The holding register takes every byte, but the transmitter never empties.
    io.reader = [](std::uint16_t port) -> std::uint8_t { return port == 0x3FD ? reg::kLsrThrEmpty : 0; };
    const std::uint8_t frame[] = {1, 2, 3};
    const std::int64_t start = clock.peekNs();
    try {
        SendBlock(frame, 3);
        FAIL() << "a transmitter that never empties must not pass";
    } catch (const ETransmitterTimeout& e) {
        EXPECT_NE(std::string(e.what()).find("0x3F8"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("did not empty"), std::string::npos) << e.what();
    }
    const std::int64_t waited = clock.peekNs() - start;
    EXPECT_GE(waited, TransmitWaitBoundNs(3));
    EXPECT_LT(waited, TransmitWaitBoundNs(3) + 1'000'000);
    EXPECT_EQ(io.lastWritten[0x3FC], 0x00);
    int thrWrites = 0;
    for (const auto& a : io.writes()) thrWrites += a.port == 0x3F8;
    EXPECT_EQ(thrWrites, 3);
}

TEST_F(UartTest, SendBlockFillsTheFifoAtEachThreAndWaitsForTemtOnce) {
    // 16 bytes of room at each THRE; 40 bytes go as 16, 16 and 8, and TEMT is
    // awaited once, after the last, before DTR drops.
    io.values[0x3FA] = 0xC1;
    SetPortAndBaud("3f8", "115200");
    ASSERT_EQ(FifoDepth(), 16u);
    io.log.clear();
    io.values[0x3FD] = reg::kLsrThrEmpty | reg::kLsrTransmitterEmpty;
    std::vector<std::uint8_t> frame(40);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    SendBlock(frame.data(), static_cast<std::int32_t>(frame.size()));

    std::vector<PortAccess> expected = {{true, 0x3FC, 0x01}};
    std::size_t next = 0;
    for (const std::size_t batch : {16, 16, 8}) {
        expected.push_back({false, 0x3FD, 0x60});
        for (std::size_t n = 0; n < batch; ++n) expected.push_back({true, 0x3F8, frame[next++]});
    }
    expected.push_back({false, 0x3FD, 0x60});
    expected.push_back({true, 0x3FC, 0x00});
    EXPECT_EQ(io.log, expected);
}

// A device's transmitter that empties long after the frame's own time (a driver's queue, a USB
// adapter): two characters past that time the wait sleeps between looks instead of spinning, so it leaves
// the processor to the other ports' lines; the frame still goes whole and DTR drops after TEMT.
TEST_F(UartTest, ALateTransmitterEmptyIsAwaitedAsleep) {
    io.values[0x3FA] = 0xC1;
    SetPortAndBaud("3f8", "115200");
    constexpr std::int64_t kLateNs = 20'000'000;
    const std::int64_t temtAt = clock.peekNs() + kLateNs;
    int polls = 0;
    io.reader = [&](std::uint16_t port) -> std::uint8_t {
        if (port != 0x3FD) return 0;
        ++polls;
        return reg::kLsrThrEmpty | (clock.peekNs() >= temtAt ? reg::kLsrTransmitterEmpty : 0);
    };
    const std::uint8_t frame[8] = {1, 3, 0, 0, 0, 10, 0xC5, 0xCD};
    SendBlock(frame, 8);
    EXPECT_GE(clock.peekNs(), temtAt);
    EXPECT_EQ(io.lastWritten[0x3FC], 0x00);
    // The clock moves a microsecond a look: a spin through the whole wait would look 20,000 times.
    const std::int64_t spun = (8 + 3) * ProgrammedCharacterNs() / 1000;
    EXPECT_LT(polls, spun + kLateNs / 50'000 + 50);
}

TEST_F(UartTest, TheCommControlsSlowerRateWidensTheWaitBound) {
    SetPortBase(0x3F8);
    SetBaudRate(115200);
    // The comm control opens the port at its own 9600: a text of 500 characters takes 0.52 s there.
    const std::int64_t at9600 = TransmitWaitBoundNs(500, 9600);
    EXPECT_GT(at9600, TransmitWaitBoundNs(500));
    EXPECT_GE(at9600, 1'000'000'000 + 4 * 500LL * 12 * 12 * 1'000'000'000 / 115200);
    // A faster rate than the programmed one never narrows it.
    SetBaudRate(1200);
    EXPECT_EQ(TransmitWaitBoundNs(500, 9600), TransmitWaitBoundNs(500));
}

TEST_F(UartTest, WaitBoundIsFarAboveTheSlowestCharacterAndGrowsWithQueuedText) {
    SetPortBase(0x3F8);
    SetBaudRate(1);  // divisor 115200 keeps its low 16 bits: the slowest the tool can program
    const std::int64_t slowestChar = 12LL * 65535 * 1'000'000'000 / 115200;
    EXPECT_GE(TransmitWaitBoundNs(1), 3 * slowestChar);
    SetBaudRate(9600);
    EXPECT_GT(TransmitWaitBoundNs(500), TransmitWaitBoundNs(2) + 500LL * 1'041'667);
}

TEST_F(UartTest, SendBlockOfNothingStillPulsesDtr) {
    SetPortBase(0x3F8);
    SendBlock(nullptr, 0);
    const std::vector<PortAccess> expected = {{true, 0x3FC, 0x01}, {true, 0x3FC, 0x00}};
    EXPECT_EQ(io.log, expected);
}

// Ports run at once each on threads of their own: what one programs and sends is its own UART's,
// and the threads that bind none still reach the process's.
TEST_F(UartTest, EachThreadBoundToItsOwnUartProgramsAndSendsOnItsOwn) {
    SetPortAndBaud("3f8", "9600");
    struct Port {
        RecordingPortIo io;
        UartState state;
        std::uint16_t base;
        const char* baud;
        std::uint8_t byte;
    };
    Port ports[] = {{{}, {}, 0x2F8, "115200", 0x11}, {{}, {}, 0x2E8, "19200", 0x22}};
    std::vector<std::thread> threads;
    for (Port& p : ports) {
        // Every status bit set: a transmitter that empties at once.
        p.io.values[static_cast<std::uint16_t>(p.base + reg::kLsr)] = 0x60;
        threads.emplace_back([&p] {
            const ThreadUartBinding bound(&p.state);
            SetPortIo(&p.io);
            char base[8];
            std::snprintf(base, sizeof base, "%x", p.base);
            for (int i = 0; i < 200; ++i) {
                SetPortAndBaud(base, p.baud);
                SendByte(p.byte);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const Port& p : ports) {
        EXPECT_EQ(p.state.base.load(), p.base);
        EXPECT_EQ(p.state.divisor.load(), DivisorOfRate(static_cast<std::uint32_t>(std::stoi(p.baud))));
        for (const PortAccess& a : p.io.log) {
            ASSERT_GE(a.port, p.base);
            ASSERT_LT(a.port, p.base + 8);
        }
        EXPECT_EQ(p.io.lastWritten.at(p.base), p.byte);
    }
    EXPECT_EQ(&CurrentPortIo(), &io) << "this thread binds none";
    EXPECT_EQ(PortBase, 0x3F8);
    EXPECT_EQ(ProgrammedDivisor(), 12u);
}

TEST_F(UartTest, ABindingPutsBackWhatWasThereAlsoWhenItsScopeFails) {
    io.values[0x3FA] = 0xC1;
    SetPortAndBaud("3f8", "9600");
    SetFrameShape(FrameShapeFromText("8E1"));
    RecordingPortIo other;
    try {
        const UartBinding inner(&other);
        EXPECT_EQ(PortBase, 0) << "a binding starts from nothing programmed";
        EXPECT_EQ(ProgrammedDivisor(), 0u);
        EXPECT_EQ(ProgrammedLineControl(), reg::kLcr8N1);
        SetPortAndBaud("2e8", "115200");
        SetFrameShape(FrameShapeFromText("8O2"));
        throw std::runtime_error("a test failing halfway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(&CurrentPortIo(), &io);
    EXPECT_EQ(PortBase, 0x3F8);
    EXPECT_EQ(PortLSR, 0x3FD);
    EXPECT_EQ(ProgrammedDivisor(), 12u);
    EXPECT_EQ(ProgrammedLineControl(), 0x1B);
    EXPECT_EQ(FifoDepth(), 16u);
    EXPECT_TRUE(other.bases.size() == 1 && other.bases[0] == 0x2E8) << "nothing told to the backend at unbinding";
}

// A shape set after the rate: one LCR write with the latch closed, the character time and the
// decoded format follow it, and the next Set goes back to 8N1.
TEST_F(UartTest, AFrameShapeIsOneLineControlWriteThatTheCharacterTimeFollows) {
    struct Row {
        const char* text;
        std::uint8_t lcr;
        std::int64_t ns;  // one character at 9600
    };
    const Row table[] = {
        {"8N1", 0x03, 1'041'667}, {"8E1", 0x1B, 1'145'834}, {"8O1", 0x0B, 1'145'834},
        {"8N2", 0x07, 1'145'834}, {"7E1", 0x1A, 1'041'667}, {"8M1", 0x2B, 1'145'834},
        {"8S1", 0x3B, 1'145'834}, {"5N1.5", 0x04, 781'250}, {"8e2", 0x1F, 1'250'000},
    };
    SetPortAndBaud("3f8", "9600");
    for (const Row& row : table) {
        SCOPED_TRACE(row.text);
        io.log.clear();
        SetFrameShape(FrameShapeFromText(row.text));
        EXPECT_EQ(io.log, (std::vector<PortAccess>{{true, 0x3FB, row.lcr}}));
        EXPECT_EQ(ProgrammedLineControl(), row.lcr);
        EXPECT_EQ(ProgrammedCharacterNs(), row.ns);
        EXPECT_EQ(LineControlOf(ProgrammedLineFormat()), row.lcr);
        EXPECT_EQ(ProgrammedLineFormat().baud, 9600u);
    }
    SetBaudRate(19200);
    EXPECT_EQ(ProgrammedLineControl(), reg::kLcr8N1);
    EXPECT_EQ(FrameShapeText(ProgrammedLineFormat()), "8N1");
}

TEST_F(UartTest, AShapeNoPartHasIsRefusedBeforeAnyWrite) {
    const std::pair<const char*, const char*> table[] = {
        {"9N1", "'9N1' is no frame shape such as 8N1, 8E1 or 7O2: a part has 5 to 8 data bits"},
        {"8X1", "'8X1' is no frame shape such as 8N1, 8E1 or 7O2: the parity is N, E, O, M or S"},
        {"8N3", "'8N3' is no frame shape such as 8N1, 8E1 or 7O2: the stop bits are 1, 1.5 or 2"},
        {"8N1.5", "'8N1.5' is no frame shape such as 8N1, 8E1 or 7O2: 1.5 stop bits go only with 5 data bits"},
        {"5N2", "'5N2' is no frame shape such as 8N1, 8E1 or 7O2: 5 data bits take 1 or 1.5 stop bits"},
        {"8N", "'8N' is no frame shape such as 8N1, 8E1 or 7O2: data bits, parity and stop bits, as 8N1"},
        {"N81", "'N81' is no frame shape such as 8N1, 8E1 or 7O2: it starts with the data bits, 5 to 8"},
    };
    for (const auto& [text, message] : table) {
        try {
            FrameShapeFromText(text);
            ADD_FAILURE() << text;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    SetPortAndBaud("3f8", "9600");
    io.log.clear();
    LineFormat five;
    five.dataBits = 5;
    five.stopBits = StopBits::Two;
    EXPECT_THROW(SetFrameShape(five), Exception);
    EXPECT_TRUE(io.log.empty());
    EXPECT_EQ(ProgrammedLineControl(), reg::kLcr8N1);
}

// A part whose data ready never clears and whose offset 0 reads the divisor
// latch while LCR bit 7 is set, as a real one does.
class LatchPart final : public PortIo {
public:
    static constexpr std::uint8_t kData = 0x55;
    std::uint8_t in(std::uint16_t port) override {
        switch (port - PortBase.load()) {
            case reg::kLsr: return reg::kLsrDataReady | reg::kLsrThrEmpty | reg::kLsrTransmitterEmpty;
            case reg::kRbr: return (lcr_ & reg::kLcrDivisorLatch) ? dll_.load() : kData;
            case reg::kIir: return reg::kIirNoInterrupt;
            default: return 0;
        }
    }
    void out(std::uint16_t port, std::uint8_t value) override {
        if (port - PortBase.load() == reg::kLcr) lcr_ = value;
        if (port - PortBase.load() == reg::kDll && (lcr_ & reg::kLcrDivisorLatch)) dll_ = value;
    }

private:
    std::atomic<std::uint8_t> lcr_{reg::kLcr8N1}, dll_{0};
};

TEST(UartSetBaudRate, AReaderPollingWhileSetProgramsTheRateNeverReadsTheDivisor) {
    LatchPart part;
    const UartBinding bound(&part);
    SetPortBase(0x3F8);
    std::atomic<bool> done{false};
    std::atomic<int> divisorBytes{0}, polls{0};
    std::thread reader([&] {
        while (!done) {
            if (ReadByte() != LatchPart::kData) ++divisorBytes;
            ++polls;
        }
    });
    while (polls.load() < 100) std::this_thread::yield();
    const int before = polls.load();
    for (int i = 0; i < 20000 || polls.load() < before + 20000; ++i) SetBaudRate(i % 2 ? 9600 : 4800);
    done = true;
    reader.join();
    EXPECT_EQ(divisorBytes.load(), 0);
}

TEST_F(UartTest, NoBackendIsAClearError) {
    const UartBinding none(nullptr);
    EXPECT_THROW(ReadByte(), Exception);
}

}  // namespace
}  // namespace tarvix
