// The real window on the emulated UART whose line is a serial device: the device side of a
// pseudo-terminal pair stands in for it, with the test at the far end.
#include "line/device_line.h"
#include "platform/clock.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/pty_pair.h"

#include <QCheckBox>

#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>

namespace tarvix::testing {
namespace {

// Baud index passed to startAt; the first test confirms that it leaves the device at B9600.
constexpr int k9600Baud = 13;

// The six bytes the tests type plus the two the window appends, as they must arrive at the far
// end.
const std::string kRead10 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, char(0xC5), char(0xCD)};

std::unique_ptr<LineEnd> deviceAt(const std::string& path) {
    return std::make_unique<DeviceLine>(SteadyClock::instance(), path);
}

// How many of this process's descriptors are open on `path`.
int descriptorsOn(const std::string& path) {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    // Each entry in /proc/self/fd is a link to whatever that descriptor has open; if opendir fails
    // the loop never runs and the count is 0.
    while (const dirent* e = dir ? readdir(dir) : nullptr) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not null-terminate, so the string is built from the returned length, and
        // one byte of the buffer is left spare.
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        n += len > 0 && path == std::string(target, static_cast<std::size_t>(len));
    }
    if (dir) closedir(dir);
    return n;
}

TEST(WindowOnDeviceLine, SetGivesTheDeviceItsRateIn8N1RawAndBytesGoBothWays) {
    PtyPair pty;
    Window w(deviceAt(pty.device()));
    w.startAt(k9600Baud);
    ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];
    // The device's settings may not be applied at once, so the test polls its termios for up to
    // five seconds instead of reading it once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pty.settings().c_cflag & CBAUD) == B9600; }, 5000));
    const termios2 t = pty.settings();
    // 8N1 means eight data bits, no parity and one stop bit; raw means no line editing, echo,
    // signals, CR translation, software flow control or output processing.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    w.send("01 03 00 00 00 0A");
    EXPECT_EQ(pty.read(kRead10.size()), kRead10);
    const std::string answer = {0x01, 0x03, 0x02, 0x11, 0x00, char(0xB5), char(0x0C)};
    ASSERT_TRUE(pty.write(answer));
    ASSERT_TRUE(w.waitForBytes(answer.size())) << w.state();
    EXPECT_EQ(hexBytes(w.form->LabelInHex->text()), std::vector<std::uint8_t>(answer.begin(), answer.end()));
    EXPECT_EQ(w.uart.stats().overruns, 0u);
}

TEST(WindowOnDeviceLine, SendCommReachesTheSameDeviceWhichIsOpenOnce) {
    PtyPair pty;
    Window w(deviceAt(pty.device()));
    w.startAt(k9600Baud);
    w.form->ButtonSendComm->click();
    EXPECT_TRUE(w.report.shown.empty()) << w.report.shown[0];
    EXPECT_EQ(pty.read(5), "Kissa");
    // Sending through the comm control as well still leaves exactly one descriptor of this process
    // on the device.
    EXPECT_EQ(descriptorsOn(pty.device()), 1);
}

}  // namespace
}  // namespace tarvix::testing
