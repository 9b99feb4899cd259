// The real window on a failing emulated UART, a vanishing peer and a failing comm device:
// what the user sees is a clear report or the hardware's honest result, and the window goes on.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "frame/crc.h"
#include "line/flood_line.h"
#include "line/loopback_line.h"
#include "line/pty_line.h"
#include "platform/clock.h"
#include "portio/direct_port_io.h"
#include "receive/reader.h"
#include "tests/commctl/pty_peer.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/device_peer.h"
#include "uart/uart.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace tarvix::testing {
namespace {

// Substring match, so reports are checked by a fragment whatever wording surrounds it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Faults, AbsentUartIsReportedAtSetAndSendWhileThePollersShowTheBusAndTheWindowAnswers) {
    Window w(std::make_unique<LoopbackLine>());
    // The fault is set before FormCreate so that the first Set already meets the absent UART.
    w.uart.setFault(UartFault::Absent);
    w.form->CheckBoxTimerIn->setChecked(true);
    w.form->FormCreate(std::nullopt);
    ASSERT_EQ(w.report.shown.size(), 1u);
    EXPECT_TRUE(contains(w.report.shown[0], "No UART answers at 0x3F8")) << w.report.shown[0];
    EXPECT_TRUE(w.form->TimerIn->isActive()) << "every step of Set ran before the report";
    EXPECT_NE(w.form->Reader, nullptr);

    // The bus reads "data ready" for ever: the display fills with FF, a bounded amount at a time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.shownBytes() >= 10; }, 5000));
    EXPECT_TRUE(w.form->LabelInHex->text().startsWith("FF FF FF"));
    // The fill is bounded: the count stays at or below 30 even though the bus reports data ready
    // on every read.
    EXPECT_LE(w.form->display().ReceivedCount, 30);
    // Five checks in a row that the window still answers while the display keeps filling.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.answers());

    w.send("01 03");
    ASSERT_EQ(w.report.shown.size(), 2u);
    EXPECT_TRUE(contains(w.report.shown[1], "No UART answers at 0x3F8")) << w.report.shown[1];
    EXPECT_TRUE(w.answers());
}

TEST(Faults, StuckTransmitterIsReportedWithinItsBoundDtrEndsLowAndTheNextSetWorks) {
    Window w(std::make_unique<LoopbackLine>());
    w.form->FormCreate(std::nullopt);
    ASSERT_TRUE(w.report.shown.empty());
    w.uart.setFault(UartFault::StuckTransmitter);
    // Timing the send shows the wait is bounded: it must end within TransmitWaitBoundNs(2) plus
    // two seconds of slack.
    const auto start = std::chrono::steady_clock::now();
    w.send("01 03 00 00 00 0A");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(w.report.shown.size(), 1u);
    EXPECT_TRUE(contains(w.report.shown[0], "did not empty")) << w.report.shown[0];
    EXPECT_LT(waited, std::chrono::nanoseconds(TransmitWaitBoundNs(2)) + std::chrono::seconds(2));
    EXPECT_FALSE(w.uart.dtr());

    // SendComm with the transmitter stuck: the wait ends in the same report and DTR is dropped too.
    w.form->ButtonSendComm->click();
    ASSERT_EQ(w.report.shown.size(), 2u);
    EXPECT_TRUE(contains(w.report.shown[1], "did not empty")) << w.report.shown[1];
    EXPECT_FALSE(w.uart.dtr());

    // With the fault cleared, Set and Send succeed without a new report, and the CRC label then
    // shows "   0".
    w.uart.setFault(UartFault::None);
    w.form->ButtonSet->click();
    w.form->ButtonSend->click();
    EXPECT_EQ(w.report.shown.size(), 2u);
    EXPECT_EQ(w.form->LabelCRC->text(), "   0");
}

TEST(Faults, APeerThatGoesAndANewOneThatComesIsHeardAndGetsNothingStale) {
    auto pty = std::make_unique<PtyLine>(SteadyClock::instance());
    // A raw pointer is kept before ownership moves into the window, so the test can still ask
    // about the peer and the dropped bytes.
    PtyLine* line = pty.get();
    const std::string path = line->path();
    Window w(std::move(pty));
    w.form->FormCreate(std::nullopt);
    w.form->ComboBoxBaud->setCurrentIndex(6);  // 1200: room for this machine's stalls
    w.form->ButtonSet->click();
    ASSERT_TRUE(w.report.shown.empty());

    {
        // The peer lives only in this block; leaving it closes the device, so the line sees the
        // peer go.
        DevicePeer first(path, O_NONBLOCK);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(QTest::qWaitFor([&] { return line->peerPresent(); }, 5000));
        ASSERT_TRUE(first.write("AB"));
        // The label shows each received byte as two hex digits followed by a space.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.form->LabelInHex->text() == "41 42 "; }, 5000))
            << w.form->LabelInHex->text().toStdString();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !line->peerPresent(); }, 5000));

    // Nobody listens: the frame goes nowhere, and Send neither blocks nor fails.
    w.send("01 03 00 00 00 0A");
    EXPECT_TRUE(w.report.shown.empty());
    // At least the frame's eight bytes must be counted as dropped while nobody listens.
    ASSERT_TRUE(QTest::qWaitFor([&] { return line->droppedCount() >= 8; }, 5000));

    DevicePeer second(path, O_NONBLOCK);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(QTest::qWaitFor([&] { return line->peerPresent(); }, 5000));
    EXPECT_EQ(second.readAvailable(), "") << "nothing sent before this peer came reaches it";
    ASSERT_TRUE(second.write("xyz"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.form->LabelInHex->text() == "78 79 7A "; }, 5000))
        << w.form->LabelInHex->text().toStdString();
    w.send("05");
    std::string heard;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (heard += second.readAvailable()).size() >= 3; }, 5000));
    // The new peer hears only the byte sent after it arrived, followed by its CRC text.
    EXPECT_EQ(heard, "\x05" + CrcText(Crc16("\x05")));
}

TEST(Faults, ALineFasterThanAnyoneReadsOverrunsHonestlyAndTheWindowGoesOn) {
    // The timer alone polls a 16450 every 100 ms while the far end never pauses.
    Window w(std::make_unique<FloodLine>(SteadyClock::instance()), {},
             [](ByteHandOver&) { return std::unique_ptr<cLueRS>(); });
    w.form->CheckBoxTimerIn->setChecked(true);
    w.form->FormCreate(std::nullopt);
    // More than 50 overruns together with at least two shown bytes shows both that data is lost at
    // the UART and that some still gets through.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.uart.stats().overruns > 50 && w.shownBytes() >= 2; }, 5000));
    EXPECT_TRUE(w.answers());
    EXPECT_TRUE(w.report.shown.empty());
}

TEST(Faults, CommDeviceMissingUnpluggedOrHeldIsReportedWithItsPathAndAComebackWorks) {
    const std::string link =
        (std::filesystem::temp_directory_path() / ("tarvix-comm-" + std::to_string(::getpid()))).string();
    std::filesystem::remove(link);
    Window w(std::make_unique<LoopbackLine>(), MakeSerialComm({{1, link}}));
    w.form->FormCreate(std::nullopt);
    // The Set inside FormCreate reports the missing device once, naming the path and the reason,
    // and no reader is started.
    ASSERT_EQ(w.report.shown.size(), 1u);
    EXPECT_TRUE(contains(w.report.shown[0], link)) << w.report.shown[0];
    EXPECT_TRUE(contains(w.report.shown[0], "No such file or directory")) << w.report.shown[0];
    EXPECT_EQ(w.form->Reader, nullptr);

    {
        test::PtyPeer device;
        std::filesystem::create_symlink(device.slavePath(), link);
        w.form->ButtonSet->click();
        // Set with the link in place opens the device, adds no report and starts the reader.
        ASSERT_EQ(w.report.shown.size(), 1u) << w.report.shown.back();
        EXPECT_NE(w.form->Reader, nullptr);
        w.form->ButtonSendComm->click();
        EXPECT_EQ(device.read(5), "Kissa");
        ASSERT_EQ(w.report.shown.size(), 1u) << w.report.shown.back();

        // Held by another program: a second control cannot have it.
        auto other = MakeSerialComm({{1, link}});
        other->SetCommPort(1);
        try {
            other->SetPortOpen(true);
            ADD_FAILURE() << "a port already open was opened again";
        } catch (const Exception& e) {
            EXPECT_TRUE(contains(e.what(), link)) << e.what();
        }

        device.closeMaster();  // unplugged while open
        w.form->ButtonSendComm->click();
        // SendComm after the unplug adds exactly one report, and that report names the link.
        ASSERT_EQ(w.report.shown.size(), 2u);
        EXPECT_TRUE(contains(w.report.shown[1], link)) << w.report.shown[1];
    }
    // The old link pointed at the destroyed peer, so it is replaced before Set opens a new one.
    std::filesystem::remove(link);
    test::PtyPeer back;
    std::filesystem::create_symlink(back.slavePath(), link);
    w.form->ButtonSet->click();
    EXPECT_EQ(w.report.shown.size(), 2u) << w.report.shown.back();
    w.form->ButtonSendComm->click();
    EXPECT_EQ(back.read(5), "Kissa");
    std::filesystem::remove(link);
}

// The direct backend where the system refuses port access: only `refusedOn` is turned away.
struct RefusingDirectIo {
    // Wraps a DirectPortIo whose permission call fails with EPERM whenever refuse() says so and
    // access is being turned on; reads answer as an idle UART and writes are discarded.
    explicit RefusingDirectIo(std::function<bool()> refuse)
        : io(
              PortGrant{{0x3F8}},
              [refuse](unsigned long, unsigned long, int on) {
                  // Only requests to turn access on are refused, so giving access back always
                  // succeeds.
                  if (on && refuse()) {
                      errno = EPERM;
                      return -1;
                  }
                  return 0;
              },
              // An idle UART: transmitter empty, nothing received.
              [](std::uint16_t port) -> std::uint8_t { return (port & 7) == 5 ? 0x60 : 0x00; },
              [](std::uint16_t, std::uint8_t) {}) {}
    DirectPortIo io;
};

TEST(Faults, RefusedPortAccessIsReportedWithThePortsAndTheReason) {
    // Refusing every request makes the first Set fail on the window's own thread.
    RefusingDirectIo direct([] { return true; });
    Window w(std::make_unique<LoopbackLine>());
    const UartBinding bound(&direct.io);
    w.form->FormCreate(std::nullopt);
    ASSERT_EQ(w.report.shown.size(), 1u);
    EXPECT_TRUE(contains(w.report.shown[0], "0x3F8-0x3FF")) << w.report.shown[0];
    EXPECT_TRUE(contains(w.report.shown[0], "Operation not permitted")) << w.report.shown[0];
    // The report names --uart emulated as the alternative to port access.
    EXPECT_TRUE(contains(w.report.shown[0], "--uart emulated")) << w.report.shown[0];
    EXPECT_EQ(w.form->Reader, nullptr);
    EXPECT_TRUE(w.answers());
}

TEST(Faults, AReaderRefusedPortAccessEndsWithOneReportAndTheWindowGoesOn) {
    const std::thread::id window = std::this_thread::get_id();
    // Refusing only off the window's thread lets Set succeed, while the reader thread's request
    // fails.
    RefusingDirectIo direct([window] { return std::this_thread::get_id() != window; });
    Window w(std::make_unique<LoopbackLine>());
    const UartBinding bound(&direct.io);
    w.form->FormCreate(std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.report.shown.empty(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.form->Reader->running(); }, 5000));
    // Delivers any report still queued from the reader before counting, so a second report would
    // be caught.
    QCoreApplication::processEvents();
    ASSERT_EQ(w.report.shown.size(), 1u);
    EXPECT_TRUE(contains(w.report.shown[0], "The reader stopped")) << w.report.shown[0];
    EXPECT_TRUE(contains(w.report.shown[0], "0x3F8-0x3FF")) << w.report.shown[0];
    w.form->ButtonSet->click();
    EXPECT_EQ(w.report.shown.size(), 1u) << "Set still works on the window's own thread";
    EXPECT_TRUE(w.answers());
}

}  // namespace
}  // namespace tarvix::testing

namespace tarvix::testing {
namespace {

TEST(Faults, TheWindowCannotReachPortsOutsideTheAllowedSet) {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    // Four bases are granted; reads answer as an idle UART and every write is recorded as a port
    // and value pair.
    DirectPortIo direct(
        PortGrant{{0x3F8, 0x2F8, 0x3E8, 0x2E8}},
        [](std::uint16_t port) -> std::uint8_t { return (port & 7) == 5 ? 0x60 : 0x00; },
        [&writes](std::uint16_t port, std::uint8_t value) { writes.emplace_back(port, value); });
    Window w(std::make_unique<LoopbackLine>());
    const UartBinding bound(&direct);
    w.form->FormCreate(std::nullopt);
    ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];
    constexpr int k75Baud = 1;
    // Bases outside the grant, in lower and upper case and in short hex forms.
    for (const char* entry : {"cf8", "CF9", "60", "64"}) {
        SCOPED_TRACE(entry);
        writes.clear();
        w.report.shown.clear();
        w.form->EditIO->setText(QString::fromLatin1(entry));
        w.form->ComboBoxBaud->setCurrentIndex(k75Baud);
        w.form->ButtonSet->click();
        ASSERT_EQ(w.report.shown.size(), 1u);
        EXPECT_TRUE(contains(w.report.shown[0], "--allow-io")) << w.report.shown[0];
        EXPECT_TRUE(contains(w.report.shown[0], QString::fromLatin1(entry).toUpper().toStdString()))
            << w.report.shown[0];
        // A refused base causes no port write, and the base in use stays at 0x3F8.
        EXPECT_TRUE(writes.empty()) << "first write to port " << std::hex << writes.front().first;
        EXPECT_EQ(PortBase.load(), 0x3F8);
    }
    // Resetting the form here destroys it while the backend and the recorded writes it may still
    // use are in scope.
    w.form.reset();
}

}  // namespace
}  // namespace tarvix::testing
