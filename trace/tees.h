// trace: one listener that tells several, for the trace and for what the polled routines saw.
#pragma once

#include "trace/line_trace.h"
#include "uart/uart.h"

#include <vector>

namespace tarvix {

// The line trace tells one listener: the dump, the log and the exchange engine hear it through this.
class TraceTee final : public TraceListener {
public:
    explicit TraceTee(std::vector<TraceListener*> to) : to_(std::move(to)) {}
    void traceEvent(const TraceEvent& event) override {
        for (TraceListener* l : to_) l->traceEvent(event);
    }

private:
    std::vector<TraceListener*> to_;
};

// The same for what the polled routines saw, where the line has no trace.
class ObserverTee final : public LineObserver {
public:
    explicit ObserverTee(std::vector<LineObserver*> to) : to_(std::move(to)) {}
    void byteRead(std::uint8_t byte, std::uint8_t lineStatus, std::int64_t atNs) override {
        for (LineObserver* o : to_) o->byteRead(byte, lineStatus, atNs);
    }
    void blockSent(const SentBlock& block) override {
        for (LineObserver* o : to_) o->blockSent(block);
    }

private:
    std::vector<LineObserver*> to_;
};

}  // namespace tarvix
