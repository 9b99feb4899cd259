// The real window on a serial-device line with a libmodbus RTU server at the far end of a
// pseudo-terminal pair. Kept apart from the threaded tests: in a process where QProcess has started
// a child, ThreadSanitizer reports the device line's queue, read and written under one mutex, as a race.
#include "frame/crc.h"
#include "line/device_line.h"
#include "platform/clock.h"
#include "tests/e2e/modbus_device.h"
#include "tests/e2e/window_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tarvix::testing {
namespace {

constexpr int k9600Baud = 13;
constexpr int k115200Baud = 17;

// The far end of a device line waits while the receiver is full, so every part brings
// the 25-byte answer whole at the first asking, even at 115200 and on the 16450.
TEST(WindowOnDeviceLine, AModbusDeviceAtTheFarEndAnswersAReadOfTenRegistersOnEveryPart) {
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        for (const int baudIndex : {k9600Baud, k115200Baud}) {
            ModbusDevice device("/dev/ptmx", baudIndex == k9600Baud ? 9600 : 115200);
            ASSERT_TRUE(device.ready());
            const std::string path = device.devicePath();
            ASSERT_FALSE(path.empty());
            Window w(std::make_unique<DeviceLine>(SteadyClock::instance(), path), {}, {}, kind);
            w.startAt(baudIndex);
            ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];

            const auto whole = w.exchange("01 03 00 00 00 0A", 25);
            ASSERT_TRUE(whole) << UartKindName(kind) << " at index " << baudIndex << ": " << w.state();
            ExpectTenRegisters(*whole);
            EXPECT_EQ(w.uart.stats().overruns, 0u) << UartKindName(kind);
        }
    }
}

}  // namespace
}  // namespace tarvix::testing
