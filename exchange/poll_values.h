// exchange: the values a polled register read is watched by, each answer's as numbers and as a
// CSV row, for the headless poll's --csv and the Trend tab's chart and export.
#pragma once

#include "exchange/exchange.h"
#include "frame/register_values.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

// One value watched: a type in one order, from the register `first` up.
struct PolledValue {
    std::uint32_t first = 0;
    ValueType type = ValueType::Uint16;
    std::string_view order;  // "" for the 16-bit types
    // "float32-cdab 16-17", "uint16 3": the CSV column's and the chart series' name.
    std::string name() const;
    bool operator==(const PolledValue&) const = default;
};

// The values a read of `count` registers from `first` holds for the choices: for each choice in
// its order, every register (or pair, quadruple) from the first, in the order named or, none
// named, in each of the type's orders.
std::vector<PolledValue> PolledValuesOf(std::uint32_t first, std::uint32_t count,
                                        const std::vector<ValueChoice>& choices);

// Each watched value of one exchange, by place; nothing for each where the poll failed (no
// right answer, or one that is no answer to a register read).
std::vector<std::optional<RegisterValue>> ReadPolledValues(const ExchangeOutcome& outcome,
                                                           const std::vector<PolledValue>& watched);

// A value as a chart draws it: floats as they are (NaN and the infinities too), integers exactly
// up to 2^53.
double PolledNumber(const RegisterValue& value);

class PollCsv final {
public:
    explicit PollCsv(std::vector<PolledValue> watched) : watched_(std::move(watched)) {}

    // "time_s,float32-cdab 16-17,..."
    std::string header() const;
    // The seconds since the poll began, then each value; a value the poll did not bring is an
    // empty field, never a zero. Floats in the shortest digits that read back the same; hex as
    // its four digits; nan, inf and -inf as words.
    std::string row(std::int64_t sinceStartNs, const ExchangeOutcome& outcome) const;
    static std::string row(std::int64_t sinceStartNs, const std::vector<std::optional<RegisterValue>>& values);

    const std::vector<PolledValue>& watched() const { return watched_; }

private:
    std::vector<PolledValue> watched_;
};

// --csv: the poll's rows written to FILE as they come, the header first. The file is made as the
// log's is (a regular file replaced by a new one; a link, device or directory refused).
class PollCsvFile final {
public:
    // Throws Exception where the file cannot be made or its header written.
    PollCsvFile(const std::string& path, PollCsv csv);
    ~PollCsvFile();
    PollCsvFile(const PollCsvFile&) = delete;
    PollCsvFile& operator=(const PollCsvFile&) = delete;

    // One row and its newline; false (and nothing more written) once a write failed.
    bool write(std::int64_t sinceStartNs, const ExchangeOutcome& outcome);
    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }

private:
    bool writeAll(const std::string& text);

    std::string path_;
    PollCsv csv_;
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace tarvix
