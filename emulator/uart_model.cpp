#include "emulator/uart_model.h"

#include "uart/registers.h"

#include <algorithm>
#include <limits>

namespace tarvix {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLongAgo = std::numeric_limits<std::int64_t>::min();

std::int64_t divideRoundingUp(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

std::optional<UartKind> UartKindFromName(std::string_view name) {
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750})
        if (name == UartKindName(kind)) return kind;
    return std::nullopt;
}

const char* UartKindName(UartKind kind) {
    switch (kind) {
        case UartKind::U16450: return "16450";
        case UartKind::U16550A: return "16550a";
        case UartKind::U16750: return "16750";
    }
    return "?";
}

std::int64_t CharacterTimeNs(std::uint8_t lcr, std::uint32_t divisor) {
    const std::int64_t d = divisor ? divisor : reg::kDivisorZeroMeans;
    const int dataBits = reg::kLcrMinDataBits + (lcr & reg::kLcrWordLengthMask);
    const int parityBits = (lcr & reg::kLcrParityEnable) ? 1 : 0;
    // Counted in half bits: five data bits with "two" stop bits get one and a half.
    int stopHalfBits = 2;
    if (lcr & reg::kLcrTwoStopBits) stopHalfBits = dataBits == reg::kLcrMinDataBits ? 3 : 4;
    const std::int64_t halfBits = 2 * (1 + dataBits + parityBits) + stopHalfBits;
    return divideRoundingUp(halfBits * d * kNsPerSecond, 2 * std::int64_t{reg::kDivisorClock});
}

UartModel::UartModel(UartKind kind, UartModelSink* sink)
    : kind_(kind), sink_(sink), nowNs_(kLongAgo), lastReceiveEndNs_(kLongAgo) {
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
    return fifo64_ ? reg::kFifoDepth16750 : reg::kFifoDepth16550;
}

std::int64_t UartModel::now(std::int64_t ns) {
    nowNs_ = std::max(nowNs_, ns);
    return nowNs_;
}

void UartModel::retime() { charNs_ = CharacterTimeNs(lcr_, divisor()); }

void UartModel::record(TraceEvent::Kind kind, std::int64_t atNs, std::uint8_t byte, std::uint8_t lineErrors) {
    if (sink_) sink_->traced({kind, atNs, byte, lcr_, divisor(), lineErrors});
}

// --- time ---

std::int64_t UartModel::receiveDoneNs() const {
    return std::max(receiveQueue_.front().earliestStartNs, lastReceiveEndNs_) + charNs_;
}

std::optional<std::int64_t> UartModel::nextEventNs() const {
    std::int64_t at = shifter_ ? shifter_->endNs : kNever;
    if (!receiveQueue_.empty()) at = std::min(at, receiveDoneNs());
    if (at == kNever) return std::nullopt;
    return at;
}

// Plays every line event up to the time in order, each at its own time, so
// bytes complete when they would on the part whoever looks at them later.
void UartModel::advanceTo(std::int64_t nowNs) {
    const std::int64_t t = now(nowNs);
    for (;;) {
        const std::int64_t txAt = shifter_ ? shifter_->endNs : kNever;
        const std::int64_t rxAt = receiveQueue_.empty() ? kNever : receiveDoneNs();
        if (std::min(txAt, rxAt) > t) break;
        if (txAt <= rxAt)
            finishShift();
        else
            finishReceive(rxAt);
    }
}

bool UartModel::lineInput(std::uint8_t byte, std::int64_t earliestStartNs) {
    // In loop mode the part's serial input is cut off from the pin.
    if (loopMode()) return false;
    receiveQueue_.push_back({byte, earliestStartNs});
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
    const Shift done = *shifter_;
    shifter_.reset();
    record(TraceEvent::Kind::ByteEnd, done.endNs, done.byte);
    ++stats_.transmitted;
    if (loopMode()) {
        receiveQueue_.push_back({done.byte, done.startNs});
        ++stats_.loopedBack;
    } else if (sink_) {
        sink_->transmitted(done.byte, done.startNs, done.endNs);  // may hand a byte back at once (a loopback plug)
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
    const InputByte in = receiveQueue_.front();
    receiveQueue_.pop_front();
    lastReceiveEndNs_ = atNs;
    const bool full = rxFifo_.size() >= fifoDepth();
    record(TraceEvent::Kind::ByteReceived, atNs, in.byte, full ? reg::kLsrOverrun : 0);
    if (!full) {
        rxFifo_.push_back(in.byte);
        ++stats_.received;
        return;
    }
    // Full: a 16450's new byte overwrites RBR; a FIFO keeps what it holds and the new byte is lost.
    // Either way one byte is gone.
    overrun_ = true;
    ++stats_.overruns;
    if (!fifoEnabled_) rxFifo_.back() = in.byte;
}

std::uint8_t UartModel::readRbr() {
    if (!rxFifo_.empty()) {
        lastRead_ = rxFifo_.front();
        rxFifo_.pop_front();
    }
    return lastRead_;
}

void UartModel::clearReceiveFifo() {
    rxFifo_.clear();
    overrun_ = false;
}

// --- status ---

std::uint8_t UartModel::lineStatus() const {
    std::uint8_t v = 0;
    if (!rxFifo_.empty()) v |= reg::kLsrDataReady;
    if (overrun_) v |= reg::kLsrOverrun;
    if (!stuck()) {
        if (txFifo_.empty()) v |= reg::kLsrThrEmpty;
        // The far end's own transmitter counts too: DTR must not drop while a device still sends.
        if (!transmitterBusy() && !(sink_ && sink_->lineTransmitterBusy())) v |= reg::kLsrTransmitterEmpty;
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
    if (kind_ == UartKind::U16450) return;  // no FIFO control register to land on
    if (kind_ == UartKind::U16750 && latchOpen()) {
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
        if (sink_) sink_->modemPinsChanged(dtrPin, rtsPin);
    }
}

void UartModel::writeLcr(std::uint8_t value) {
    const bool wasOpen = latchOpen();
    lcr_ = value;
    retime();
    if (wasOpen && !latchOpen() && sink_) sink_->lineSettingsChanged(divisor(), lcr_);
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
            overrun_ = false;  // OE lasts until the status is read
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
