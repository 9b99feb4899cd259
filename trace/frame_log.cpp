/*
 * Builds each line of the line log, as text or as one JSON object: the header, a frame, and a
 * Send's turnaround. Times are taken relative to the log's start with Since and printed by Micros
 * in integer arithmetic. A frame line gathers the frame's bytes, the CRC verdict, the Modbus
 * reading, the values of a read's answer (ValuesOf), the inner gaps of our own frame (InnerGaps)
 * and its line errors. JsonQuoted escapes strings for JSON, using Utf8Length to pass valid UTF-8
 * through. FormatUtcIso8601 turns nanoseconds since 1970 into the start stamp that the header
 * carries.
 */
#include "trace/frame_log.h"

#include "frame/crc.h"
#include "frame/modbus_reading.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace tarvix {
namespace {

constexpr std::string_view kMicro = "\u00b5s";

// Nanoseconds as microseconds with 1 to 3 decimals, in integers so nothing rounds differently
// from one machine to the next; the decimals are cut, not rounded.
std::string Micros(std::int64_t ns, int decimals) {
    const bool negative = ns < 0;
    // Negating through uint64_t gives the magnitude even for INT64_MIN, where negating the signed
    // value would overflow.
    const std::uint64_t a = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::uint64_t fraction = a % 1000;
    // Dropping digits from the right cuts the value rather than rounding it. For ns = -1500 with 1
    // decimal: a = 1500, fraction goes 500, 50, 5, and the result is "-1.5". With 3 decimals and
    // ns = 1005, fraction 5 is zero-padded to "1.005".
    for (int d = 3; d > decimals; --d) fraction /= 10;
    char text[40];
    std::snprintf(text, sizeof text, "%s%llu.%0*llu", negative ? "-" : "", static_cast<unsigned long long>(a / 1000),
                  decimals, static_cast<unsigned long long>(fraction));
    return text;
}

// Time since the log's start; saturates rather than overflows on times from far apart.
std::int64_t Since(std::int64_t t, std::int64_t start) {
    std::int64_t d = 0;
    // On overflow the result saturates, and the sign is chosen by which time is earlier, so a time
    // far before the start prints as the most negative value instead of wrapping.
    if (__builtin_sub_overflow(t, start, &d)) d = t < start ? INT64_MIN : INT64_MAX;
    return d;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        // Puts one space between bytes and none at either end, so the reserve of three characters
        // a byte is always enough.
        if (!out.empty()) out += ' ';
        out += HexByteText(b);
    }
    return out;
}

std::vector<std::string_view> ErrorNames(const LineErrorBits& e) {
    std::vector<std::string_view> names;
    if (e.overrun) names.push_back("overrun");
    if (e.parity) names.push_back("parity");
    if (e.framing) names.push_back("framing");
    if (e.brk) names.push_back("break");
    return names;
}

// A user's text (a line's path) kept on one line: control bytes as \xNN.
std::string OneLine(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Only control bytes and DEL are escaped, so "\n" becomes "\x0A". Bytes of 0x80 and above
        // pass unchanged, which keeps UTF-8 paths readable.
        if (b < 0x20 || b == 0x7F) {
            out += "\\x" + HexByteText(b);
        } else {
            out += c;
        }
    }
    return out;
}

// The read answered, as the request before it asked; nothing for any other frame.
std::optional<AnswerData> ValuesOf(const LoggedFrame& f, const AnswerValues* values) {
    // Values apply only to an incoming frame while a request is on record; ReadAnswerData decides
    // whether these bytes answer that request.
    if (!values || f.dir != FrameDirection::In || values->request.empty()) return std::nullopt;
    return ReadAnswerData(values->request, f.bytes);
}

std::string_view DirectionWord(FrameDirection dir) { return dir == FrameDirection::Out ? "out" : "in"; }

struct InnerGap {
    std::size_t afterByte;  // counted from 1
    std::int64_t ns;
};

// Our own frame's idle stretches above 1.5 characters, where they were: a strict device drops
// such a request. Where the transmitter ran dry (a 16450 polled under load) the log shows it.
std::vector<InnerGap> InnerGaps(const LoggedFrame& f) {
    std::vector<InnerGap> gaps;
    // The character time comes from the last byte's start to the frame's end, so at least two byte
    // starts are needed before there can be a gap between them.
    if (f.dir != FrameDirection::Out || f.startsNs.size() < 2) return gaps;
    const std::int64_t c = f.endNs - f.startsNs.back();
    if (c <= 0) return gaps;
    for (std::size_t i = 1; i < f.startsNs.size(); ++i) {
        const std::int64_t gap = f.startsNs[i] - (f.startsNs[i - 1] + c);
        // This is gap > 1.5 characters in integers. With c = 1000: a gap of 1600 gives 3200 > 3000
        // and is kept, while 1500 gives 3000 and is not. The gap between start i-1 and start i
        // follows byte i, counted from 1.
        if (2 * gap > 3 * c) gaps.push_back({i, gap});
    }
    return gaps;
}

// How many bytes continue a UTF-8 sequence that starts with lead, checking them; 0 if invalid.
std::size_t Utf8Length(std::string_view t, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned char lead = at(i);
    std::size_t n = 0;
    // Only the second byte's range depends on the lead. The range check rejects overlong three-
    // and four-byte forms, surrogates and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 and above can never start a sequence.
        return 0;
    }
    // The size is checked before any byte past the lead is read. The result is the whole
    // sequence's length, lead included.
    if (i + n > t.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string JsonQuoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (b < 0x20) {
                        out += "\\u00" + HexByteText(b);
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = Utf8Length(text, i);
        // Only the bad lead byte is replaced, and scanning resumes at the next byte, so a valid
        // sequence that follows a stray byte survives.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out + "\"";
}

// "10.2 ms", the decimal cut as the log's times are.
std::string Millis(std::int64_t ns) { return Micros(ns / 1000, 1) + " ms"; }

// "117.5": a gap in character times, one decimal cut.
std::string CharacterTimes(std::int64_t ns, std::int64_t characterNs) {
    // "?" stands in where no character time is known, which avoids a division by zero.
    if (characterNs <= 0) return "?";
    // Truncating division cuts toward zero. For ns = 2083 and characterNs = 1042: tenths = 19,
    // printed as "1.9".
    const std::int64_t tenths = ns * 10 / characterNs;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string FormatLogHeaderText(const LogHeader& h) {
    // OneLine keeps every user-supplied field from breaking the header across lines.
    return "# tarvix " + OneLine(h.version) + " line log: part " + OneLine(h.part) + ", line " + OneLine(h.line) +
           ", " + OneLine(h.rateAndFormat) + ", started " + OneLine(h.startUtcIso8601) + "; times in " +
           std::string(kMicro) + " since the start; " +
           (h.traced ? "frames from the line trace"
                     : "frames as the reader read them, no line trace: turnaround from the sender's own timings");
}

std::string FormatLogHeaderJson(const LogHeader& h) {
    return "{\"type\":\"header\",\"program\":\"tarvix\",\"version\":" + JsonQuoted(h.version) +
           ",\"part\":" + JsonQuoted(h.part) + ",\"line\":" + JsonQuoted(h.line) +
           ",\"rate_and_format\":" + JsonQuoted(h.rateAndFormat) + ",\"start\":" + JsonQuoted(h.startUtcIso8601) +
           ",\"traced\":" + (h.traced ? "true" : "false") + "}";
}

std::string FormatFrameText(const LoggedFrame& f, std::int64_t logStartNs, const AnswerValues* values) {
    // The frame's start is given relative to the log's start, with one decimal. The arrow ">"
    // marks our frame and "<" a frame that came in.
    std::string out = Micros(Since(f.startNs, logStartNs), 1) + " " + std::string(kMicro) +
                      (f.dir == FrameDirection::Out ? " >" : " <");
    if (!f.bytes.empty()) out += " " + HexBytes(f.bytes);
    out += " | " + std::to_string(f.bytes.size()) + (f.bytes.size() == 1 ? " byte" : " bytes");
    if (f.cut) out += ", cut: the line went on with no gap";
    // The character count uses the same last-byte character time that InnerGaps measured the gap
    // with.
    for (const InnerGap& g : InnerGaps(f))
        out += ", a gap of " + CharacterTimes(g.ns, f.endNs - f.startsNs.back()) + " characters after byte " +
               std::to_string(g.afterByte);
    if (f.echo) out += ", the request's own echo";
    // A pieces count above 1 shows that idle stretches as long as the frame gap fell inside one
    // frame; pieceGapNs holds the largest of them.
    if (f.pieces > 1)
        out += ", in " + std::to_string(f.pieces) + " pieces, " + Millis(f.pieceGapNs) + " apart (" +
               CharacterTimes(f.pieceGapNs, f.characterNs) + " characters)";
    if (f.heldBackNs > 0) out += ", held back up to " + Millis(f.heldBackNs) + " in the part's full receiver";
    out += " | " + CrcVerdict(f.bytes);
    const std::string reading = ReadModbusRtu(f.bytes, f.dir);
    if (!reading.empty()) out += " | " + reading;
    // A values part is added only where the formatter produced text.
    if (const auto data = ValuesOf(f, values)) {
        const std::string text = FormatValuesText(*data, values->types);
        if (!text.empty()) out += " | " + text;
    }
    const auto errors = ErrorNames(f.errors);
    // Errors are listed in the fixed order overrun, parity, framing, break, after " | line errors:
    // ".
    for (std::size_t i = 0; i < errors.size(); ++i)
        out += (i == 0 ? " | line errors: " : ", ") + std::string(errors[i]);
    return out;
}

// ,"inner_gaps":[{"after_byte":5,"gap_us":2083.334}]: our frame's gaps over 1.5 characters.
std::string GapsJson(const LoggedFrame& f) {
    // The key is always written, as [] where there are no gaps, so a reader can rely on it being
    // present.
    std::string out = ",\"inner_gaps\":[";
    bool first = true;
    for (const InnerGap& g : InnerGaps(f)) {
        out += std::string(first ? "" : ",") + "{\"after_byte\":" + std::to_string(g.afterByte) +
               ",\"gap_us\":" + Micros(g.ns, 3) + "}";
        first = false;
    }
    return out + "]";
}

std::string FormatFrameJson(const LoggedFrame& f, std::int64_t logStartNs, const AnswerValues* values) {
    const std::string reading = ReadModbusRtu(f.bytes, f.dir);
    const auto data = ValuesOf(f, values);
    // The CRC appears twice: as its verdict text and as a boolean from CrcGood, for scripts.
    std::string out =
        "{\"type\":\"frame\",\"time_us\":" + Micros(Since(f.startNs, logStartNs), 3) +
        ",\"end_us\":" + Micros(Since(f.endNs, logStartNs), 3) + ",\"dir\":\"" + std::string(DirectionWord(f.dir)) +
        "\",\"bytes\":\"" + HexBytes(f.bytes) + "\",\"length\":" + std::to_string(f.bytes.size()) +
        ",\"crc\":" + JsonQuoted(CrcVerdict(f.bytes)) + ",\"crc_ok\":" + (CrcGood(f.bytes) ? "true" : "false") +
        ",\"modbus\":" + (reading.empty() ? "null" : JsonQuoted(reading)) +
        ",\"values\":" + (data ? FormatValuesJson(*data, values->types) : "null") + ",\"errors\":[";
    const auto errors = ErrorNames(f.errors);
    for (std::size_t i = 0; i < errors.size(); ++i) out += (i == 0 ? "\"" : ",\"") + std::string(errors[i]) + "\"";
    // The first byte's earliest and latest start bound the range a read left open; where the line
    // timed the byte, the two are the same time.
    return out + "],\"cut\":" + (f.cut ? "true" : "false") + ",\"whole\":" + (f.whole ? "true" : "false") +
           ",\"echo\":" + (f.echo ? "true" : "false") + ",\"pieces\":" + std::to_string(f.pieces) +
           ",\"piece_gap_us\":" + Micros(f.pieceGapNs, 3) + ",\"held_back_us\":" + Micros(f.heldBackNs, 3) +
           ",\"first_byte_earliest_us\":" + Micros(Since(f.firstStartEarliestNs(), logStartNs), 3) +
           ",\"first_byte_latest_us\":" + Micros(Since(f.firstStartLatestNs(), logStartNs), 3) + GapsJson(f) + "}";
}

std::string FormatTurnaroundText(const SendTurnaroundFigures& t) {
    const std::string us = " " + std::string(kMicro);
    // Text gives one decimal and JSON gives three for the same figures.
    return "# turnaround: DTR up to first start bit " + Micros(t.dtrUpToStartNs, 1) + us +
           ", last stop bit to DTR down " + Micros(t.stopToDtrDownNs, 1) + us + ", largest gap inside the frame " +
           Micros(t.largestGapNs, 1) + us + (t.fromTrace ? "" : " (the sender's own timings: no line trace)");
}

std::string FormatTurnaroundJson(const SendTurnaroundFigures& t) {
    return "{\"type\":\"turnaround\",\"dtr_up_to_start_us\":" + Micros(t.dtrUpToStartNs, 3) +
           ",\"stop_to_dtr_down_us\":" + Micros(t.stopToDtrDownNs, 3) +
           ",\"largest_gap_us\":" + Micros(t.largestGapNs, 3) + ",\"from_trace\":" + (t.fromTrace ? "true" : "false") +
           "}";
}

std::string FormatUtcIso8601(std::int64_t unixNs) {
    using namespace std::chrono;
    // floor, not duration_cast, so the stamp is cut to the millisecond and a time before 1970
    // moves earlier, not toward zero.
    const sys_time<milliseconds> t = floor<milliseconds>(sys_time<nanoseconds>(nanoseconds(unixNs)));
    // The remainder after the day's start is always within one day, which hh_mm_ss splits into
    // hours, minutes, seconds and milliseconds.
    const sys_days day = floor<days>(t);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> time(t - day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string CurrentUtcIso8601() {
    // system_clock counts from the Unix epoch, matching what FormatUtcIso8601 expects.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return FormatUtcIso8601(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace tarvix
