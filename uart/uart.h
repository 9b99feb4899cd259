// uart: register addresses, line set-up, DTR and polled transmit/receive over the port-I/O seam.
#pragma once

#include "platform/errors.h"
#include "uart/line_format.h"
#include "uart/uart_state.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarvix {

class Clock;
class PortIo;

// A register address of the calling thread's UART (TheUart()), as the window's code names it.
class UartAddress {
public:
    constexpr explicit UartAddress(std::atomic<std::uint16_t> UartState::*field) : field_(field) {}
    std::uint16_t load() const { return (TheUart().*field_).load(); }
    operator std::uint16_t() const { return load(); }
    const UartAddress& operator=(std::uint16_t value) const {
        (TheUart().*field_).store(value);
        return *this;
    }

private:
    std::atomic<std::uint16_t> UartState::*field_;
};

// Register addresses, all 0 until SetPortBase first runs: the names the
// window's code uses, kept in the UART state (uart/uart_state.h).
inline constexpr UartAddress PortBase{&UartState::base};
inline constexpr UartAddress PortTHR{&UartState::thr};
inline constexpr UartAddress PortRBR{&UartState::rbr};
inline constexpr UartAddress PortDLL{&UartState::dll};
inline constexpr UartAddress PortDLM{&UartState::dlm};
inline constexpr UartAddress PortLCR{&UartState::lcr};
inline constexpr UartAddress PortMCR{&UartState::mcr};
inline constexpr UartAddress PortLSR{&UartState::lsr};
inline constexpr UartAddress PortFCR{&UartState::fcr};  // FIFO control (write)
inline constexpr UartAddress PortIIR{&UartState::iir};  // interrupt identification (read)

// ReadByte's result when no byte waits; callers test the high byte only.
constexpr std::uint16_t NoByte = 0xFF00;

// The transmitter did not empty within the bound of a wait.
class ETransmitterTimeout : public Exception {
public:
    using Exception::Exception;
};

// Nothing answers at the base: the line status reads as an empty bus does.
class ENoUart : public Exception {
public:
    using Exception::Exception;
};

// The program is ending: a send in progress stopped at its next byte, DTR dropped.
class ETransmitStopped : public Exception {
public:
    using Exception::Exception;
};

// Asked from a signal handler (async-signal-safe): every transmit wait and
// SendBlock's next byte end with ETransmitStopped until cleared.
void RequestTransmitStop();
void ClearTransmitStop();
bool TransmitStopRequested();

// The seam every access goes through; the program sets it once at start
// (tests and benches bind it for a scope with UartBinding).
void SetPortIo(PortIo* io);
PortIo& CurrentPortIo();
// The clock the transmit waits measure their bound with (the steady clock by default).
void SetUartClock(Clock* clock);

// What the polled routines saw, for the line log where the line has no trace (the
// direct backend). Called on the polling thread, under ReadByte's lock for a
// byte read: it must not block.
class LineObserver {
public:
    // One Send as its own timings show it, on the UART clock.
    struct SentBlock {
        std::vector<std::uint8_t> bytes;
        std::int64_t dtrUpNs = 0;
        std::int64_t firstWriteNs = 0;  // the first byte written to THR
        std::int64_t emptyNs = 0;       // TEMT seen after the last byte
        std::int64_t dtrDownNs = 0;
        // The longest wait beyond the line time of what was written before it:
        // what the sender can tell of a gap inside the frame.
        std::int64_t largestGapNs = 0;
    };
    virtual ~LineObserver() = default;
    virtual void byteRead(std::uint8_t byte, std::uint8_t lineStatus, std::int64_t atNs) = 0;
    virtual void blockSent(const SentBlock& block) = 0;
};
void SetLineObserver(LineObserver* observer);

void SetPortBase(std::uint16_t base);
// Programs the divisor and 8N1, then the FIFOs.
void SetBaudRate(std::uint32_t baud);
// Programs the frame shape of `shape` (data bits, parity, stop bits) into LCR, the divisor as
// SetBaudRate left it; SetBaudRate goes back to 8N1. Throws Exception for a shape no part has,
// before anything is written.
void SetFrameShape(const LineFormat& shape);
// Why the line does not carry `asked` (the rate and shape just set): empty where it does, or
// where no backend can tell. Waits a short while for a line that learns it from its device.
std::string LineRefusal(const LineFormat& asked);
void SetPortAndBaud(std::string_view ioText, std::string_view baudText);
void DtrOn();
void DtrOff();

// A DTR-framed stretch: DTR raised on entry and dropped on every exit, exceptions
// included, since a transmitter-enable left raised would block every other station
// on the bus. A drop that fails while unwinding is swallowed; end() reports it.
class DtrFrame {
public:
    struct Adopt {};
    static constexpr Adopt kAdopt{};

    DtrFrame() { DtrOn(); }
    // Takes over a DTR that may be raised already, raising nothing (the program's exit).
    explicit DtrFrame(Adopt) {}
    ~DtrFrame();
    DtrFrame(const DtrFrame&) = delete;
    DtrFrame& operator=(const DtrFrame&) = delete;

    // Drops DTR now; throws what the port throws.
    void end();
    // Leaves DTR raised on exit: something else drops it (the user, the comm control).
    void keepRaised() { open_ = false; }

private:
    bool open_ = true;
};

void SendByte(std::uint8_t b);
// pendingChars: characters already queued ahead of the wait (by the comm
// control), which widen its bound.
void WaitTransmitterEmpty(std::size_t pendingChars = 0, std::uint32_t slowestBaud = 0);
std::uint16_t ReadByte();
namespace detail {
std::uint16_t readByteLocked();  // ReadByte's two reads; the caller holds the read lock
}
// As ReadByte, and a byte read is handed to `taken` under the same lock, so
// whichever poller reads a byte, it is handed on before any byte read after it.
template <class Taken>
std::uint16_t ReadByteInto(Taken&& taken) {
    std::lock_guard lock(TheUart().readLock);
    const std::uint16_t r = detail::readByteLocked();
    if (!(r & NoByte)) taken(static_cast<std::uint8_t>(r));
    return r;
}
void SendBlock(const std::uint8_t* bytes, std::int32_t count);

// Reads the line status once; throws ENoUart where it reads as an empty bus
// (no 16450/16550 ever shows every status bit at once).
void CheckUartAnswers();

// The divisor last programmed by SetBaudRate (0 before any).
std::uint32_t ProgrammedDivisor();
// What the part holds each way, as line set-up found it from IIR: 16 or 64 with
// working FIFOs, 1 for a 16450's holding and receive registers (and before any set-up).
std::size_t FifoDepth();
// LCR's frame shape as line set-up last programmed it (8N1 from SetBaudRate until SetFrameShape).
std::uint8_t ProgrammedLineControl();
// The programmed divisor and frame shape, decoded.
LineFormat ProgrammedLineFormat();
// One character of the programmed frame shape at the programmed divisor.
std::int64_t ProgrammedCharacterNs();
// How long a transmit wait may take before it fails: far above the time the
// given characters need at the programmed divisor in the longest frame (12 bits).
// slowestBaud: another rate the transmitter may really run at (the comm control
// opens the port at its own settings), taken where it is slower.
std::int64_t TransmitWaitBoundNs(std::size_t chars, std::uint32_t slowestBaud = 0);

}  // namespace tarvix
