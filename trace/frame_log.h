// trace: the line log's lines: its header, each frame with its CRC verdict and Modbus reading,
// and each Send's turnaround, as text or as one JSON object a line.
#pragma once

#include "frame/register_values.h"
#include "trace/frame_splitter.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// One Send's turnaround, in nanoseconds.
struct SendTurnaroundFigures {
    std::int64_t dtrUpToStartNs = 0, stopToDtrDownNs = 0, largestGapNs = 0;
    bool fromTrace = true;  // false: the sender's own timings, with no line trace behind them
};

struct LogHeader {
    std::string version, part, line, rateAndFormat, startUtcIso8601;
    bool traced = false;  // frames from the line trace (the wire), else as the reader read them
};

// Every line is one line with no trailing newline. Text lines of the header and the turnaround
// start with "#" so that a script reading frames can pass over them; times are microseconds
// since the log's start, one decimal in text and three (the full nanoseconds) in JSON.
//   "# tarvix 0.1.0 line log: part 16550A, line loopback, 9600 8N1, started 2026-12-16T19:45:00.123Z, ..."
//   "1234.5 µs > 01 03 00 00 00 0A C5 CD | 8 bytes | crc ok | station 1, read holding registers, start 0, count 10"
//   "1234.5 µs < 01 83 | 2 bytes | too short for a crc | line errors: parity, framing"
//   "# turnaround: DTR up to first start bit 2.1 µs, last stop bit to DTR down 0.5 µs, largest gap ... 0.0 µs"
// In JSON each object has "type" ("header", "frame" or "turnaround"); a frame without a reading
// has "modbus": null, and "errors" lists "overrun", "parity", "framing", "break" as they hit it.
// An answer to the read before it carries that read's values after the reading, in text
//   "... | station 1, read holding registers, 4 bytes: 4049 0FD0 | registers 0-1: float32 ABCD: 3.14159, ..."
// and as a "values" object in JSON (null for any other frame).
struct AnswerValues {
    std::vector<std::uint8_t> request;  // the last request that went out, CRC included
    ValueTypes types;                   // what registers are read as; coils and inputs are bits whatever is asked
};
std::string FormatLogHeaderText(const LogHeader& header);
std::string FormatLogHeaderJson(const LogHeader& header);
std::string FormatFrameText(const LoggedFrame& frame, std::int64_t logStartNs, const AnswerValues* values = nullptr);
std::string FormatFrameJson(const LoggedFrame& frame, std::int64_t logStartNs, const AnswerValues* values = nullptr);
std::string FormatTurnaroundText(const SendTurnaroundFigures& figures);
std::string FormatTurnaroundJson(const SendTurnaroundFigures& figures);

// A JSON string literal, quotes included: control characters escaped, and each byte that is
// not part of valid UTF-8 (a path may hold any) replaced by U+FFFD.
std::string JsonQuoted(std::string_view text);

// The wall clock, e.g. 2026-12-16T19:45:00.123Z.
std::string CurrentUtcIso8601();
// Nanoseconds since 1970 in the same form, milliseconds cut off (not rounded).
std::string FormatUtcIso8601(std::int64_t unixNs);

}  // namespace tarvix
