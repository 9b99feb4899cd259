/*
 * Checks the backend that MakeEmulatedComm builds: TMSComm calls drive an EmulatedUart whose
 * transmitted bytes land in a RecordingLine's string. Time comes from a ManualClock, so bytes
 * leave only when the test advances it by one character time and then lets the UART advance.
 * Tracing is switched on so the test can match ByteStart events against what the line saw.
 */
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Line end that appends each transmitted byte to a caller-owned string, ignores the timing
// arguments and never delivers anything back.
class RecordingLine final : public LineEnd {
public:
    explicit RecordingLine(std::string& sent) : sent_(sent) {}
    void connect(LineReceiver*) override {}
    void transmit(std::uint8_t byte, std::int64_t, std::int64_t) override { sent_.push_back(static_cast<char>(byte)); }

private:
    std::string& sent_;
};

class EmulatedCommTest : public testing::Test {
protected:
    // Runs emulated time on, a character at a time, until `count` bytes have
    // left the transmitter or far more time than they need has passed.
    void runUntilTransmitted(std::uint64_t count) {
        // The 4 * count + 8 bound, e.g. 28 character times for 5 bytes, ends the loop if the
        // transmitter stalls instead of hanging the test.
        for (std::uint64_t step = 0; step < 4 * count + 8 && uart.stats().transmitted < count; ++step) {
            // The clock moves first so the UART's advance sees the new time.
            clock.advance(uart.characterTimeNs());
            uart.advance();
        }
    }

    ManualClock clock;
    std::string sent;
    // Members build in declaration order: sent exists before the line that keeps a reference to
    // it, and uart before the comm made from it.
    EmulatedUart uart{clock, std::make_unique<RecordingLine>(sent)};
    std::unique_ptr<TMSComm> comm = MakeEmulatedComm(uart);
};

TEST_F(EmulatedCommTest, OutputGoesOutThroughTheUartsTransmitter) {
    uart.trace().enable(true);
    EXPECT_FALSE(comm->PortOpen());
    comm->SetCommPort(2);  // one UART, whichever port is named
    comm->SetPortOpen(true);
    EXPECT_TRUE(comm->PortOpen());
    EXPECT_TRUE(uart.driverIsOpen());

    comm->SetOutput("Kissa");
    // At the line rate, not at once.
    EXPECT_GT(uart.driverPending(), 0u);
    // Nothing has left yet because no emulated time has passed.
    EXPECT_EQ(uart.stats().transmitted, 0u);
    runUntilTransmitted(5);
    EXPECT_EQ(uart.stats().transmitted, 5u);
    EXPECT_EQ(sent, "Kissa");

    std::string started;
    for (const TraceEvent& event : uart.trace().events())
        if (event.kind == TraceEvent::Kind::ByteStart) started.push_back(static_cast<char>(event.byte));
    EXPECT_EQ(started, "Kissa");
}

TEST_F(EmulatedCommTest, ClosingThroughTheControlClosesTheDriverSide) {
    comm->SetPortOpen(true);
    comm->SetPortOpen(false);
    EXPECT_FALSE(uart.driverIsOpen());
    EXPECT_FALSE(comm->PortOpen());
    try {
        comm->SetOutput("x");
        FAIL() << "Output accepted while closed";
    } catch (const EOleException& e) {
        EXPECT_STREQ(e.what(), "Operation valid only when the port is open");
    }
    // The port can be reopened after a close, and output flows again.
    comm->SetPortOpen(true);
    comm->SetOutput("\x88");
    runUntilTransmitted(1);
    EXPECT_EQ(sent, "\x88");
}

}  // namespace
}  // namespace tarvix
