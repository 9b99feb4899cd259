// emulator: what the emulated UART's serial line is plugged into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace tarvix {

// Declared only: the comm control has Parity and StopBits names of its own.
struct LineFormat;

// The UART side of a line end: bytes arriving from the wire.
class LineReceiver {
public:
    virtual ~LineReceiver() = default;
    // A byte came in; it may start shifting into the receiver no earlier than
    // earliestStartNs (clock time). Callable from any thread.
    virtual void lineByte(std::uint8_t byte, std::int64_t earliestStartNs) = 0;
    // The same for a byte that came with errors on the far end's own line, as
    // LSR's OE, PE, FE and BI bits (a real device's driver counted them).
    virtual void lineByteWithErrors(std::uint8_t byte, std::int64_t earliestStartNs, std::uint8_t /*lsrErrors*/) {
        lineByte(byte, earliestStartNs);
    }
    // The bytes of one read from a kernel's buffer or a socket, at readNs: they lay back to back
    // on the far wire, the last one's stop bit ending at the read. lastErrors go with the last.
    // afterHold: the line end left them there a while, as the UART had no room; they follow the
    // bytes before them with no gap, the read's lateness being ours.
    virtual void lineBytesRead(const std::uint8_t* bytes, std::size_t count, std::int64_t readNs,
                               std::uint8_t lastErrors = 0, bool /*afterHold*/ = false) {
        for (std::size_t i = 0; i + 1 < count; ++i) lineByte(bytes[i], readNs);
        if (count) lineByteWithErrors(bytes[count - 1], readNs, lastErrors);
    }
    // How many more bytes lineByte takes now without its queue growing past
    // its bound. A line end that can hold back (a pty) reads no more than this,
    // so the peer feels the push-back; one that cannot simply hands them over.
    virtual std::size_t inputRoom() const { return std::numeric_limits<std::size_t>::max(); }
    // The far end's receiver saw these line errors (LSR overrun, parity, framing,
    // break bits); they go with the next byte handed over. Callable from any thread.
    virtual void lineError(std::uint8_t /*lsrBits*/) {}
};

class LineEnd {
public:
    virtual ~LineEnd() = default;
    // Called once by the UART before any traffic.
    virtual void connect(LineReceiver* receiver) = 0;
    // Whether the far end can wait while the receiver is full: the bytes stay
    // in a kernel's buffer behind the line end, as with hardware flow control.
    // A wire (the loopback plug, the flood line) cannot.
    virtual bool farEndCanWait() const { return false; }
    // A byte left the transmitter: its start bit began at startNs and its stop
    // bit ended at endNs. Never blocks the UART.
    virtual void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) = 0;

    // The hooks below are called with the UART's lock held: none may block.
    // The divisor latch closed: the line runs in this format from now on.
    virtual void lineSettings(const LineFormat& /*format*/) {}
    // The part's DTR and RTS pins changed (loop mode holds both inactive).
    virtual void modemControl(bool /*dtr*/, bool /*rts*/) {}
    // FCR's clear bits were written: the part emptied its receive and/or transmit FIFO.
    virtual void fifoCleared(bool /*receive*/, bool /*transmit*/) {}
    // Whether bytes given to transmit() are still leaving the far end's own
    // transmitter (a real device's driver); TEMT waits for them too.
    virtual bool transmitterBusy() { return false; }

    // Never with the UART's lock held. Why the far end does not run at `asked`, the format the
    // UART was last set to ("runs at 8N1"); empty where it does, or cannot tell. A line that
    // takes its settings on a thread of its own or from a server waits for them up to waitNs.
    virtual std::string formatRefusal(const LineFormat& /*asked*/, std::int64_t /*waitNs*/) { return {}; }
};

}  // namespace tarvix
