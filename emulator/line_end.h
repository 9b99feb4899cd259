// emulator: what the emulated UART's serial line is plugged into, both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace tarvix {

// Declared only: the comm control has Parity and StopBits names of its own.
struct LineFormat;

// Bytes the far end handed over in one go.
struct LineInput {
    enum class Timing {
        // A wire's: each may start shifting in no earlier than atNs, following the one before
        // at the line rate.
        Wire,
        // One read from a kernel's buffer or a socket at atNs: they lay back to back on the far
        // wire, the last one's stop bit ending at the read.
        Read,
    };
    std::span<const std::uint8_t> bytes;
    std::int64_t atNs = 0;  // clock time
    Timing timing = Timing::Wire;
    // LSR's OE, PE, FE and BI bits the far end's own line gave the last byte.
    std::uint8_t lastErrors = 0;
    // The line end left them where they were a while, as the UART had no room: they follow the
    // bytes before them with no gap, the read's lateness being ours.
    bool afterHold = false;
};

// The UART side of a line end. Callable from any thread.
class LineReceiver {
public:
    virtual ~LineReceiver() = default;
    // How many more bytes receive() takes now without the UART's queue growing past its bound.
    // A line end that can hold back (a pty) reads no more than this, so the peer feels the
    // push-back, and reads again when told roomFreed(); one that cannot simply hands them over.
    virtual std::size_t inputRoom() const { return std::numeric_limits<std::size_t>::max(); }
    virtual void receive(const LineInput& input) = 0;
    // The far end's receiver saw these line errors (LSR overrun, parity, framing, break bits);
    // they go with the next byte handed over.
    virtual void lineError(std::uint8_t /*lsrBits*/) {}
    // Never from a LineEnd hook. Plays the part's line events up to now, so every byte whose stop
    // bit has ended has reached transmit(); gives when the byte now shifting out ends, nullopt
    // when the transmitter has nothing more. A line end that writes whole frames asks this
    // rather than wait for whoever polls the part next.
    virtual std::optional<std::int64_t> transmitterCatchUp() { return std::nullopt; }
};

// The line side, called by the part itself as its events happen, with the UART's lock held:
// none may block.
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
    // bit ended at endNs.
    virtual void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) = 0;
    // The divisor latch closed: the line runs in this format from now on.
    virtual void lineSettings(const LineFormat& /*format*/) {}
    // The part's DTR and RTS pins changed (loop mode holds both inactive).
    virtual void modemControl(bool /*dtr*/, bool /*rts*/) {}
    // FCR's clear bits were written: the part emptied its receive and/or transmit FIFO.
    virtual void fifoCleared(bool /*receive*/, bool /*transmit*/) {}
    // Whether bytes given to transmit() are still leaving the far end's own
    // transmitter (a real device's driver); TEMT waits for them too.
    virtual bool transmitterBusy() { return false; }
    // The earliest time on the UART's clock transmitterBusy() can turn false, given that
    // the part's own transmitter sends until `partQuietNs` (0: no later bound known) and still
    // holds `partBytes` that it has not handed to transmit().
    virtual std::int64_t transmitterQuietNotBeforeNs(std::int64_t /*nowNs*/, std::int64_t /*partQuietNs*/,
                                                     std::size_t /*partBytes*/) {
        return 0;
    }
    // Never with the UART's lock held. While transmitterBusy() waits on a word from a thread of the
    // line's own (a device's driver says its queue emptied), sleeps until that word or maxNs and
    // says true; false at once where nothing is awaited.
    virtual bool awaitTransmitterNews(std::int64_t /*maxNs*/) { return false; }
    // inputRoom() grew: bytes the UART held took their place in the receiver. A line end that
    // left bytes unread for want of room reads again now instead of looking later.
    virtual void roomFreed() {}

    // Never with the UART's lock held. Why the far end does not run at `asked`, the format the
    // UART was last set to ("runs at 8N1"); empty where it does, or cannot tell. A line that
    // takes its settings on a thread of its own or from a server waits for them up to waitNs.
    virtual std::string formatRefusal(const LineFormat& /*asked*/, std::int64_t /*waitNs*/) { return {}; }
};

}  // namespace tarvix
