// line: the line end that is a pseudo-terminal, so any program can be the device.
#pragma once

#include "emulator/line_end.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvix {

class Clock;

// Raw mode; never blocks the UART: a byte the pty cannot take is dropped and
// counted, as on a wire with no listener. A peer may close and a new one open.
class PtyLine final : public LineEnd {
public:
    explicit PtyLine(Clock& clock);
    ~PtyLine() override;

    // The path a device program opens (/dev/pts/N).
    const std::string& path() const;
    // Optionally also reachable through a symbolic link.
    void linkAt(const std::string& linkPath);

    void connect(LineReceiver* receiver) override;
    bool farEndCanWait() const override { return true; }
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) override;
    void roomFreed() override;
    std::string formatRefusal(const LineFormat& asked, std::int64_t waitNs) override;

    std::uint64_t droppedCount() const;
    // Whether a program holds the other end open (as far as the line has noticed).
    bool peerPresent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix
