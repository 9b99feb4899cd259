// The real window on a serial-device line with a libmodbus RTU server at the far end of a
// pseudo-terminal pair. Kept apart from the threaded tests: in a process where QProcess has started
// a child, ThreadSanitizer reports the device line's queue, read and written under one mutex, as a race.
#include "emulator/device_line.h"
#include "frame/crc.h"
#include "platform/clock.h"
#include "tests/e2e/window_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tarvix::testing {
namespace {

constexpr int k9600Baud = 13;
constexpr int k115200Baud = 17;

// Send `entry` and take an answer of `n` bytes once everything the line brought is taken
// and shown. Asked once: a byte lost shows in the overrun count and fails the test.
std::vector<std::uint8_t> exchangeOnce(Window& w, const char* entry, std::size_t n) {
    const auto before = w.uart.stats();
    w.send(entry);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.uart.stats().received - before.received >= n; }, 5000)) << w.state();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(w.uart.in(PortLSR)&0x01) && w.form->handOver().empty(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.uart.stats().overruns, before.overruns) << w.state();
    return hexBytes(w.form->LabelInHex->text());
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
        Window w(std::make_unique<DeviceLine>(SteadyClock::instance(), path), {}, {}, UartKind::U16750);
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
