// The real window on the emulated UART whose line is a serial device: the device side of a
// pseudo-terminal pair stands in for it, with the test or a Modbus device at the far end.
#include "emulator/device_line.h"
#include "frame/crc.h"
#include "platform/clock.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/pty_pair.h"

#include <QCheckBox>
#include <QProcess>

#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>

namespace tarvix::testing {
namespace {

constexpr int k9600Baud = 13;
constexpr int k115200Baud = 17;

const std::string kRead10 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, char(0xC5), char(0xCD)};

std::unique_ptr<LineEnd> deviceAt(const std::string& path) {
    return std::make_unique<DeviceLine>(SteadyClock::instance(), path);
}

// Send `entry` and take an answer of `n` bytes once everything the line brought is taken
// and shown. Asked once: a byte lost shows in the overrun count and fails the test.
std::vector<std::uint8_t> exchangeOnce(Window& w, const char* entry, std::size_t n) {
    const auto before = w.uart.stats();
    w.send(entry);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.uart.stats().received - before.received >= n; }, 5000)) << w.state();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(w.uart.in(PortLSR) & 0x01) && w.form->handOver().empty(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.uart.stats().overruns, before.overruns) << w.state();
    return hexBytes(w.form->LabelInHex->text());
}

// How many of this process's descriptors are open on `path`.
int descriptorsOn(const std::string& path) {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* e = dir ? readdir(dir) : nullptr) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pty.settings().c_cflag & CBAUD) == B9600; }, 5000));
    const termios2 t = pty.settings();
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
    EXPECT_EQ(descriptorsOn(pty.device()), 1);
}

// A Modbus RTU server on libmodbus holding the far end of a new pseudo-terminal pair.
class ModbusDevice {
public:
    explicit ModbusDevice(int baud) {
        peer_.setProgram(QString::fromLatin1(TARVIX_MODBUS_PEER));
        peer_.setArguments({QStringLiteral("/dev/ptmx"), QString::number(baud)});
        peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer_.start();
    }
    // The device side's path once the server listens, or empty.
    std::string ready() {
        if (!peer_.waitForStarted(5000) ||
            !QTest::qWaitFor([&] { return peer_.canReadLine() || peer_.waitForReadyRead(10); }, 5000))
            return {};
        const QString line = QString::fromLatin1(peer_.readLine()).trimmed();
        return line.startsWith("ready /dev/") ? line.mid(6).toStdString() : std::string();
    }
    ~ModbusDevice() {
        peer_.closeWriteChannel();
        if (!peer_.waitForFinished(3000)) {
            peer_.kill();
            peer_.waitForFinished(3000);
        }
    }

private:
    QProcess peer_;
};

// The 25-byte answer comes at once at 115200; a 16550A's FIFO would make the test judge
// this machine's scheduler (a reader held off for 16 characters overruns, as on the part).
// The 16750 holds the whole answer, so what is judged is the device line.
TEST(WindowOnDeviceLine, AModbusDeviceAtTheFarEndAnswersAReadOfTenRegisters) {
    for (const int baudIndex : {k9600Baud, k115200Baud}) {
        ModbusDevice device(baudIndex == k9600Baud ? 9600 : 115200);
        const std::string path = device.ready();
        ASSERT_FALSE(path.empty());
        Window w(deviceAt(path), {}, {}, UartKind::U16750);
        w.startAt(baudIndex);
        ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];
        ASSERT_EQ(w.uart.fifoDepth(), 64u);

        const std::vector<std::uint8_t> answer = exchangeOnce(w, "01 03 00 00 00 0A", 25);
        ASSERT_EQ(answer.size(), 25u) << w.state();
        EXPECT_EQ(answer[0], 0x01);
        EXPECT_EQ(answer[1], 0x03);
        EXPECT_EQ(answer[2], 20);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(answer[3 + 2 * i], 0x11);
            EXPECT_EQ(answer[4 + 2 * i], i);
        }
        EXPECT_EQ(BufferCrc(answer.data(), 25), 0) << "the device's own CRC checks";
    }
}

}  // namespace
}  // namespace tarvix::testing
