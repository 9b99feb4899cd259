// The real window on a remote line: ser2net on 127.0.0.1 serves the device side of a
// pseudo-terminal pair, and the test holds the far end, as the device behind the port server.
#include "line/remote_line.h"
#include "platform/clock.h"
#include "tests/e2e/window_fixture.h"
#include "tests/line/ser2net_server.h"
#include "tests/support/pty_pair.h"
#include "uart/registers.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <mutex>

namespace tarvix::testing {
namespace {

constexpr int k9600Baud = 13;
constexpr int k19200Baud = 14;

// Members are built in declaration order, so `line` is set before `w` takes it into its
// unique_ptr; the raw pointer is kept only to ask linkUp and to reach the line later.
struct RemoteWindow {
    RemoteWindow(const Ser2net& server, RemoteLine::Protocol protocol)
        : line(new RemoteLine(SteadyClock::instance(), protocol, server.address())), w(std::unique_ptr<LineEnd>(line)) {
        // The handler and noticesWith both take m before touching notices, so notes can be added
        // while the test reads them.
        line->setNoteHandler([this](const std::string& text) {
            std::lock_guard g(m);
            notices.push_back(text);
        });
    }
    // Returns copies of the matching notices taken under the lock; an empty part matches every
    // notice, because find of an empty string gives 0.
    std::vector<std::string> noticesWith(const std::string& part) {
        std::lock_guard g(m);
        std::vector<std::string> found;
        for (const std::string& t : notices)
            if (t.find(part) != std::string::npos) found.push_back(t);
        return found;
    }
    // Polls while processing Qt events for up to 5 s and returns false if the link never comes up.
    bool linkUp() {
        return QTest::qWaitFor([&] { return line->linkUp(); }, 5000);
    }
    RemoteLine* line;  // owned by the window's UART
    Window w;
    std::mutex m;
    std::vector<std::string> notices;
};

// Only the CBAUD bits of c_cflag, so the result compares directly with constants such as B19200.
speed_t rateOf(const termios2& t) { return t.c_cflag & CBAUD; }

// Bytes cross the RFC 2217 Telnet layer in both directions, and 0xFF must arrive unchanged despite
// the escaping. Six bytes are read because send appends two CRC bytes to the four given.
TEST(WindowThroughSer2net, BytesGoBothWays0xFfIncluded) {
    PtyPair pty;
    Ser2net server(pty.device(), Ser2net::Accepter::Rfc2217);
    ASSERT_TRUE(server.ready());
    RemoteWindow r(server, RemoteLine::Protocol::Rfc2217);
    ASSERT_TRUE(r.linkUp());
    r.w.startAt(k9600Baud);
    r.w.send("01 FF 00 FF");
    const std::string frame = pty.read(6);
    // The length argument keeps the embedded 0x00, which a plain literal would end at.
    EXPECT_EQ(frame.substr(0, 4), std::string("\x01\xFF\x00\xFF", 4));
    EXPECT_EQ(frame.size(), 6u) << "and the CRC";
    const std::string answer("\xFF\x01\xFF\x00", 4);
    ASSERT_TRUE(pty.write(answer));
    ASSERT_TRUE(r.w.waitForBytes(answer.size())) << r.w.state();
    EXPECT_EQ(hexBytes(r.w.form->LabelInHex->text()), (std::vector<std::uint8_t>{0xFF, 0x01, 0xFF, 0x00}));
    // Four bytes must be taken in without the UART counting an overrun.
    EXPECT_EQ(r.w.uart.stats().overruns, 0u);
}

// Changes made in the window must show up in the pseudo-terminal's termios: first the rate from
// startAt, then a stop bit count written through LCR, then both again from Set.
TEST(WindowThroughSer2net, SetsRateAndStopBitsReachTheFarDevice) {
    PtyPair pty;
    Ser2net server(pty.device(), Ser2net::Accepter::Rfc2217);
    ASSERT_TRUE(server.ready());
    RemoteWindow r(server, RemoteLine::Protocol::Rfc2217);
    ASSERT_TRUE(r.linkUp());
    r.w.startAt(k19200Baud);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rateOf(pty.settings()) == B19200; }, 5000));
    EXPECT_FALSE(pty.settings().c_cflag & CSTOPB);
    // Two stop bits through the registers, then Set at 9600 gives one again.
    CurrentPortIo().out(PortLCR, reg::kLcrDivisorLatch | reg::kLcr8N1);
    CurrentPortIo().out(PortLCR, reg::kLcr8N1 | reg::kLcrTwoStopBits);
    EXPECT_TRUE(QTest::qWaitFor([&] { return (pty.settings().c_cflag & CSTOPB) != 0; }, 5000));
    // Choosing 9600 and clicking Set must bring back one stop bit as well as the new rate.
    r.w.form->ComboBoxBaud->setCurrentIndex(k9600Baud);
    r.w.form->ButtonSet->click();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return rateOf(pty.settings()) == B9600 && !(pty.settings().c_cflag & CSTOPB); }, 5000));
    // The message streams shown[0] only when the check fails, which means shown is not empty then.
    EXPECT_TRUE(r.w.report.shown.empty()) << r.w.report.shown[0];
}

TEST(WindowThroughSer2net, TheServerStoppedAndStartedAgainGetsItsSettingsBack) {
    PtyPair pty;
    Ser2net server(pty.device(), Ser2net::Accepter::Rfc2217);
    ASSERT_TRUE(server.ready());
    RemoteWindow r(server, RemoteLine::Protocol::Rfc2217);
    ASSERT_TRUE(r.linkUp());
    r.w.startAt(k19200Baud);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rateOf(pty.settings()) == B19200; }, 5000));
    // The stop must be seen as a lost link before the restart; reconnecting gets a longer 10 s
    // deadline.
    server.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r.line->linkUp(); }, 5000));
    server.start();
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.line->linkUp(); }, 10000));
    // ser2net opens the device at its configured 9600; the line sets it to the UART's rate again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rateOf(pty.settings()) == B19200; }, 5000));
    r.w.send("01 03");
    EXPECT_EQ(pty.read(4).substr(0, 2), "\x01\x03");
    // Exactly one "is back" notice for the one reconnection.
    EXPECT_EQ(r.noticesWith("is back").size(), 1u);
}

TEST(WindowThroughSer2net, DtrOnAPseudoTerminalBehindItIsToldOnceAndBytesStillFlow) {
    PtyPair pty;
    Ser2net server(pty.device(), Ser2net::Accepter::Rfc2217);
    ASSERT_TRUE(server.ready());
    RemoteWindow r(server, RemoteLine::Protocol::Rfc2217);
    ASSERT_TRUE(r.linkUp());
    r.w.startAt(k9600Baud);
    r.w.form->ButtonDTRon->click();
    r.w.form->ButtonDTRoff->click();
    // The DTR clicks must lead to a notice that mentions SET-CONTROL, and the data sent afterwards
    // must still reach the device.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r.noticesWith("SET-CONTROL").empty(); }, 5000));
    r.w.send("01 03 00 00 00 0A");
    EXPECT_EQ(pty.read(8).substr(0, 6), std::string("\x01\x03\x00\x00\x00\x0A", 6));
    ASSERT_TRUE(pty.write("ok"));
    EXPECT_TRUE(r.w.waitForBytes(2)) << r.w.state();
    r.w.send("01 03 00 00 00 0A");  // DTR again around it
    EXPECT_EQ(pty.read(8).size(), 8u);
    // Two clicks and a second send still give a single DTR notice and no other notice of any kind.
    EXPECT_EQ(r.noticesWith("DTR").size(), 1u);
    EXPECT_EQ(r.notices.size(), 1u) << r.notices.back();
}

// Without RFC 2217 the device keeps the server's 115200n81: startAt and DTR do not reach it, 0xFF
// goes through unchanged, and a single notice says the line carries bytes only.
TEST(WindowThroughSer2net, RawTcpCarriesBytesAsTheyAreAndSaysOnceThatTheLineStaysLocal) {
    PtyPair pty;
    Ser2net server(pty.device(), Ser2net::Accepter::Raw, "115200n81");
    ASSERT_TRUE(server.ready());
    RemoteWindow r(server, RemoteLine::Protocol::RawTcp);
    ASSERT_TRUE(r.linkUp());
    r.w.startAt(k9600Baud);
    r.w.form->ButtonDTRon->click();
    r.w.send("FF FF 00");
    EXPECT_EQ(pty.read(5).substr(0, 3), std::string("\xFF\xFF\x00", 3));
    ASSERT_TRUE(pty.write(std::string("\xFF\x00\xFF", 3)));
    ASSERT_TRUE(r.w.waitForBytes(3)) << r.w.state();
    EXPECT_EQ(hexBytes(r.w.form->LabelInHex->text()), (std::vector<std::uint8_t>{0xFF, 0x00, 0xFF}));
    EXPECT_EQ(rateOf(pty.settings()), static_cast<speed_t>(B115200)) << "the server's own setting";
    EXPECT_EQ(r.noticesWith("carries bytes only").size(), 1u);
    EXPECT_EQ(r.notices.size(), 1u) << r.notices.back();
}

}  // namespace
}  // namespace tarvix::testing
