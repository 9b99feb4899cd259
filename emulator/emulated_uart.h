// emulator: the emulated UART behind the port-I/O seam: the part model, its lock, its service thread and its line.
#pragma once

#include "emulator/line_end.h"
#include "emulator/uart_model.h"
#include "trace/line_trace.h"
#include "uart/port_io.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarvix {

class Clock;

// Whether a line end whose far end can wait (a pty, a device) holds its bytes
// back while the receiver is full, or acts as a wire that overruns.
enum class LineFlow { Hold, None };

class EmulatedUart final : public PortIo, private LineReceiver, private TraceListener {
public:
    // A null line means nothing is plugged in: bytes sent vanish, none arrive.
    EmulatedUart(Clock& clock, std::unique_ptr<LineEnd> line, UartKind kind = UartKind::U16550A,
                 LineFlow flow = LineFlow::Hold);
    ~EmulatedUart() override;

    // The seam: answers at the eight ports from the base last announced.
    std::uint8_t in(std::uint16_t port) override;
    void out(std::uint16_t port, std::uint8_t value) override;
    void baseChanged(std::uint16_t base) override;
    void setArrivalBell(WakeBell* bell) override;
    // The line end's answer, asked without the part's lock.
    std::string lineRefusal(const LineFormat& asked, std::int64_t waitNs) override;
    std::int64_t transmitterHeldForNs() override;
    bool awaitTransmitterNews(std::int64_t maxNs) override;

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

    // Brings the model up to the clock's time (the service thread calls this so
    // bytes leave even when nobody polls).
    void advance();

    LineTrace& trace();
    EmulatedUartStats stats() const;
    UartKind kind() const;
    // The far end holds its bytes back while the receiver is full: no overrun.
    bool farEndWaits() const;
    bool dtr() const;
    std::int64_t characterTimeNs() const;
    std::size_t fifoDepth() const;
    LineEnd& line();
    // Bytes handed over by the line that have not finished shifting in.
    std::size_t inputPending() const;
    // The bound on inputPending beyond which a line end is asked to hold back.
    static constexpr std::size_t kInputLimit = 512;

private:
    std::size_t inputRoom() const override;
    void receive(const LineInput& input) override;
    void lineError(std::uint8_t lsrBits) override;
    std::optional<std::int64_t> transmitterCatchUp() override;
    // Every event the model records, with the lock held.
    void traceEvent(const TraceEvent& event) override;

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvix
