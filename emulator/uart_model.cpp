#include "emulator/uart_model.h"

#include "uart/line_format.h"
#include "uart/registers.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace tarvix {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLongAgo = std::numeric_limits<std::int64_t>::min();
constexpr std::uint8_t kLineErrorBits =
    reg::kLsrOverrun | reg::kLsrParityError | reg::kLsrFramingError | reg::kLsrBreak;

}  // namespace

UartModel::UartModel(UartKind kind, LineEnd* line, TraceListener* trace)
    : part_(&PartOf(kind)),
      line_(line),
      trace_(trace),
      nowNs_(kLongAgo),
      lastReceiveEndNs_(kLongAgo),
      lastWireEndNs_(kLongAgo),
      resumedAtNs_(kLongAgo) {
    retime();
}

// --- predicates ---

bool UartModel::latchOpen() const { return lcr_ & reg::kLcrDivisorLatch; }
bool UartModel::loopMode() const { return mcr_ & reg::kMcrLoop; }
bool UartModel::dtr() const { return mcr_ & reg::kMcrDtr; }
bool UartModel::rts() const { return mcr_ & reg::kMcrRts; }
std::uint32_t UartModel::divisor() const { return static_cast<std::uint32_t>(dll_ | (dlm_ << 8)); }

std::size_t UartModel::fifoDepth() const {
    if (!fifoEnabled_) return 1;
    return fifo64_ ? part_->fifoDepth64 : part_->fifoDepth;
}

std::int64_t UartModel::now(std::int64_t ns) {
    // A caller's clock may lag another's by a little; the part's time never goes back.
    nowNs_ = std::max(nowNs_, ns);
    return nowNs_;
}

// What the status bits and the event loop take for granted.
void UartModel::checkInvariants() const {
    // TEMT reads 0 only while a byte shifts, waits behind the shifter or the part is stuck.
    assert(stuck() || shifter_ || (txFifo_.empty() && driverQueue_.empty()));
    assert(!shifter_ || shifter_->endNs >= shifter_->startNs);
    assert(txFifo_.size() <= fifoDepth());
    assert(rxFifo_.size() <= fifoDepth());
    assert(fifoDepth() >= 1);
}

void UartModel::retime() { charNs_ = CharacterTimeNs(lcr_, divisor()); }

void UartModel::record(TraceEvent::Kind kind, std::int64_t atNs, std::uint8_t byte, std::uint8_t lineErrors) {
    if (trace_) trace_->traceEvent({kind, atNs, byte, lcr_, divisor(), lineErrors});
}

// --- time ---

// A byte completes at its time on the far wire; one that waited for room enters the moment room
// comes, so the part catches up with the far end instead of falling behind it.
std::int64_t UartModel::receiveDoneNs() const {
    if (receiveHeld_ || receiveQueue_.empty()) return kNever;
    return std::max(dueNs(receiveQueue_.front()), resumedAtNs_);
}

// A wire's byte follows the one before at the rate the part runs at when it shifts in.
std::int64_t UartModel::dueNs(const InputByte& in) const {
    if (in.read) return in.atNs;
    return std::max({in.atNs, lastReceiveEndNs_, resumedAtNs_}) + charNs_;
}

std::optional<std::int64_t> UartModel::nextEventNs() const {
    std::int64_t at = shifter_ ? shifter_->endNs : kNever;
    at = std::min(at, receiveDoneNs());
    if (at == kNever) return std::nullopt;
    return at;
}

// Plays every line event up to the time in order, each at its own time, so
// bytes complete when they would on the part whoever looks at them later.
void UartModel::advanceTo(std::int64_t nowNs) {
    const std::int64_t t = now(nowNs);
    for (;;) {
        const std::int64_t txAt = shifter_ ? shifter_->endNs : kNever;
        const std::int64_t rxAt = receiveDoneNs();
        if (std::min(txAt, rxAt) > t) break;
        if (txAt <= rxAt)
            finishShift();
        else
            finishReceive(rxAt);
    }
    checkInvariants();
}

bool UartModel::lineInput(std::uint8_t byte, std::int64_t earliestStartNs, std::uint8_t lsrErrors) {
    return queueInput({byte, earliestStartNs, lsrErrors, false});
}

// Our last stop bit at or before the time, kLongAgo with none.
std::int64_t UartModel::sentBeforeNs(std::int64_t atNs) const {
    std::int64_t sent = kLongAgo;
    for (const std::int64_t t : txEnds_)
        if (t <= atNs) sent = t;
    return sent;
}

bool UartModel::lineInputRead(std::uint8_t byte, std::int64_t readNs, std::size_t bytesAfter, std::uint8_t lsrErrors,
                              bool afterHold, std::size_t bytesBefore) {
    const std::int64_t laidBack = readNs - static_cast<std::int64_t>(bytesAfter) * charNs_;
    // A far end that is no line (a pty, a socket) hands over an answer faster than the line
    // rate: it cannot have started before what we had sent by the read had reached it.
    const std::int64_t sentBefore = sentBeforeNs(readNs);
    const std::int64_t heard =
        sentBefore == kLongAgo ? kLongAgo : sentBefore + static_cast<std::int64_t>(bytesBefore + 1) * charNs_;
    // The byte after the last one on the far wire, but never later than the read that brought it
    // (or the answer's own line time): a far wire timed ahead of its reads would fall behind the
    // device for good.
    const std::int64_t next =
        lastWireEndNs_ == kLongAgo ? laidBack : std::min(lastWireEndNs_ + charNs_, std::max(readNs, heard));
    // Held in the kernel's buffer behind our own full input, the read's lateness is no gap.
    const std::int64_t end = std::max(afterHold ? next : std::max(laidBack, next), heard);
    if (loopMode()) return false;
    lastWireEndNs_ = end;
    // Where the far end waits, the byte is on the far wire whatever the receiver does: it is
    // told now, at that time, so the part's hold-back never shows as a gap in the frame.
    if (farEndWaits_) {
        TraceEvent e{TraceEvent::Kind::ByteReceived,
                     end,
                     byte,
                     lcr_,
                     divisor(),
                     static_cast<std::uint8_t>(lsrErrors & kLineErrorBits)};
        readBounds(e, end - charNs_, readNs, sentBefore);
        if (trace_) trace_->traceEvent(e);
    }
    // Not in the receiver before the line end had it.
    if (!farEndWaits_) return queueInput({byte, readNs, lsrErrors, false, sentBefore});
    return queueInput({byte, std::max(end, readNs), lsrErrors, true});
}

// What a read proves of a byte's start, placed at startNs. The far end handed it over by the read,
// so it began no later; a device behind a kernel's tty took its line time before that, but a
// program (a pty's peer, a port server's test station) writes a whole answer at once, and a read
// cannot tell the two apart. It began no earlier than our last stop bit before the read, where the
// far end heard the request it answers; with nothing sent, the placement is all there is.
void UartModel::readBounds(TraceEvent& e, std::int64_t startNs, std::int64_t readNs, std::int64_t sentBefore) const {
    e.startLaterNs = std::max<std::int64_t>(0, readNs - startNs);
    e.startEarlierNs = sentBefore == kLongAgo ? 0 : std::max<std::int64_t>(0, startNs - sentBefore);
}

void UartModel::receive(const LineInput& input, std::uint8_t firstErrors) {
    const std::size_t count = input.bytes.size();
    const bool read = input.timing == LineInput::Timing::Read;
    const bool laidBack = read && farEndWaits_;
    // The part as it was at the read: what it had sent by then is what the far end heard.
    if (read) advanceTo(input.atNs);
    const std::int64_t sentBefore = read ? sentBeforeNs(input.atNs) : kLongAgo;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t errors = i == 0 ? firstErrors : 0;
        if (i + 1 == count) errors |= input.lastErrors;
        if (laidBack)
            lineInputRead(input.bytes[i], input.atNs, count - 1 - i, errors, input.afterHold, i);
        else if (read)
            queueInput({input.bytes[i], input.atNs, errors, false, sentBefore});
        else
            lineInput(input.bytes[i], input.atNs, errors);
    }
}

bool UartModel::queueInput(const InputByte& in) {
    // In loop mode the part's serial input is cut off from the pin.
    if (loopMode()) return false;
    receiveQueue_.push_back(
        {in.byte, in.atNs, static_cast<std::uint8_t>(in.errors & kLineErrorBits), in.read, in.sentBeforeNs});
    ++stats_.fromLine;
    return true;
}

// --- transmitter ---

void UartModel::startShift(std::uint8_t byte, std::int64_t atNs) {
    shifter_ = Shift{byte, atNs, atNs + charNs_};
    record(TraceEvent::Kind::ByteStart, atNs, byte);
}

void UartModel::loadShifter(std::int64_t atNs) {
    if (stuck()) return;
    if (!txFifo_.empty()) {
        startShift(txFifo_.front(), atNs);
        txFifo_.pop_front();
    } else if (!driverQueue_.empty()) {
        startShift(driverQueue_.front(), atNs);
        driverQueue_.pop_front();
    }
}

void UartModel::finishShift() {
    assert(shifter_);
    const Shift done = *shifter_;
    shifter_.reset();
    record(TraceEvent::Kind::ByteEnd, done.endNs, done.byte);
    ++stats_.transmitted;
    constexpr std::size_t kTxEndsKept = 32;
    txEnds_.push_back(done.endNs);
    if (txEnds_.size() > kTxEndsKept) txEnds_.pop_front();
    if (loopMode()) {
        receiveQueue_.push_back({done.byte, done.startNs, 0, false});
        ++stats_.loopedBack;
    } else if (line_) {
        line_->transmit(done.byte, done.startNs, done.endNs);  // may hand a byte back at once (a loopback plug)
    }
    // The next byte follows with no gap, as the part's shifter reloads on the stop bit.
    loadShifter(done.endNs);
}

void UartModel::writeThr(std::uint8_t value, std::int64_t atNs) {
    if (txFifo_.size() < fifoDepth()) {
        txFifo_.push_back(value);
    } else if (!fifoEnabled_) {
        txFifo_.back() = value;  // a byte written while one waits in THR replaces it, as on the part
    } else {
        ++stats_.txDropped;  // a full FIFO takes nothing more
    }
    if (!shifter_) loadShifter(atNs);
}

void UartModel::driverWrite(std::string_view bytes, std::int64_t nowNs) {
    const std::int64_t t = now(nowNs);
    advanceTo(t);
    for (const char c : bytes) driverQueue_.push_back(static_cast<std::uint8_t>(c));
    if (!shifter_) loadShifter(t);
}

void UartModel::setFault(UartFault fault, std::int64_t nowNs) {
    const std::int64_t t = now(nowNs);
    advanceTo(t);
    fault_ = fault;
    if (!shifter_) loadShifter(t);
}

// --- receiver ---

void UartModel::finishReceive(std::int64_t atNs) {
    assert(!receiveQueue_.empty());
    const InputByte in = receiveQueue_.front();
    receiveQueue_.pop_front();
    lastReceiveEndNs_ = atNs;
    const bool full = rxFifo_.size() >= fifoDepth();
    if (in.read) {
        noteHold(in.atNs, atNs);
    } else {
        // The log shows a byte's own line errors, and an overrun where it finds the receiver full.
        TraceEvent e{TraceEvent::Kind::ByteReceived,
                     atNs,
                     in.byte,
                     lcr_,
                     divisor(),
                     static_cast<std::uint8_t>(in.errors | (full ? reg::kLsrOverrun : 0))};
        // A read's byte shifts in from the read on: it began on the far end no later than that.
        if (in.sentBeforeNs) readBounds(e, atNs - charNs_, atNs - charNs_, *in.sentBeforeNs);
        if (trace_) trace_->traceEvent(e);
    }
    if (in.errors) ++stats_.lineErrors;
    // The far end lost a byte on its own line before this one.
    if (in.errors & reg::kLsrOverrun) overrun_ = true;
    const ReceivedByte got{in.byte, static_cast<std::uint8_t>(in.errors & ~reg::kLsrOverrun)};
    if (!full) {
        rxFifo_.push_back(got);
        ++stats_.received;
        // Full now: a far end that waits sends no next start bit until a read makes room.
        if (farEndWaits_ && !loopMode() && rxFifo_.size() >= fifoDepth()) receiveHeld_ = true;
        return;
    }
    // Full: a 16450's new byte overwrites RBR; a FIFO keeps what it holds and the new byte is lost.
    // Either way one byte is gone.
    overrun_ = true;
    ++stats_.overruns;
    if (!fifoEnabled_) rxFifo_.back() = got;
}

// Consecutive waits make one stretch; it is told once it is over.
void UartModel::noteHold(std::int64_t dueNs, std::int64_t atNs) {
    const std::int64_t waited = atNs - dueNs;
    if (waited <= 0) {
        endHold();
        return;
    }
    longestHoldNs_ = std::max(longestHoldNs_, waited);
    if (hold_ && dueNs <= hold_->endNs) {
        hold_->endNs = atNs;
        hold_->longestNs = std::max(hold_->longestNs, waited);
    } else {
        endHold();
        hold_ = Hold{dueNs, atNs, waited};
        record(TraceEvent::Kind::ReceiveHeld, dueNs);
    }
    if (receiveQueue_.empty()) endHold();
}

void UartModel::endHold() {
    if (!hold_) return;
    if (trace_) {
        TraceEvent e{TraceEvent::Kind::ReceiveResumed, hold_->endNs, 0, lcr_, divisor()};
        e.spanNs = hold_->longestNs;
        trace_->traceEvent(e);
    }
    hold_.reset();
}

void UartModel::setFarEndWaits(bool waits) {
    farEndWaits_ = waits;
    if (!waits && receiveHeld_) {
        receiveHeld_ = false;
        resumedAtNs_ = nowNs_;
    }
}

void UartModel::receiverRoomMade() {
    if (!receiveHeld_ || rxFifo_.size() >= fifoDepth()) return;
    receiveHeld_ = false;
    resumedAtNs_ = nowNs_;
}

std::uint8_t UartModel::readRbr() {
    if (!rxFifo_.empty()) {
        lastRead_ = rxFifo_.front().byte;
        rxFifo_.pop_front();
        receiverRoomMade();
    }
    return lastRead_;
}

void UartModel::clearReceiveFifo() {
    rxFifo_.clear();
    overrun_ = false;
    receiverRoomMade();
}

// --- status ---

std::uint8_t UartModel::lineStatus() const {
    std::uint8_t v = 0;
    if (!rxFifo_.empty()) v |= reg::kLsrDataReady | rxFifo_.front().errors;
    if (overrun_) v |= reg::kLsrOverrun;
    if (!stuck()) {
        if (txFifo_.empty()) v |= reg::kLsrThrEmpty;
        // The far end's own transmitter counts too: DTR must not drop while a device still sends.
        if (!transmitterBusy() && !(line_ && line_->transmitterBusy())) v |= reg::kLsrTransmitterEmpty;
    }
    return v;
}

std::uint8_t UartModel::readIir() const {
    std::uint8_t v = reg::kIirNoInterrupt;
    if (fifoEnabled_) v |= reg::kIirFifosEnabled;
    if (fifoEnabled_ && fifo64_) v |= reg::kIirFifo64;
    return v;
}

void UartModel::writeFcr(std::uint8_t value) {
    if (!part_->hasFcr) return;  // no FIFO control register to land on
    if (part_->fifoDepth64 && latchOpen()) {
        const bool want64 = value & reg::kFcrFifo64;
        if (want64 != fifo64_) {
            fifo64_ = want64;
            txFifo_.clear();
            clearReceiveFifo();
        }
    }
    const bool enable = value & reg::kFcrEnable;
    if (enable != fifoEnabled_) {
        // Switching the FIFOs on or off empties them.
        fifoEnabled_ = enable;
        txFifo_.clear();
        clearReceiveFifo();
    }
    if (!enable) return;  // the other bits are taken only with the enable bit
    if (value & reg::kFcrClearReceive) clearReceiveFifo();
    if (value & reg::kFcrClearTransmit) txFifo_.clear();  // the byte in the shifter goes on
    if ((value & (reg::kFcrClearReceive | reg::kFcrClearTransmit)) && line_)
        line_->fifoCleared(value & reg::kFcrClearReceive, value & reg::kFcrClearTransmit);
    fcrTrigger_ = value & reg::kFcrTriggerMask;
}

std::uint8_t UartModel::readMsr() {
    const std::uint8_t v = modemInputs_ | modemDeltas_;
    modemDeltas_ = 0;
    return v;
}

void UartModel::updateModemInputs() {
    std::uint8_t inputs = 0;
    // Nothing drives the modem inputs of our line ends; in loop mode the outputs do.
    if (loopMode()) {
        if (mcr_ & reg::kMcrRts) inputs |= reg::kMsrCts;
        if (mcr_ & reg::kMcrDtr) inputs |= reg::kMsrDsr;
        if (mcr_ & reg::kMcrOut1) inputs |= reg::kMsrRi;
        if (mcr_ & reg::kMcrOut2) inputs |= reg::kMsrDcd;
    }
    const std::uint8_t changed = inputs ^ modemInputs_;
    if (changed & reg::kMsrCts) modemDeltas_ |= reg::kMsrDeltaCts;
    if (changed & reg::kMsrDsr) modemDeltas_ |= reg::kMsrDeltaDsr;
    if (changed & reg::kMsrDcd) modemDeltas_ |= reg::kMsrDeltaDcd;
    if ((modemInputs_ & reg::kMsrRi) && !(inputs & reg::kMsrRi)) modemDeltas_ |= reg::kMsrTrailingEdgeRi;
    modemInputs_ = inputs;
}

void UartModel::writeMcr(std::uint8_t value) {
    const std::uint8_t old = mcr_;
    mcr_ = value & reg::kMcrMask;
    const std::uint8_t changed = old ^ mcr_;
    if (changed & reg::kMcrDtr) record(dtr() ? TraceEvent::Kind::DtrRaised : TraceEvent::Kind::DtrDropped, nowNs_);
    if (changed & reg::kMcrRts) record(rts() ? TraceEvent::Kind::RtsRaised : TraceEvent::Kind::RtsDropped, nowNs_);
    updateModemInputs();
    const bool dtrPin = dtr() && !loopMode();
    const bool rtsPin = rts() && !loopMode();
    if (dtrPin != dtrPin_ || rtsPin != rtsPin_) {
        dtrPin_ = dtrPin;
        rtsPin_ = rtsPin;
        if (line_) line_->modemControl(dtrPin, rtsPin);
    }
}

void UartModel::writeLcr(std::uint8_t value) {
    const bool wasOpen = latchOpen();
    const std::uint8_t oldShape = lcr_ & reg::kLcrFrameShapeMask;
    lcr_ = value;
    retime();
    // The line runs in a new format when the latch closes, and when the frame shape changes while
    // it stays closed (a shape set after the divisor).
    const bool shapeChanged = (lcr_ & reg::kLcrFrameShapeMask) != oldShape;
    if (!latchOpen() && (wasOpen || shapeChanged) && line_)
        line_->lineSettings(LineFormatFromRegisters(divisor(), lcr_));
}

// --- the two switches ---

std::uint8_t UartModel::in(std::uint16_t offset, std::int64_t nowNs) {
    advanceTo(nowNs);
    if (fault_ == UartFault::Absent) return reg::kFloatingBus;
    return readRegister(offset);
}

void UartModel::out(std::uint16_t offset, std::uint8_t value, std::int64_t nowNs) {
    advanceTo(nowNs);
    if (fault_ == UartFault::Absent) return;
    writeRegister(offset, value, nowNs_);
    checkInvariants();
}

std::uint8_t UartModel::readRegister(std::uint16_t offset) {
    switch (offset) {
        case reg::kRbr: return latchOpen() ? dll_ : readRbr();
        case reg::kIer: return latchOpen() ? dlm_ : ier_;
        case reg::kIir: return readIir();
        case reg::kLcr: return lcr_;
        case reg::kMcr: return mcr_;
        case reg::kLsr: {
            const std::uint8_t v = lineStatus();
            // OE, and the next byte's PE, FE and BI, last until the status is read.
            overrun_ = false;
            if (!rxFifo_.empty()) rxFifo_.front().errors = 0;
            return v;
        }
        case reg::kMsr: return readMsr();
        case reg::kScr: return scr_;
        default: return reg::kFloatingBus;
    }
}

void UartModel::writeRegister(std::uint16_t offset, std::uint8_t value, std::int64_t atNs) {
    switch (offset) {
        case reg::kThr:
            if (latchOpen()) {
                dll_ = value;
                retime();
            } else {
                writeThr(value, atNs);
            }
            break;
        case reg::kIer:
            if (latchOpen()) {
                dlm_ = value;
                retime();
            } else {
                ier_ = value & reg::kIerMask;
            }
            break;
        case reg::kFcr: writeFcr(value); break;
        case reg::kLcr: writeLcr(value); break;
        case reg::kMcr: writeMcr(value); break;
        case reg::kLsr: break;  // factory test only on the part
        case reg::kMsr: break;
        case reg::kScr: scr_ = value; break;
        default: break;
    }
}

}  // namespace tarvix
