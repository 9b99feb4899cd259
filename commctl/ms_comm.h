// commctl: TMSComm, the typed wrapper that passes each property to the comm control by dispatch id.
#pragma once

#include "commctl/variant.h"
#include "platform/byte_text.h"

#include <map>
#include <memory>
#include <string>

namespace tarvix {

namespace dispid {
constexpr std::int32_t kCommPort = 4;
constexpr std::int32_t kPortOpen = 20;
constexpr std::int32_t kRThreshold = 21;
constexpr std::int32_t kSThreshold = 24;
constexpr std::int32_t kOutput = 25;
}  // namespace dispid

class TMSComm {
public:
    explicit TMSComm(std::unique_ptr<Dispatch> control);

    bool PortOpen();
    void SetPortOpen(bool open);
    void SetCommPort(std::int16_t port);
    void SetRThreshold(std::int16_t value);
    void SetSThreshold(std::int16_t value);
    std::int16_t SThreshold();
    // Widened from the ANSI code page (Windows-1252) to UTF-16.
    void SetOutput(const ByteText& text);

    Dispatch& control() { return *control_; }

private:
    Variant get(std::int32_t id, VarType expected);
    void put(std::int32_t id, Variant value);

    std::unique_ptr<Dispatch> control_;
};

class EmulatedUart;

// The comm control on a real serial device through Qt SerialPort. COMn opens
// /dev/ttyS<n-1> unless deviceMap maps n to another path (--comm-device N=PATH).
// The port opens with the control's stored line settings (9600,n,8,1); DTR is
// lowered right after opening so an RS-485 transmitter is not held on.
std::unique_ptr<TMSComm> MakeSerialComm(std::map<int, std::string> deviceMap = {});

// The comm control on the emulated UART's driver side, whatever COM number is
// set: Output goes out through the UART's own transmitter at its line rate.
// The UART must outlive the returned control.
std::unique_ptr<TMSComm> MakeEmulatedComm(EmulatedUart& uart);

}  // namespace tarvix
