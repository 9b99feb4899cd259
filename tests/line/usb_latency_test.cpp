// The USB adapter's batching as its driver tells it, on a sysfs tree of the test's own.
#include "line/usb_latency.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvix {
namespace {

// The test builds its own sysfs tree with latency_timer set to 16 for ttyUSB3, plus a symlink
// by-id-adapter that points at a file named ttyUSB3. The lookup has to follow the link to that
// name; ttyS0 has no entry, so it gives nullopt.
TEST(UsbSerialLatency, ReadThroughTheLinkToTheTtyAndToldAboveOneMillisecond) {
    tarvix::testing::TempDir dir;
    const std::string sys = dir.file("sys");
    std::filesystem::create_directories(sys + "/bus/usb-serial/devices/ttyUSB3");
    std::ofstream(sys + "/bus/usb-serial/devices/ttyUSB3/latency_timer") << "16\n";
    std::ofstream(dir.file("ttyUSB3")) << "";
    std::filesystem::create_symlink(dir.file("ttyUSB3"), dir.file("by-id-adapter"));
    std::ofstream(dir.file("ttyS0")) << "";

    EXPECT_EQ(UsbSerialLatencyMs(dir.file("by-id-adapter"), sys), 16);
    EXPECT_EQ(UsbSerialLatencyMs(dir.file("ttyS0"), sys), std::nullopt) << "no such driver behind it";
    // At 16 ms the note names the batching interval and gives both the sysfs echo and the
    // setserial remedy for that device path.
    const std::string note = UsbSerialLatencyNote("/dev/ttyUSB3", 16);
    EXPECT_NE(note.find("every 16 ms"), std::string::npos) << note;
    EXPECT_NE(note.find("echo 1 > /sys/bus/usb-serial/devices/ttyUSB3/latency_timer"), std::string::npos) << note;
    EXPECT_NE(note.find("setserial /dev/ttyUSB3 low_latency"), std::string::npos) << note;
    // At 1 ms there is nothing to tell, so the note is empty.
    EXPECT_EQ(UsbSerialLatencyNote("/dev/ttyUSB3", 1), "");
}

}  // namespace
}  // namespace tarvix
