#include "trace/frame_splitter.h"

#include "uart/registers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarvix {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kModbusFastGapNs = 1'750'000;
constexpr std::uint32_t kModbusFixedGapAbove = 19200;
constexpr double kMaxGapCharacters = 1000;
constexpr double kMaxGapMicroseconds = 10'000'000;
constexpr std::size_t kShownLimit = 40;

// Whether the line has been idle for gap from `from` to `to`; times may be anything a clock gives.
bool GapReached(std::int64_t from, std::int64_t to, std::int64_t gap) {
    return to >= from &&
           static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from) >= static_cast<std::uint64_t>(gap);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    return a > kInt64Max - b ? kInt64Max : a + b;  // b is a gap, never negative
}

std::string Shown(std::string_view text) {
    if (text.size() <= kShownLimit) return std::string(text);
    std::size_t cut = kShownLimit;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Digits with at most one point and a digit somewhere: no sign, exponent, blank, inf or nan.
bool PlainDecimal(std::string_view n) {
    bool digit = false, point = false;
    for (char c : n) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

std::int64_t CeilNs(double ns) {
    if (!(ns < static_cast<double>(kInt64Max))) return kInt64Max;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(ns)));
}

}  // namespace

LineErrorBits LineErrorsOfStatus(std::uint8_t lsr) {
    LineErrorBits e;
    e.overrun = lsr & reg::kLsrOverrun;
    e.parity = lsr & reg::kLsrParityError;
    e.framing = lsr & reg::kLsrFramingError;
    e.brk = lsr & reg::kLsrBreak;
    return e;
}

FrameSplitter::FrameSplitter(FrameDirection dir, std::int64_t gapNs) : dir_(dir), gapNs_(1) { setGap(gapNs); }

void FrameSplitter::setGap(std::int64_t gapNs) { gapNs_ = std::max<std::int64_t>(1, gapNs); }

std::optional<LoggedFrame> FrameSplitter::take() {
    std::optional<LoggedFrame> done = std::move(open_);
    open_.reset();
    return done;
}

std::optional<LoggedFrame> FrameSplitter::awaitAnswer(Awaited awaited) {
    awaited_ = std::move(awaited);
    return endIfDone();
}

std::optional<LoggedFrame> FrameSplitter::endIfDone() {
    switch (standing()) {
        case Standing::Whole:
            open_->whole = true;
            awaited_.reset();
            return take();
        case Standing::Echo: open_->echo = true; return take();
        default: return std::nullopt;
    }
}

FrameSplitter::Standing FrameSplitter::standing() const {
    if (!awaited_ || !open_) return Standing::Other;
    const std::vector<std::uint8_t>& heard = open_->bytes;
    const std::vector<std::uint8_t>& request = awaited_->request;
    if (heard.size() <= request.size() && std::equal(heard.begin(), heard.end(), request.begin())) {
        // A write's answer is the request's copy: it is the echo only while the request still went out.
        const bool answerCopiesRequest = awaited_->modbus && AnswerCopiesRequest(awaited_->modbus->function);
        if (!answerCopiesRequest || open_->startNs < awaited_->requestEndNs)
            return heard.size() == request.size() ? Standing::Echo : Standing::Partial;
    }
    if (!awaited_->modbus) return Standing::Other;
    switch (ModbusAnswerShape(*awaited_->modbus, heard).kind) {
        case AnswerShape::Kind::Partial: return Standing::Partial;
        case AnswerShape::Kind::Whole: return Standing::Whole;
        case AnswerShape::Kind::Foreign: return Standing::Other;
    }
    return Standing::Other;
}

bool FrameSplitter::gapEnds(std::int64_t fromNs, std::int64_t toNs) const {
    if (!GapReached(fromNs, toNs, gapNs_)) return false;
    // A gap inside what may still become the answer does not end it before the reply time-out.
    return standing() != Standing::Partial || toNs > awaited_->untilNs;
}

std::optional<LoggedFrame> FrameSplitter::add(const LoggedByte& b) {
    std::optional<LoggedFrame> done;
    if (open_) {
        if (gapEnds(open_->endNs, b.startNs)) {
            done = take();
        } else if (open_->bytes.size() >= kMaxFrameBytes) {
            open_->cut = true;
            done = take();
        } else if (GapReached(open_->endNs, b.startNs, gapNs_)) {
            ++open_->pieces;
            open_->pieceGapNs = std::max(open_->pieceGapNs, b.startNs - open_->endNs);
        }
    }
    // Past the reply time-out, nothing more is awaited.
    if (awaited_ && !open_ && b.startNs > awaited_->untilNs) awaited_.reset();
    if (!open_) {
        open_ = LoggedFrame{dir_, b.startNs, b.endNs, {}, {}};
        open_->characterNs = characterNs_;
        open_->firstStartEarlierNs = b.startEarlierNs;
        open_->firstStartLaterNs = b.startLaterNs;
    }
    open_->bytes.push_back(b.byte);
    open_->startsNs.push_back(b.startNs);
    // Bytes stamped as a batch by a reader may overlap; the gap counts from the latest end.
    open_->endNs = std::max(open_->endNs, b.endNs);
    open_->errors |= b.errors;
    // Done at its length: what follows is another frame. (A byte that ended a frame before it
    // began this one, and a whole answer or echo needs more than one byte, so `done` is empty here.)
    if (done) return done;
    return endIfDone();
}

std::optional<LoggedFrame> FrameSplitter::idle(std::int64_t nowNs) {
    std::optional<LoggedFrame> done;
    if (open_ && gapEnds(open_->endNs, nowNs)) done = take();
    if (awaited_ && !open_ && nowNs > awaited_->untilNs) awaited_.reset();
    return done;
}

std::optional<LoggedFrame> FrameSplitter::flush() { return take(); }

std::optional<std::int64_t> FrameSplitter::closesAtNs() const {
    if (!open_) return std::nullopt;
    const std::int64_t gap = SaturatingAdd(open_->endNs, gapNs_);
    return standing() == Standing::Partial ? std::max(gap, SaturatingAdd(awaited_->untilNs, 1)) : gap;
}

std::int64_t DefaultReplyTimeoutNs(std::int64_t characterNs) {
    constexpr std::int64_t kSecondNs = 1'000'000'000;
    constexpr std::int64_t kLongestModbusCharacters = 256 + 4;  // the longest frame and its gap
    return kSecondNs + kLongestModbusCharacters * std::max<std::int64_t>(characterNs, 0);
}

std::int64_t ModbusGapNs(std::int64_t characterNs, std::uint32_t baud) {
    if (baud > kModbusFixedGapAbove) return kModbusFastGapNs;
    if (characterNs <= 0) return 1;
    if (characterNs > (kInt64Max - 1) / 7) return kInt64Max;
    return (characterNs * 7 + 1) / 2;
}

FrameGap ParseFrameGap(std::string_view text) {
    FrameGap gap{true, 0};
    std::string_view number = text;
    // The micro sign and the Greek mu both pass for "u".
    for (std::string_view unit : {"us", "\u00b5s", "\u03bcs"}) {
        if (EndsWith(text, unit)) {
            gap.inCharacters = false;
            number = text.substr(0, text.size() - unit.size());
            break;
        }
    }
    if (gap.inCharacters && EndsWith(text, "c")) number = text.substr(0, text.size() - 1);
    const std::string what = "--frame-gap";
    if (!PlainDecimal(number))
        throw std::invalid_argument(
            what + " takes character times such as 3.5 or 3.5c, or microseconds such as 1750us, not '" + Shown(text) +
            "'");
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), gap.value);
    if (ec != std::errc() || end != number.data() + number.size())
        throw std::invalid_argument(what + " takes a number, not '" + Shown(text) + "'");
    if (!(gap.value > 0)) throw std::invalid_argument(what + " must be more than 0, not '" + Shown(text) + "'");
    if (gap.inCharacters && gap.value > kMaxGapCharacters)
        throw std::invalid_argument(what + " must be at most 1000 character times, not '" + Shown(text) + "'");
    if (!gap.inCharacters && gap.value > kMaxGapMicroseconds)
        throw std::invalid_argument(what + " must be at most 10 s (10000000us), not '" + Shown(text) + "'");
    return gap;
}

std::int64_t FrameGapNs(const FrameGap& gap, std::int64_t characterNs) {
    return CeilNs(gap.inCharacters ? gap.value * static_cast<double>(characterNs) : gap.value * 1000.0);
}

}  // namespace tarvix
