/*
 * Tests how polled register values are named, decoded and written as CSV. PolledValuesOf turns
 * parsed value choices into named single registers or register pairs. PollCsv writes a header and
 * one row per exchange outcome. ReadPolledValues decodes an answer into optional values, and
 * PolledNumber turns one into a double for charting.
 */
#include "exchange/poll_values.h"

#include "frame/modbus_request.h"
#include "tests/support/crc_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::WithCrc;

// Builds an outcome from a typed request and the answer's bytes, with the CRC appended to the
// answer. Passing right as false marks an answer that belongs to another request.
ExchangeOutcome Answered(const std::string& request, Bytes answer, bool right = true) {
    ExchangeOutcome o;
    o.right = right;
    o.request = ModbusRequestFrame(ParseModbusRequest(request));
    o.answer = LoggedFrame{FrameDirection::In, 0, 0, WithCrc(std::move(answer)), {}};
    return o;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    // getline yields no field after a trailing comma, so "a,b," would give two fields instead of
    // three; adding an empty one keeps every row as wide as the header.
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

TEST(PollValues, TheChoicesNameEveryRegisterOrPairAsked) {
    // Start 16, count 5 covers registers 16 to 20. Pairs are 16-17 and 18-19, so register 20 gets
    // no pair. A plain int32 expands to all four byte orders for each pair.
    const auto watched = PolledValuesOf(16, 5, ParseValueChoices("float32-cdab,uint16,int32"));
    std::vector<std::string> names;
    for (const PolledValue& w : watched) names.push_back(w.name());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "float32-cdab 16-17", "float32-cdab 18-19", "uint16 16", "uint16 17", "uint16 18", "uint16 19",
                         "uint16 20", "int32-abcd 16-17", "int32-cdab 16-17", "int32-badc 16-17", "int32-dcba 16-17",
                         "int32-abcd 18-19", "int32-cdab 18-19", "int32-badc 18-19", "int32-dcba 18-19"}));
}

TEST(PollValues, TheCsvReadsBackAsTheAnswersAndAFailedPollIsAnEmptyField) {
    const PollCsv csv(PolledValuesOf(16, 3, ParseValueChoices("float32-abcd,hex,int16")));
    // 3.14159 as ABCD, then -2 in the third register.
    const ExchangeOutcome good =
        Answered("read-holding 1 16 3", {0x01, 0x03, 0x06, 0x40, 0x49, 0x0F, 0xD0, 0xFF, 0xFE});
    ExchangeOutcome none;
    none.reason = "no answer";
    none.request = good.request;
    // A right frame that another request asked: never read as this one's values.
    const ExchangeOutcome wrong = Answered("read-holding 1 16 3", {0x01, 0x03, 0x02, 0x00, 0x01}, false);
    // Row times are in nanoseconds, so 1'500'000'000 is written as 1.5 seconds.
    const std::string text = csv.header() + "\n" + csv.row(1'500'000'000, good) + "\n" + csv.row(2'500'000'000, none) +
                             "\n" + csv.row(3'000'000'001, wrong) + "\n";

    std::stringstream in(text);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) rows.push_back(Fields(line));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_s", "float32-abcd 16-17", "hex 16", "hex 17", "hex 18",
                                                 "int16 16", "int16 17", "int16 18"}));
    for (const auto& r : rows) ASSERT_EQ(r.size(), rows[0].size());
    EXPECT_DOUBLE_EQ(std::stod(rows[1][0]), 1.5);
    EXPECT_EQ(std::stof(rows[1][1]), 3.14159f);
    // The words 0x4049, 0x0FD0 and 0xFFFE read as int16 are 16457, 4048 and -2.
    EXPECT_EQ((std::vector<std::string>(rows[1].begin() + 2, rows[1].end())),
              (std::vector<std::string>{"4049", "0FD0", "FFFE", "16457", "4048", "-2"}));
    for (std::size_t row : {2u, 3u}) {
        EXPECT_GT(std::stod(rows[row][0]), std::stod(rows[row - 1][0]));
        for (std::size_t i = 1; i < rows[row].size(); ++i) EXPECT_EQ(rows[row][i], "") << row << " " << i;
    }
}

TEST(PollValues, ChartNumbersKeepTheValueAndItsSign) {
    const ExchangeOutcome o = Answered("read-holding 1 0 2", {0x01, 0x03, 0x04, 0x7F, 0xC0, 0x00, 0x00});
    // The two registers read are 0x7FC0 and 0x0000. As ABCD float32 they make 0x7FC00000, a NaN.
    // Swapped as CDAB uint32 they make 0x00007FC0, which is 32704.
    const auto v = ReadPolledValues(o, {{0, ValueType::Float32, "ABCD"},
                                        {0, ValueType::Int16, ""},
                                        {1, ValueType::Int32, "ABCD"},
                                        {0, ValueType::Uint32, "CDAB"}});
    ASSERT_TRUE(v[0] && v[1] && v[3]);
    EXPECT_TRUE(std::isnan(PolledNumber(*v[0])));
    EXPECT_EQ(PolledNumber(*v[1]), 32704.0);
    EXPECT_FALSE(v[2]) << "a pair past the registers read";
    EXPECT_EQ(PolledNumber(*v[3]), 32704.0) << "the words swapped";
}

}  // namespace
}  // namespace tarvix
