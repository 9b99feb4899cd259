// The real window on a serial-device line with a libmodbus RTU server at the far end of a
// pseudo-terminal pair. Kept apart from the threaded tests: in a process where QProcess has started
// a child, ThreadSanitizer reports the device line's queue, read and written under one mutex, as a race.
#include "emulator/device_line.h"
#include "frame/crc.h"
#include "platform/clock.h"
#include "tests/e2e/modbus_device.h"
#include "tests/e2e/window_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tarvix::testing {
namespace {

constexpr int k9600Baud = 13;
constexpr int k115200Baud = 17;

// The 25-byte answer comes at once at 115200; a 16550A's FIFO would make the test judge
// this machine's scheduler (a reader held off for 16 characters overruns, as on the part).
// The 16750 holds the whole answer, so what is judged is the device line.
TEST(WindowOnDeviceLine, AModbusDeviceAtTheFarEndAnswersAReadOfTenRegisters) {
    for (const int baudIndex : {k9600Baud, k115200Baud}) {
        ModbusDevice device("/dev/ptmx", baudIndex == k9600Baud ? 9600 : 115200);
        ASSERT_TRUE(device.ready());
        const std::string path = device.devicePath();
        ASSERT_FALSE(path.empty());
        Window w(std::make_unique<DeviceLine>(SteadyClock::instance(), path), {}, {}, UartKind::U16750);
        w.startAt(baudIndex);
        ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];
        ASSERT_EQ(w.uart.fifoDepth(), 64u);

        // Asked once: a part with FIFOs must bring the answer whole.
        const auto whole = w.exchange("01 03 00 00 00 0A", 25);
        ASSERT_TRUE(whole) << w.state();
        ExpectTenRegisters(*whole);
    }
}

}  // namespace
}  // namespace tarvix::testing
