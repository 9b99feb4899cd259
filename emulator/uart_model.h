// emulator: the part itself, a single-threaded model of a 16450, 16550A or 16750: registers, FIFOs, line timing.
#pragma once

#include "emulator/line_end.h"
#include "emulator/uart_kind.h"
#include "trace/line_trace.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace tarvix {

struct EmulatedUartStats {
    std::uint64_t received = 0;     // bytes completed into the receiver and kept
    std::uint64_t overruns = 0;     // bytes lost because the receiver was full
    std::uint64_t transmitted = 0;  // bytes whose stop bit ended
    std::uint64_t txDropped = 0;    // bytes written to a full transmit FIFO
    std::uint64_t loopedBack = 0;   // bytes sent in loop mode, wired to the receiver inside the part
    std::uint64_t lineErrors = 0;   // bytes that came with a line error from the far end (OE, PE, FE, BI)
    std::uint64_t fromLine = 0;     // bytes the line end handed to the part, in the receiver or still to come
};

// No lock, thread or clock of its own: every call says what time it is, and the
// model plays its line events up to that time first. Time never runs backwards
// for it; an earlier time counts as the latest seen.
class UartModel {
public:
    // The line end hears the part's output, settings and pins as they happen, and the trace
    // every line event; either may be null.
    explicit UartModel(UartKind kind = UartKind::U16550A, LineEnd* line = nullptr, TraceListener* trace = nullptr);

    std::uint8_t in(std::uint16_t offset, std::int64_t nowNs);
    void out(std::uint16_t offset, std::uint8_t value, std::int64_t nowNs);
    // A byte from the wire that may start shifting in no earlier than earliestStartNs.
    // lsrErrors are the LSR error bits (OE, PE, FE, BI) the far end's own line gave it.
    // Returns false when loop mode cuts the serial input off from the pin.
    bool lineInput(std::uint8_t byte, std::int64_t earliestStartNs, std::uint8_t lsrErrors = 0);
    // A byte of a batch read at readNs, with bytesAfter more behind it in the same read: the
    // batch lay back to back on the far wire, its last stop bit ending at the read.
    // afterHold: the line end read them late because the part had no room: they follow the bytes
    // before them with no gap.
    // bytesBefore: the read's bytes ahead of this one.
    bool lineInputRead(std::uint8_t byte, std::int64_t readNs, std::size_t bytesAfter, std::uint8_t lsrErrors = 0,
                       bool afterHold = false, std::size_t bytesBefore = 0);
    // What a line end handed over, as the shell queued it; firstErrors are line errors told
    // before it, going with its first byte. A read is placed on the far wire only where the far
    // end waits: a bare wire's bytes follow one another from the read at the line rate.
    void receive(const LineInput& input, std::uint8_t firstErrors = 0);
    void advanceTo(std::int64_t nowNs);

    void setFault(UartFault fault, std::int64_t nowNs);
    UartFault fault() const { return fault_; }

    // A far end that waits (hardware flow control, a kernel's buffer) starts its
    // next byte only while the receiver has room, so nothing overruns; a wire
    // sends regardless and a full receiver loses the byte.
    void setFarEndWaits(bool waits);
    bool farEndWaits() const { return farEndWaits_; }
    // Whether the line's next byte is held back because the receiver is full.
    bool receiveHeld() const { return receiveHeld_ && !receiveQueue_.empty(); }
    // The longest a byte due on the far wire has waited for room, over the whole run.
    std::int64_t longestHoldNs() const { return longestHoldNs_; }

    // The comm driver's queue: goes out through the same transmitter behind the FIFO.
    void driverWrite(std::string_view bytes, std::int64_t nowNs);
    void driverDiscard() { driverQueue_.clear(); }
    std::size_t driverPending() const { return driverQueue_.size(); }

    UartKind kind() const { return part_->kind; }
    const EmulatedUartStats& stats() const { return stats_; }
    bool dtr() const;
    bool rts() const;
    std::int64_t characterTimeNs() const { return charNs_; }
    std::uint32_t divisor() const;
    std::uint8_t lcr() const { return lcr_; }
    bool fifoEnabled() const { return fifoEnabled_; }
    // Bytes each FIFO holds in the current mode (1: the 16450's registers).
    std::size_t fifoDepth() const;
    std::size_t receiveLevel() const { return rxFifo_.size(); }
    std::size_t transmitLevel() const { return txFifo_.size(); }
    // Bytes from the line that have not finished shifting in.
    std::size_t inputPending() const { return receiveQueue_.size(); }
    bool transmitterBusy() const { return !txFifo_.empty() || shifter_ || !driverQueue_.empty(); }
    // When the byte now shifting out ends its stop bit, or nullopt while the shifter is empty.
    std::optional<std::int64_t> shiftEndNs() const {
        return shifter_ ? std::optional<std::int64_t>(shifter_->endNs) : std::nullopt;
    }
    // When the next line event falls due (a byte's stop bit), or nullopt if none is coming.
    std::optional<std::int64_t> nextEventNs() const;

private:
    struct InputByte {
        std::uint8_t byte;
        // Read: when it is due here (on the far wire and handed over). Otherwise the earliest
        // its start bit may begin, its end following the line rate at the time it shifts in.
        std::int64_t atNs;
        std::uint8_t errors;
        bool read;
        // A read's byte given to a wire: our last stop bit before the read (kLongAgo with none);
        // nullopt for a wire's own byte, timed exactly.
        std::optional<std::int64_t> sentBeforeNs{};
    };
    // One stretch in which bytes due on the far wire waited for room in the receiver.
    struct Hold {
        std::int64_t startNs, endNs, longestNs;
    };
    struct ReceivedByte {
        std::uint8_t byte;
        std::uint8_t errors;  // PE, FE, BI: shown while it is next to be read, until LSR is read
    };
    struct Shift {
        std::uint8_t byte;
        std::int64_t startNs;
        std::int64_t endNs;
    };

    bool latchOpen() const;
    bool loopMode() const;
    bool stuck() const { return fault_ == UartFault::StuckTransmitter; }
    std::int64_t now(std::int64_t ns);
    void checkInvariants() const;
    void retime();
    void record(TraceEvent::Kind kind, std::int64_t atNs, std::uint8_t byte = 0, std::uint8_t lineErrors = 0);

    std::int64_t receiveDoneNs() const;
    void startShift(std::uint8_t byte, std::int64_t atNs);
    void loadShifter(std::int64_t atNs);
    void finishShift();
    void finishReceive(std::int64_t atNs);
    bool queueInput(const InputByte& in);
    std::int64_t sentBeforeNs(std::int64_t atNs) const;
    void readBounds(TraceEvent& e, std::int64_t startNs, std::int64_t readNs, std::int64_t sentBefore) const;
    std::int64_t dueNs(const InputByte& in) const;
    void noteHold(std::int64_t dueNs, std::int64_t atNs);
    void endHold();

    std::uint8_t readRegister(std::uint16_t offset);
    void writeRegister(std::uint16_t offset, std::uint8_t value, std::int64_t atNs);
    void writeThr(std::uint8_t value, std::int64_t atNs);
    std::uint8_t readRbr();
    std::uint8_t lineStatus() const;
    std::uint8_t readIir() const;
    void writeFcr(std::uint8_t value);
    void writeLcr(std::uint8_t value);
    void writeMcr(std::uint8_t value);
    std::uint8_t readMsr();
    void updateModemInputs();
    void clearReceiveFifo();
    void receiverRoomMade();

    const UartPart* part_;
    LineEnd* line_;
    TraceListener* trace_;
    UartFault fault_ = UartFault::None;
    std::int64_t nowNs_;

    std::uint8_t ier_ = 0;
    std::uint8_t lcr_ = 0;
    std::uint8_t mcr_ = 0;
    std::uint8_t scr_ = 0;
    std::uint8_t dll_ = 0;
    std::uint8_t dlm_ = 0;
    std::uint8_t fcrTrigger_ = 0;  // accepted and kept; polling has no use for it
    bool fifoEnabled_ = false;
    bool fifo64_ = false;
    std::int64_t charNs_ = 0;

    std::deque<std::uint8_t> txFifo_;  // THR, or the transmit FIFO
    std::optional<Shift> shifter_;
    std::deque<std::uint8_t> driverQueue_;

    std::deque<ReceivedByte> rxFifo_;  // RBR, or the receive FIFO
    std::uint8_t lastRead_ = 0;        // an empty FIFO reads its last byte again
    bool overrun_ = false;
    std::deque<InputByte> receiveQueue_;
    std::int64_t lastReceiveEndNs_;
    std::int64_t lastWireEndNs_;       // the far wire's last stop bit, as queued
    std::deque<std::int64_t> txEnds_;  // the transmitter's last stop bits, oldest first
    std::optional<Hold> hold_;
    std::int64_t longestHoldNs_ = 0;
    bool farEndWaits_ = false;
    bool receiveHeld_ = false;  // the far end waits for room before its next start bit
    std::int64_t resumedAtNs_;  // when room came after the last hold

    std::uint8_t modemInputs_ = 0;
    std::uint8_t modemDeltas_ = 0;
    bool dtrPin_ = false;
    bool rtsPin_ = false;

    EmulatedUartStats stats_;
};

}  // namespace tarvix
