// exchange: test plans: a YAML file of steps (a request and what its answer must be, a wait, a
// change of line, a repeat), read into a tree of steps, and each expectation checked on an outcome.
#pragma once

#include "exchange/exchange.h"
#include "frame/register_values.h"
#include "platform/errors.h"
#include "uart/line_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// A plan that cannot be run: "plan.yaml:7: expect.registers[2]: 'x' is no register value ...".
// line() counts from 1 (0 where no line is to blame, such as a file that cannot be read);
// field() is the field at fault as the plan spells its path.
class EPlan : public Exception {
public:
    EPlan(const std::string& source, int line, const std::string& field, const std::string& reason);
    int line() const { return line_; }
    const std::string& field() const { return field_; }
    const std::string& reason() const { return reason_; }

private:
    int line_;
    std::string field_, reason_;
};

// A number as written, or a range {min, max} with either end left open.
struct ValueBound {
    std::optional<long double> equal, min, max;
    std::string text;  // as the plan wrote it, for messages: "3", "3.1 to 3.2", "at least 10"
};

// values: {float32-cdab: {min: 3.1, max: 3.2}}: values of one type and order, from the answer's
// first register up, each on the registers after the one before.
struct ValueExpectation {
    std::string key;  // as written: "float32-cdab"
    ValueType type;
    std::string order;  // "CDAB"; "" for the 16-bit types
    std::vector<ValueBound> values;
};

struct DurationBound {
    std::optional<std::int64_t> minNs, maxNs;
};

// turnaround: the figures the exchange's outcome gives, on the line's own times.
struct TurnaroundLimit {
    enum class Figure {
        AnswerAfterRequest,  // the request's last stop bit to the answer's first start bit
        GapInsideAnswer,     // the longest idle line between two of the answer's characters
    };
    Figure figure;
    std::string name;  // "answer-after-request"
    DurationBound bound;
};

// What a step's answer must be. Nothing given: the exchange must be right as --send judges it
// (a whole answer from the station asked, with a good CRC).
struct Expectation {
    std::optional<std::vector<std::optional<std::uint8_t>>> bytes;  // nullopt entries: "..", any byte
    std::optional<std::vector<ValueBound>> registers;
    std::vector<ValueExpectation> values;
    std::optional<std::vector<bool>> coils;  // coils or discrete inputs, from the first asked
    std::optional<std::uint8_t> exception;
    std::optional<bool> echo;
    std::optional<bool> crcOk;
    bool silence = false;
    std::optional<std::int64_t> withinNs;
    std::vector<TurnaroundLimit> turnaround;
};

struct PlanStep {
    enum class Kind { Exchange, Wait, Set, Repeat };
    Kind kind = Kind::Exchange;
    std::string name;  // as given, or made from what the step does
    int line = 0;      // where it begins in the file, from 1
    int index = 0;     // its place among all of the plan's steps, in the file's order, from 0
    // Exchange: the hex entry's text (the CRC is Send's to add), and what the plan wrote.
    std::string hex;
    std::string written;
    Expectation expect;
    std::int64_t waitNs = 0;            // Wait
    std::optional<std::uint32_t> baud;  // Set: else the line's own
    std::optional<LineFormat> shape;    // Set: the frame shape (its data bits, parity, stop bits)
    int count = 1;                      // Repeat
    std::vector<PlanStep> body;         // Repeat: the steps up to its end
};

struct Plan {
    std::string name;                   // the plan's own, or the file's name
    std::optional<std::uint32_t> baud;  // before the first step; else the line's
    std::optional<LineFormat> shape;
    std::vector<PlanStep> steps;
    int stepCount = 0;      // every step at every depth (PlanStep::index runs below it)
    std::int64_t runs = 0;  // the steps it runs, its repeats multiplied out (at most 10 million)
};

// Reads a plan from its text; `source` names it in messages. Throws EPlan.
Plan ParsePlan(std::string_view yaml, const std::string& source);
// Reads the file (up to 1 MiB). Throws EPlan.
Plan LoadPlan(const std::string& path);

// The line a set step (or the plan's baud and format) asks for, from the line as it is now.
LineFormat LineAskedFor(const std::optional<std::uint32_t>& baud, const std::optional<LineFormat>& shape,
                        const LineFormat& now);

// Why the outcome of the step's exchange does not meet its expectation, every failing check in
// one text apart by "; "; nothing when it passes.
std::optional<std::string> CheckExpectation(const Expectation& expect, const ExchangeOutcome& outcome);

// "50 ms", "0.1 ms", "250 µs", "1.5 s": a duration as the plans and their messages write it.
std::string DurationText(std::int64_t ns);

}  // namespace tarvix
