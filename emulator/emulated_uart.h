// emulator: a 16450-class UART behind the port-I/O seam, with real character timing, its line and trace.
#pragma once

#include "emulator/line_end.h"
#include "emulator/line_trace.h"
#include "uart/port_io.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarvix {

class Clock;

enum class UartFault {
    None,
    Absent,            // nothing at the address: the bus reads 0xFF, writes vanish
    StuckTransmitter,  // THRE and TEMT never set
};

struct EmulatedUartStats {
    std::uint64_t received = 0;     // bytes completed into RBR
    std::uint64_t overruns = 0;     // bytes lost because RBR was still full
    std::uint64_t transmitted = 0;  // bytes whose stop bit ended
};

class EmulatedUart final : public PortIo, private LineReceiver {
public:
    // A null line means nothing is plugged in: bytes sent vanish, none arrive.
    EmulatedUart(Clock& clock, std::unique_ptr<LineEnd> line);
    ~EmulatedUart() override;

    // The seam: answers at the eight ports from the base last announced.
    std::uint8_t in(std::uint16_t port) override;
    void out(std::uint16_t port, std::uint8_t value) override;
    void baseChanged(std::uint16_t base) override;

    void setFault(UartFault fault);

    // The driver side, used by the comm control when the UART is emulated.
    void driverOpen();
    void driverClose();
    bool driverIsOpen() const;
    // Queued; goes out through the same transmitter at the line rate. Closing
    // discards what has not started, as a port close clears its buffers.
    // Writing while closed throws.
    void driverWrite(std::string_view bytes);
    // Bytes queued by driverWrite that have not yet started on the line.
    std::size_t driverPending() const;

    // Brings the model up to the clock's time (the line thread calls this so
    // bytes leave even when nobody polls).
    void advance();

    LineTrace& trace();
    EmulatedUartStats stats() const;
    bool dtr() const;
    std::int64_t characterTimeNs() const;
    LineEnd& line();
    // Bytes handed over by the line that have not finished shifting in.
    std::size_t inputPending() const;
    // The bound on inputPending beyond which a line end is asked to hold back.
    static constexpr std::size_t kInputLimit = 512;

private:
    void lineByte(std::uint8_t byte, std::int64_t earliestStartNs) override;
    std::size_t inputRoom() const override;

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvix
