/*
 * Reads a USB serial adapter's latency timer from sysfs, looking it up by the name of the tty node
 * the device path resolves to. It also words the advice shown when that timer is above 1 ms.
 */
#include "line/usb_latency.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvix {
namespace {

std::string TtyName(const std::string& devicePath) {
    std::error_code ec;
    // Links are followed to the tty node whose name sysfs uses; if resolving fails, the last part
    // of the path as given is used.
    const std::filesystem::path real = std::filesystem::canonical(devicePath, ec);
    return (ec ? std::filesystem::path(devicePath) : real).filename().string();
}

}  // namespace

std::optional<int> UsbSerialLatencyMs(const std::string& devicePath, const std::string& sysRoot) {
    const std::string name = TtyName(devicePath);
    // An empty, '.' or '..' name would make the path point at a directory instead of one device's
    // entry.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::ifstream in(sysRoot + "/bus/usb-serial/devices/" + name + "/latency_timer");
    int ms = -1;
    // A missing file, unreadable text or a negative value all give nothing.
    if (!(in >> ms) || ms < 0) return std::nullopt;
    return ms;
}

std::string UsbSerialLatencyNote(const std::string& devicePath, int latencyMs) {
    if (latencyMs <= 1) return {};
    const std::string name = TtyName(devicePath);
    return "The serial device " + devicePath + " is a USB adapter that hands received bytes over every " +
           std::to_string(latencyMs) +
           " ms (its latency timer): an answer comes in pieces that far apart, and each exchange waits for them; "
           "'echo 1 > /sys/bus/usb-serial/devices/" +
           name + "/latency_timer' (or 'setserial /dev/" + name + " low_latency') makes it 1 ms";
}

}  // namespace tarvix
