// The part model driven through its registers, its line input and time, with its invariants checked after every step.
#include "emulator/uart_model.h"
#include "fuzz/fuzz_check.h"
#include "uart/registers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace tarvix;

namespace {

// Every byte that leaves, in order, and whether the status ever claimed TEMT without THRE.
class Recorder final : public TraceListener {
public:
    void traceEvent(const TraceEvent& e) override {
        if (e.kind == TraceEvent::Kind::ByteEnd) left.push_back(e.byte);
    }
    std::vector<std::uint8_t> left;
};

// What left must be what was written, in the order written; a 16450's holding
// register may have had a byte replaced, and a full FIFO refuses one, so some
// written bytes never leave, but none leaves out of turn or twice.
bool isOrderedSubsequence(const std::vector<std::uint8_t>& left, const std::vector<std::uint8_t>& written) {
    std::size_t w = 0;
    for (const std::uint8_t b : left) {
        while (w < written.size() && written[w] != b) ++w;
        if (w == written.size()) return false;
        ++w;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const UartKind kinds[] = {UartKind::U16450, UartKind::U16550A, UartKind::U16750};
    Recorder sink;
    UartModel model(kinds[data[0] % 3], nullptr, &sink);
    std::vector<std::uint8_t> written;
    std::uint64_t injected = 0;
    std::int64_t now = 0;
    bool latchOpen = false;

    for (std::size_t i = 1; i + 2 < size; i += 3) {
        const std::uint8_t op = data[i];
        const std::uint8_t a = data[i + 1];
        const std::uint8_t b = data[i + 2];
        const std::uint16_t offset = a % reg::kPortCount;
        switch (op % 5) {
            case 0:  // a register write
                if (offset == reg::kThr && !latchOpen) written.push_back(b);
                if (offset == reg::kLcr) latchOpen = b & reg::kLcrDivisorLatch;
                // Keep the divisor small so time moves bytes along.
                model.out(offset, (offset == reg::kDlm && latchOpen) ? 0 : b, now);
                break;
            case 1: {  // a register read
                const std::uint8_t v = model.in(offset, now);
                if (offset == reg::kLsr && !latchOpen)
                    FUZZ_CHECK(!(v & reg::kLsrTransmitterEmpty) || (v & reg::kLsrThrEmpty));
                break;
            }
            case 2:  // a byte from the wire, soon or later
                if (model.lineInput(b, now + a * 1000)) ++injected;
                break;
            case 3:  // time passes
                now += (std::int64_t{a} << 8 | b) * 1000;
                model.advanceTo(now);
                break;
            default: {  // the status, the way a poller reads it
                const std::uint8_t v = model.in(reg::kLsr, now);
                if (!latchOpen) FUZZ_CHECK(!(v & reg::kLsrTransmitterEmpty) || (v & reg::kLsrThrEmpty));
                break;
            }
        }
        const EmulatedUartStats& s = model.stats();
        FUZZ_CHECK(s.received + s.overruns + model.inputPending() == injected + s.loopedBack);
        FUZZ_CHECK(model.receiveLevel() <= model.fifoDepth());
        FUZZ_CHECK(model.transmitLevel() <= model.fifoDepth());
        FUZZ_CHECK(isOrderedSubsequence(sink.left, written));
    }
    return 0;
}
