// Test support: a scripted station behind the line as Set leaves it, for the sweep's tests on the
// manual clock: each send goes out at the programmed rate and shape, and the station's answer
// comes back on the far wire's times, fed to the engine as the line's trace would tell it.
#pragma once

#include "exchange/exchange.h"
#include "exchange/scan.h"
#include "frame/crc.h"
#include "platform/clock.h"
#include "tests/support/crc_frame.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart_state.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

using Bytes = std::vector<std::uint8_t>;

// What the station sends back to one request: bytes, after the silence the line rules ask and
// its latency; each byte with these LSR error bits.
struct Answer {
    Bytes bytes;
    std::int64_t latencyNs = 1'000'000;
    std::uint8_t lineErrors = 0;
};
using Station = std::function<std::optional<Answer>(const LineFormat& line, const Bytes& request)>;

// The line as Set leaves it, and a station behind it: each send goes out at the programmed rate
// and shape, and the station's answer comes back on the far wire's times.
class ScriptedBus final : public ExchangeSender {
public:
    explicit ScriptedBus(ManualClock& clock) : clock_(clock) {}

    struct Sent {
        std::int64_t startNs;
        LineFormat line;
        Bytes request;
    };

    std::optional<std::vector<std::uint8_t>> send(const std::string& hex) override {
        if (beforeSend) beforeSend();
        deliverDue();
        Bytes request;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
            request.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        request = WithCrc(request);
        const std::uint8_t lcr = LineControlOf(line_);
        const std::int64_t c = CharacterTimeNs(line_);
        std::int64_t t = clock_.peekNs();
        sent.push_back({t, line_, request});
        for (const std::uint8_t b : request) {
            engine->traceEvent({TraceEvent::Kind::ByteStart, t, b, lcr, line_.divisor});
            t += c;
        }
        const std::int64_t requestEnd = t;
        if (const std::optional<Answer> a = station ? station(line_, request) : std::nullopt) {
            t += 4 * c + a->latencyNs;
            for (const std::uint8_t b : a->bytes) {
                TraceEvent e{TraceEvent::Kind::ByteReceived, t += c, b, lcr, line_.divisor};
                e.lineErrors = a->lineErrors;
                if (inTime)
                    due_.push_back(e);
                else
                    engine->traceEvent(e);
            }
        }
        clock_.advance(requestEnd - clock_.peekNs());
        return request;
    }

    bool setLine(const LineFormat& format) override {
        sets.push_back(format);
        if (refuse && refuse(format)) return false;
        line_ = format;
        TheUart().divisor = format.divisor;
        TheUart().lineControl = LineControlOf(format);
        return true;
    }

    // Why the line does not carry a setting Set took (a pseudo-terminal's parity); empty: it does.
    std::string lineRefusal(const LineFormat& format) override { return untaken ? untaken(format) : ""; }

    // inTime: the answer's bytes reach the engine only once the clock has passed each, as on a
    // real line, where a late answer is not heard before its time; the engine's idle calls this.
    void deliverDue() {
        while (!due_.empty() && due_.front().timeNs <= clock_.peekNs()) {
            TraceEvent e = due_.front();
            due_.pop_front();
            // Set moved on meanwhile: the part reads the answer at the wrong rate or shape, broken.
            if (e.lcr != LineControlOf(line_) || e.divisor != line_.divisor) {
                e.byte = kBroken;
                e.lineErrors = reg::kLsrFramingError;
            }
            engine->traceEvent(e);
        }
    }

    ExchangeEngine* engine = nullptr;
    bool inTime = false;
    Station station;
    std::function<void()> beforeSend;  // on the sweep's thread, before each send
    std::function<bool(const LineFormat&)> refuse;
    std::function<std::string(const LineFormat&)> untaken;
    std::vector<LineFormat> sets;
    std::vector<Sent> sent;

private:
    static constexpr std::uint8_t kBroken = 0xE0;
    ManualClock& clock_;
    std::deque<TraceEvent> due_;
    LineFormat line_ = ScanLine(9600, LineFormat{});
};

inline LineFormat At(std::uint32_t baud, const char* shape) { return ScanLine(baud, FrameShapeFromText(shape)); }

const Bytes kIdentification = {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 4,   'A', 'C',
                               'M',  'E',  0x01, 2,    'X',  '1',  0x02, 3,    '2', '.', '3'};
const Bytes kServerId = {0x11, 0x05, 0xB4, 0xFF, 'X', '1', '!'};

// A device at its own rate, shape and station that answers function 3 with one register, 43/14
// with a basic identification and 17 with its id; nothing at any other setting.
inline Station DeviceAt(const LineFormat& own, std::uint8_t address) {
    return [own, address](const LineFormat& line, const Bytes& req) -> std::optional<Answer> {
        if (line.baud != own.baud || FrameShapeText(line) != FrameShapeText(own) || req[0] != address)
            return std::nullopt;
        Bytes fields;
        if (req[1] == 0x03) fields = {0x03, 0x02, 0x12, 0x34};
        if (req[1] == 0x2B) fields = kIdentification;
        if (req[1] == 0x11) fields = kServerId;
        if (fields.empty()) return std::nullopt;
        fields.insert(fields.begin(), address);
        return Answer{WithCrc(fields)};
    };
}

}  // namespace tarvix::testing
