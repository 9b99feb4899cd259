/*
 * Lays out the values a register read is watched by, pulls each one out of an exchange's answer,
 * and writes them as CSV. PolledValuesOf places each chosen type over the read's registers.
 * ReadPolledValues rebuilds each value's wire bytes from the answer's registers and decodes them
 * with ReadRegisterValue. PollCsv makes the header and rows from those values. PollCsvFile writes
 * the header when it is built and one row per write, and writes nothing more after the first write
 * that fails.
 */
#include "exchange/poll_values.h"

#include "platform/byte_text.h"
#include "platform/errors.h"
#include "platform/safe_path.h"

#include <unistd.h>
#include <bit>
#include <cerrno>
#include <cstdio>

namespace tarvix {

std::string PolledValue::name() const {
    const std::size_t n = RegistersOf(type);
    std::string out(ValueTypeName(type));
    if (!order.empty()) {
        out += "-";
        // Each letter of the order is lowered by offset, so "CDAB" becomes "cdab"; this holds only
        // for upper-case letters.
        for (const char c : order) out += static_cast<char>(c - 'A' + 'a');
    }
    out += " " + std::to_string(first);
    // A multi-register value names its last register too: a float32 at 16 covers two registers and
    // reads "16-17".
    if (n > 1) out += "-" + std::to_string(first + n - 1);
    return out;
}

std::vector<PolledValue> PolledValuesOf(std::uint32_t first, std::uint32_t count,
                                        const std::vector<ValueChoice>& choices) {
    std::vector<PolledValue> out;
    for (const ValueChoice& c : choices) {
        const std::size_t n = RegistersOf(c.type);
        // Only whole values are placed, stepping by the type's width so they never overlap: with
        // count 5 and a two-register type, `at` takes 0 and 2, and register 4 is left out.
        for (std::uint32_t at = 0; at + n <= count; at += static_cast<std::uint32_t>(n)) {
            // A named order, or a 16-bit type that has no order, gives one value per place;
            // otherwise each of the type's orders gets its own value at that place.
            if (!c.order.empty() || n == 1) {
                out.push_back({first + at, c.type, c.order});
                continue;
            }
            for (const std::string_view order : OrdersOf(c.type)) out.push_back({first + at, c.type, order});
        }
    }
    return out;
}

std::vector<std::optional<RegisterValue>> ReadPolledValues(const ExchangeOutcome& outcome,
                                                           const std::vector<PolledValue>& watched) {
    std::vector<std::optional<RegisterValue>> out(watched.size());
    // Every entry stays empty, keeping the watched places, where the exchange brought no right
    // answer.
    if (!outcome.right || !outcome.answer) return out;
    const auto data = ReadAnswerData(outcome.request, outcome.answer->bytes);
    if (!data || data->kind != AnswerData::Kind::Registers) return out;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        const PolledValue& w = watched[i];
        const std::size_t n = RegistersOf(w.type);
        // Skips a value that starts before the answer's first register or runs past its last; the
        // first test also keeps the unsigned subtraction that follows from wrapping.
        if (w.first < data->first || w.first - data->first + n > data->registers.size()) continue;
        std::vector<std::uint8_t> wire;
        for (std::size_t r = w.first - data->first; r < w.first - data->first + n; ++r) {
            // Each register goes in high byte first, as it came on the wire, so ReadRegisterValue
            // applies the value's own word and byte order to them.
            wire.push_back(static_cast<std::uint8_t>(data->registers[r] >> 8));
            wire.push_back(static_cast<std::uint8_t>(data->registers[r] & 0xFF));
        }
        out[i] = ReadRegisterValue(w.type, w.order, wire);
    }
    return out;
}

double PolledNumber(const RegisterValue& v) {
    switch (v.type) {
        // Float32 keeps its bits in the low 32 bits; bit_cast reads them back as the float, so NaN
        // and the infinities pass through unchanged.
        case ValueType::Float32: return std::bit_cast<float>(static_cast<std::uint32_t>(v.bits));
        case ValueType::Float64: return std::bit_cast<double>(v.bits);
        case ValueType::Int16: return static_cast<std::int16_t>(v.bits);
        case ValueType::Int32: return static_cast<std::int32_t>(v.bits);
        case ValueType::Int64: return static_cast<double>(static_cast<std::int64_t>(v.bits));
        // Unsigned types convert their bits directly; a 64-bit one above 2^53 is rounded to the
        // nearest double.
        default: return static_cast<double>(v.bits);
    }
}

std::string PollCsv::header() const {
    std::string out = "time_s";
    for (const PolledValue& w : watched_) out += "," + w.name();
    return out;
}

std::string PollCsv::row(std::int64_t sinceStartNs, const ExchangeOutcome& outcome) const {
    return row(sinceStartNs, ReadPolledValues(outcome, watched_));
}

std::string PollCsv::row(std::int64_t sinceStartNs, const std::vector<std::optional<RegisterValue>>& values) {
    char time[32];
    // Six decimals of seconds: 1500000000 ns gives "1.500000".
    std::snprintf(time, sizeof time, "%.6f", static_cast<double>(sinceStartNs) / 1e9);
    std::string out = time;
    for (const auto& v : values) {
        out += ",";
        // A missing value still gets its comma, so the columns stay aligned with the header.
        if (!v) continue;
        std::string text = RegisterValueJson(*v);
        // The JSON form's quotes (hex, nan, inf) are no part of a CSV field.
        if (!text.empty() && text.front() == '"') text = text.substr(1, text.size() - 2);
        out += text;
    }
    return out;
}

namespace {
constexpr const char* kCsvOnlyRegular = "; the CSV is written only to a regular file, which it replaces";
std::string describeCsv(const std::string& path) { return "the CSV file '" + ShownBytes(path) + "'"; }
}  // namespace

PollCsvFile::PollCsvFile(const std::string& path, PollCsv csv) : path_(path), csv_(std::move(csv)) {
    std::string why;
    // A negative descriptor means the file was not made; `why` then holds the reason, which
    // follows the file's description in the message.
    fd_ = ReplaceWithNewFile(path_, ".tarvix-csv-", kCsvOnlyRegular, why);
    if (fd_ < 0) throw Exception(describeCsv(path_) + why);
    // The header goes out before any row; on failure the descriptor is closed here, because a
    // constructor that throws never runs the destructor.
    if (!writeAll(csv_.header() + "\n")) {
        ::close(fd_);
        throw Exception(describeCsv(path_) + " cannot be written");
    }
}

PollCsvFile::~PollCsvFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool PollCsvFile::write(std::int64_t sinceStartNs, const ExchangeOutcome& outcome) {
    // After one failure nothing more is tried, so the file never holds rows that follow a gap.
    if (failed_) return false;
    failed_ = !writeAll(csv_.row(sinceStartNs, outcome) + "\n");
    return !failed_;
}

bool PollCsvFile::writeAll(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
        // A write cut short by a signal is tried again from the same offset.
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure; without this check the loop would never end.
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tarvix
