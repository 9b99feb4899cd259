// line: how long a USB serial adapter holds received bytes before it hands them to the host.
#pragma once

#include <optional>
#include <string>

namespace tarvix {

// The ftdi_sio latency timer of the adapter behind devicePath (links followed to the tty node),
// in milliseconds, from <sysRoot>/bus/usb-serial/devices/<tty>/latency_timer; nothing where the
// driver tells none (a built-in port, a pty, another driver).
std::optional<int> UsbSerialLatencyMs(const std::string& devicePath, const std::string& sysRoot = "/sys");

// The note for a timer above 1 ms, with the remedy; empty at 1 ms or below.
std::string UsbSerialLatencyNote(const std::string& devicePath, int latencyMs);

}  // namespace tarvix
