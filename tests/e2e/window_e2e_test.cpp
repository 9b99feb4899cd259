// The real window on the emulated UART: loopback plug and a Modbus device on the pseudo-terminal.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "frame/crc.h"
#include "line/loopback_line.h"
#include "line/pty_line.h"
#include "platform/clock.h"
#include "receive/reader.h"
#include "tests/e2e/modbus_device.h"
#include "tests/e2e/window_fixture.h"
#include "uart/uart.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>

namespace tarvix::testing {
namespace {

const std::vector<std::uint8_t> kRead10 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

// The reader polls a one-byte receiver, so a stall of the machine longer than a
// character loses a byte, as on the hardware. The loopback tests judge the
// window, not the machine's scheduler, so they run at a rate that leaves room.
constexpr int k1200Baud = 6;
constexpr int k9600Baud = 13;
constexpr int k115200Baud = 17;

TEST(WindowOnLoopback, TheSentFrameComesBackWholeOnceWithEitherPollerSet) {
    for (const bool timerIn : {false, true}) {
        Window w(std::make_unique<LoopbackLine>());
        w.form->CheckBoxTimerIn->setChecked(timerIn);
        w.startAt(k1200Baud);
        ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];
        ASSERT_EQ(w.form->TimerIn->isActive(), timerIn);
        const auto answer = w.exchange("01 03 00 00 00 0A", kRead10.size());
        ASSERT_TRUE(answer) << w.state();
        EXPECT_EQ(w.form->LabelCRC->text(), "   0");
        EXPECT_EQ(*answer, kRead10) << "timerIn " << timerIn;
        EXPECT_EQ(w.form->display().ReceivedCount, 8);
    }
}

TEST(WindowOnLoopback, AScreenReaderHearsTheEchoAndTheCrcWithTheirCaptionsAsDescriptions) {
    Window w(std::make_unique<LoopbackLine>());
    w.startAt(k1200Baud);
    ASSERT_TRUE(w.exchange("01 03 00 00 00 0A", kRead10.size())) << w.state();
    struct Case {
        QLabel* label;
        QString heard;
        QString caption;
    };
    const Case cases[] = {
        {w.form->LabelIN, QString::fromUtf8("\u2401\u2403\u240A\u00C5\u00CD"), "Received characters"},
        {w.form->LabelInHex, "01 03 00 00 00 0A C5 CD ", "Received bytes in hexadecimal"},
        {w.form->LabelCRC, "   0", "CRC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label->objectName().toStdString());
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c.label);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::StaticText);
        EXPECT_EQ(a->text(QAccessible::Name), c.heard);
        EXPECT_EQ(a->text(QAccessible::Description), c.caption);
    }
}

TEST(WindowOnLoopback, PolledOnlyByTheTimerTheOneByteReceiverLosesAFrameTheFifoKeeps) {
    // No reader: while Send holds the window nobody reads the receiver. On a 16450
    // each byte that comes back overruns the one before, as on the hardware; the
    // 16550A's FIFO holds the whole echo until the timer takes it.
    struct Row {
        UartKind kind;
        std::vector<std::uint8_t> shown;
        std::uint64_t overruns;
    };
    const Row table[] = {
        {UartKind::U16450, {0xCD}, 7}, {UartKind::U16550A, kRead10, 0}, {UartKind::U16750, kRead10, 0}};
    for (const Row& row : table) {
        Window w(
            std::make_unique<LoopbackLine>(), {}, [](ByteHandOver&) { return std::unique_ptr<cLueRS>(); }, row.kind);
        w.form->CheckBoxTimerIn->setChecked(true);
        w.form->FormCreate(std::nullopt);
        w.send("01 03 00 00 00 0A");
        ASSERT_TRUE(w.waitForBytes(row.shown.size())) << w.state();
        EXPECT_EQ(hexBytes(w.form->LabelInHex->text()), row.shown) << static_cast<int>(row.kind);
        EXPECT_EQ(w.uart.stats().overruns, row.overruns) << static_cast<int>(row.kind);
    }
}

TEST(WindowOnLoopback, SendCommGoesOutThroughTheSameTransmitterWithDtrAroundIt) {
    Window w(std::make_unique<LoopbackLine>());
    w.startAt(k1200Baud);
    w.uart.trace().enable(true);
    w.form->ButtonSendComm->click();
    EXPECT_TRUE(w.report.shown.empty()) << w.report.shown[0];
    EXPECT_EQ(w.form->LabelCRC->text(), "9188");
    ASSERT_TRUE(w.waitForBytes(5)) << w.state();
    EXPECT_EQ(hexBytes(w.form->LabelInHex->text()), (std::vector<std::uint8_t>{'K', 'i', 's', 's', 'a'}));
    const auto events = w.uart.trace().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, TraceEvent::Kind::DtrRaised);
    EXPECT_EQ(events.back().kind, TraceEvent::Kind::DtrDropped);
    EXPECT_FALSE(w.uart.dtr());
}

// The far end of a pty waits while the receiver is full, so every part brings the
// answer whole at the first asking, the one-byte 16450 included.
TEST(WindowWithModbusDevice, ReadsTenRegistersAndTheAnswerIsWholeAndItsCrcChecksOnEveryPart) {
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        for (const int baudIndex : {k9600Baud, k115200Baud}) {
            auto pty = std::make_unique<PtyLine>(SteadyClock::instance());
            const std::string path = pty->path();
            PtyLine* line = pty.get();
            Window w(std::move(pty), {}, {}, kind);
            w.startAt(baudIndex);
            ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];
            ModbusDevice device(path, w.form->ComboBoxBaud->currentText().toInt());
            ASSERT_TRUE(device.ready());
            // The line notices a new peer within a few milliseconds; what is sent before that has no listener.
            ASSERT_TRUE(QTest::qWaitFor([&] { return line->peerPresent(); }, 5000));

            const auto whole = w.exchange("01 03 00 00 00 0A", 25);
            ASSERT_TRUE(whole) << UartKindName(kind) << " at index " << baudIndex << ": " << w.state();
            ExpectTenRegisters(*whole);
            EXPECT_EQ(w.uart.stats().overruns, 0u) << UartKindName(kind);
        }
    }
}

}  // namespace
}  // namespace tarvix::testing
