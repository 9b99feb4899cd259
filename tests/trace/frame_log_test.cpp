/*
 * Checks how frames, the log header and the turnaround line are rendered as one text line and as
 * one JSON object per line. Times are measured from the log's start: text shows them in µs to one
 * decimal, JSON with full nanosecond precision. Frames are annotated with their CRC result, their
 * Modbus reading, their line errors, gaps inside our own frames, and, when the matching read
 * request is given, the answer's register values. Helper tests cover JsonQuoted's escaping and
 * repair of bad UTF-8, and UTC timestamps to the millisecond.
 */
#include "trace/frame_log.h"

#include "frame/crc.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace tarvix {
namespace {

// Frame times are shown relative to this point.
constexpr std::int64_t kLogStart = 7'000'000'000;

// The frame 01 03 00 00 00 0A C5 CD as it left, 1234.5678 µs after the log began, at 9600.
LoggedFrame ReadRequest() {
    // Starting 1,234,567 ns after the log start, the text shows 1234.5 µs, dropping the last
    // digits rather than rounding. JSON keeps 1234.567. The frame ends eight characters at 9600
    // later.
    return {FrameDirection::Out,
            kLogStart + 1'234'567,
            kLogStart + 1'234'567 + 8 * 1'041'667,
            {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
            {}};
}

// Begins 2.5 µs before the log start, so times may be negative. Two bytes are too few to hold a
// CRC.
LoggedFrame BrokenAnswer() {
    return {FrameDirection::In,
            kLogStart - 2'500,
            kLogStart + 500,
            {0x01, 0x83},
            LineErrorBits{.parity = true, .brk = true}};
}

// Fails the test when the line holds a newline, is not valid JSON, or is not an object. Qt's
// object() on a failed parse is empty, so the field checks then fail as well.
QJsonObject Parsed(const std::string& line) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " in " << line;
    EXPECT_TRUE(doc.isObject()) << line;
    return doc.object();
}

TEST(FrameLogText, OneLinePerFrame) {
    EXPECT_EQ(FormatFrameText(ReadRequest(), kLogStart),
              "1234.5 \u00b5s > 01 03 00 00 00 0A C5 CD | 8 bytes | crc ok | "
              "station 1, read holding registers, start 0, count 10");
    EXPECT_EQ(FormatFrameText(BrokenAnswer(), kLogStart),
              "-2.5 \u00b5s < 01 83 | 2 bytes | too short for a crc | line errors: parity, break");
    // Flipping the low bit of the last byte turns CD into CC. The CRC is read low byte first, so
    // "got" is CCC5 against the expected CDC5.
    LoggedFrame bad = ReadRequest();
    bad.bytes[7] ^= 0x01;
    bad.dir = FrameDirection::In;
    bad.cut = true;
    EXPECT_EQ(FormatFrameText(bad, kLogStart + 1'234'567),
              "0.0 \u00b5s < 01 03 00 00 00 0A C5 CC | 8 bytes, cut: the line went on with no gap | "
              "crc bad: got CCC5, expected CDC5");
}

// The answer 01 03 04 40 49 0F D0 to the read of two registers from 16 (01 03 00 10 00 02).
LoggedFrame FloatAnswer() {
    // Registers 0x4049 and 0x0FD0: 16457 and 4048 as uint16, and 3.14159 as a float32 with the
    // high word first.
    return {FrameDirection::In,
            kLogStart,
            kLogStart + 9 * 1'041'667,
            {0x01, 0x03, 0x04, 0x40, 0x49, 0x0F, 0xD0, 0x3A, 0x49},
            {}};
}
// The request is the read of two registers from 16. The types ask for each register as uint16 and
// the pair as float32 in all four word and byte orders.
const AnswerValues kAsked{{0x01, 0x03, 0x00, 0x10, 0x00, 0x02, 0xC5, 0xCE}, {ValueType::Uint16, ValueType::Float32}};

TEST(FrameLogText, AnAnswerCarriesItsValuesAfterTheReading) {
    EXPECT_EQ(FormatFrameText(FloatAnswer(), kLogStart, &kAsked),
              "0.0 \u00b5s < 01 03 04 40 49 0F D0 3A 49 | 9 bytes | crc ok | "
              "station 1, read holding registers, 4 bytes: 4049 0FD0 | register 16: uint16 16457; register 17: uint16 "
              "4048; registers 16-17: float32 ABCD: 3.14159, CDAB: 2.05351e-29, BADC: 789761, DCBA: -9.61577e+09");
    // No values without the read, for the request itself, or for an answer to another read.
    const std::string plain = FormatFrameText(FloatAnswer(), kLogStart);
    EXPECT_TRUE(plain.ends_with("4049 0FD0")) << plain;
    // Values follow only an answer to the request in kAsked. The request itself, and an answer to
    // the read of ten registers from 0, are formatted as if no request were given.
    EXPECT_EQ(FormatFrameText(ReadRequest(), kLogStart, &kAsked), FormatFrameText(ReadRequest(), kLogStart));
    AnswerValues other = kAsked;
    other.request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    EXPECT_EQ(FormatFrameText(FloatAnswer(), kLogStart, &other), plain);
}

TEST(FrameLogText, HeaderAndTurnaround) {
    const LogHeader traced{"0.1.0", "16550A", "loopback", "9600 8N1", "2026-12-16T19:45:00.123Z", true};
    EXPECT_EQ(FormatLogHeaderText(traced),
              "# tarvix 0.1.0 line log: part 16550A, line loopback, 9600 8N1, started 2026-12-16T19:45:00.123Z; "
              "times in \u00b5s since the start; frames from the line trace");
    // The control byte in the line name is written as \x0A, so the header stays one line.
    const LogHeader direct{"0.1.0", "16550A", "direct 0x3F8\n", "115200 8E1", "2026-12-16T19:45:00.123Z", false};
    EXPECT_EQ(FormatLogHeaderText(direct),
              "# tarvix 0.1.0 line log: part 16550A, line direct 0x3F8\\x0A, 115200 8E1, started "
              "2026-12-16T19:45:00.123Z; times in \u00b5s since the start; frames as the reader read them, no line "
              "trace: turnaround from the sender's own timings");
    // 2,083 ns prints as 2.0 and 520 as 0.5: one decimal, truncated. A negative DTR-down figure
    // prints with its sign.
    EXPECT_EQ(FormatTurnaroundText({2'083, 520, 0, true}),
              "# turnaround: DTR up to first start bit 2.0 \u00b5s, last stop bit to DTR down 0.5 \u00b5s, "
              "largest gap inside the frame 0.0 \u00b5s");
    EXPECT_EQ(FormatTurnaroundText({151'000'000, -1'500, 86'806, false}),
              "# turnaround: DTR up to first start bit 151000.0 \u00b5s, last stop bit to DTR down -1.5 \u00b5s, "
              "largest gap inside the frame 86.8 \u00b5s (the sender's own timings: no line trace)");
}

TEST(FrameLogJson, FramesParseWithTheirFields) {
    const QJsonObject request = Parsed(FormatFrameJson(ReadRequest(), kLogStart));
    EXPECT_EQ(request["type"].toString(), "frame");
    EXPECT_DOUBLE_EQ(request["time_us"].toDouble(), 1234.567);
    // 1234.567 plus eight characters of 1041.667 µs gives 9567.903.
    EXPECT_NEAR(request["end_us"].toDouble(), 9567.903, 1e-9);
    EXPECT_EQ(request["dir"].toString(), "out");
    EXPECT_EQ(request["bytes"].toString(), "01 03 00 00 00 0A C5 CD");
    EXPECT_EQ(request["length"].toInt(), 8);
    EXPECT_EQ(request["crc"].toString(), "crc ok");
    EXPECT_TRUE(request["crc_ok"].toBool());
    EXPECT_EQ(request["modbus"].toString(), "station 1, read holding registers, start 0, count 10");
    EXPECT_TRUE(request["errors"].toArray().isEmpty());
    EXPECT_FALSE(request["cut"].toBool());

    const QJsonObject answer = Parsed(FormatFrameJson(BrokenAnswer(), kLogStart));
    EXPECT_DOUBLE_EQ(answer["time_us"].toDouble(), -2.5);
    EXPECT_EQ(answer["dir"].toString(), "in");
    EXPECT_EQ(answer["crc"].toString(), "too short for a crc");
    EXPECT_FALSE(answer["crc_ok"].toBool());
    // A frame too short to decode has null rather than an empty string.
    EXPECT_TRUE(answer["modbus"].isNull());
    EXPECT_EQ(answer["errors"].toArray(), (QJsonArray{"parity", "break"}));

    // An empty frame still yields a parseable line with empty bytes and zero length.
    const QJsonObject empty = Parsed(FormatFrameJson({FrameDirection::In, 0, 0, {}, {}}, 0));
    EXPECT_EQ(empty["bytes"].toString(), "");
    EXPECT_EQ(empty["length"].toInt(), 0);
}

TEST(FrameLogJson, AnAnswersValuesAreAnObject) {
    const QJsonObject answer = Parsed(FormatFrameJson(FloatAnswer(), kLogStart, &kAsked));
    const QJsonObject values = answer["values"].toObject();
    const QJsonArray registers = values["registers"].toArray();
    ASSERT_EQ(registers.size(), 2);
    EXPECT_EQ(registers[1].toObject()["address"].toInt(), 17);
    EXPECT_EQ(registers[1].toObject()["uint16"].toInt(), 4048);
    const QJsonArray floats = values["float32"].toArray();
    ASSERT_EQ(floats.size(), 1);
    const QJsonObject pair = floats[0].toObject();
    EXPECT_EQ(pair["from"].toInt(), 16);
    EXPECT_EQ(pair["to"].toInt(), 17);
    EXPECT_NEAR(pair["ABCD"].toDouble(), 3.14159, 1e-6);
    EXPECT_NEAR(pair["DCBA"].toDouble(), -9.61577e9, 1e4);
    // Both CDAB and DCBA are flagged as unlikely beside 3.14: one is around 2e-29, the other
    // around −9.6e9.
    EXPECT_EQ(pair["unlikely"].toArray(), (QJsonArray{"CDAB", "DCBA"})) << "2e-29 beside 3.14";
    // NaN has no JSON number: a string, and the line still parses.
    LoggedFrame nan = FloatAnswer();
    // 7F C0 00 00 read high word first is the IEEE 754 quiet NaN. The CRC is appended low byte
    // first so the frame passes its check.
    nan.bytes = {0x01, 0x03, 0x04, 0x7F, 0xC0, 0x00, 0x00};
    const std::uint16_t crc = Crc16(nan.bytes.data(), 7);
    nan.bytes.push_back(crc & 0xFF);
    nan.bytes.push_back(crc >> 8);
    const QJsonObject odd = Parsed(FormatFrameJson(nan, kLogStart, &kAsked))["values"].toObject();
    EXPECT_EQ(odd["float32"].toArray()[0].toObject()["ABCD"].toString(), "nan");
    EXPECT_TRUE(Parsed(FormatFrameJson(ReadRequest(), kLogStart, &kAsked))["values"].isNull());
    EXPECT_TRUE(Parsed(FormatFrameJson(FloatAnswer(), kLogStart))["values"].isNull());
}

TEST(FrameLogJson, HeaderAndTurnaroundParse) {
    // A line's path may hold anything: quotes, backslashes, control bytes, bytes that are no UTF-8.
    const std::string path = "/dev/\"odd\"\\tty\t\x01\x7F\xC3\xA9\xFF\xC3\xE2\x82\xAC";
    const QJsonObject header =
        Parsed(FormatLogHeaderJson({"0.1.0", "16750", path, "9600 8N1", "2026-12-16T19:45:00.123Z", true}));
    EXPECT_EQ(header["type"].toString(), "header");
    EXPECT_EQ(header["version"].toString(), "0.1.0");
    EXPECT_EQ(header["part"].toString(), "16750");
    EXPECT_EQ(header["line"].toString(), QString::fromUtf8("/dev/\"odd\"\\tty\t\x01\x7F\xC3\xA9\uFFFD\uFFFD\u20AC"));
    EXPECT_EQ(header["rate_and_format"].toString(), "9600 8N1");
    EXPECT_EQ(header["start"].toString(), "2026-12-16T19:45:00.123Z");
    EXPECT_TRUE(header["traced"].toBool());

    // JSON keeps 2.083 µs where the text line would show 2.0.
    const QJsonObject turnaround = Parsed(FormatTurnaroundJson({2'083, -1'500, 86'806, false}));
    EXPECT_EQ(turnaround["type"].toString(), "turnaround");
    EXPECT_DOUBLE_EQ(turnaround["dtr_up_to_start_us"].toDouble(), 2.083);
    EXPECT_DOUBLE_EQ(turnaround["stop_to_dtr_down_us"].toDouble(), -1.5);
    EXPECT_DOUBLE_EQ(turnaround["largest_gap_us"].toDouble(), 86.806);
    EXPECT_FALSE(turnaround["from_trace"].toBool());
}

// Our frame with the transmitter dry inside it, and an answer a read brought: where the gap was,
// and the range the answer's start is known within, in text and JSON.
TEST(FrameLogGaps, OurFramesGapsOverOneAndAHalfCharactersAreShownWhereTheyWere) {
    constexpr std::int64_t kChar = 1'041'667;
    LoggedFrame request = ReadRequest();
    std::int64_t t = request.startNs;
    // Bytes at index 4 and 5 (bytes 5 and 6 counting from 1) are followed by 2 and 1 characters of
    // idle. Only the 2-character gap is over 1.5 and is shown.
    for (std::size_t i = 0; i < request.bytes.size(); ++i) {
        request.startsNs.push_back(t);
        t += kChar + (i == 4 ? 2 * kChar : i == 5 ? kChar : 0);  // idle 2 characters after byte 5, 1 after 6
    }
    request.endNs = request.startsNs.back() + kChar;
    EXPECT_EQ(FormatFrameText(request, kLogStart),
              "1234.5 \u00b5s > 01 03 00 00 00 0A C5 CD | 8 bytes, a gap of 2.0 characters after byte 5 | crc ok | "
              "station 1, read holding registers, start 0, count 10");
    const QJsonObject o = Parsed(FormatFrameJson(request, kLogStart));
    const QJsonArray gaps = o["inner_gaps"].toArray();
    ASSERT_EQ(gaps.size(), 1);
    EXPECT_EQ(gaps[0].toObject()["after_byte"].toInt(), 5);
    // Two characters at 1041.667 µs each.
    EXPECT_DOUBLE_EQ(gaps[0].toObject()["gap_us"].toDouble(), 2083.334);
    EXPECT_DOUBLE_EQ(o["first_byte_earliest_us"].toDouble(), 1234.567);
    EXPECT_DOUBLE_EQ(o["first_byte_latest_us"].toDouble(), 1234.567);

    // An answer's gaps are judged by the verdicts, not marked here; its start may be a range.
    LoggedFrame answer = request;
    answer.dir = FrameDirection::In;
    // The first start may have been up to 20 ms after startNs, so the latest is 1234.567 + 20000
    // µs.
    answer.firstStartLaterNs = 20'000'000;
    EXPECT_EQ(FormatFrameText(answer, kLogStart).find("a gap of"), std::string::npos);
    const QJsonObject a = Parsed(FormatFrameJson(answer, kLogStart));
    EXPECT_TRUE(a["inner_gaps"].toArray().isEmpty());
    EXPECT_DOUBLE_EQ(a["first_byte_latest_us"].toDouble(), 21234.567);
}

TEST(JsonQuoted, EscapesAndRepairs) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\x01\x1F", "\"\\n\\r\\t\\u0001\\u001F\""},
        {"\xC2\xB5s \xF0\x9F\x98\x80", "\"\xC2\xB5s \xF0\x9F\x98\x80\""},
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},                        // an overlong slash
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"\xE2\x82", "\"\\ufffd\\ufffd\""},                        // cut short
    };
    for (const Case& c : cases) EXPECT_EQ(JsonQuoted(c.text), c.quoted);
}

TEST(UtcTime, Iso8601WithMilliseconds) {
    EXPECT_EQ(FormatUtcIso8601(0), "1970-01-01T00:00:00.000Z");
    // The nanoseconds below the millisecond (456,789) are dropped, not rounded.
    EXPECT_EQ(FormatUtcIso8601(1'797'450'300'123'456'789), "2026-12-16T19:45:00.123Z");
    // One nanosecond before the epoch lands on the last millisecond before it, so negative times
    // round toward the past. The next line checks a leap day.
    EXPECT_EQ(FormatUtcIso8601(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(FormatUtcIso8601(951'782'400'000'000'000), "2000-02-29T00:00:00.000Z");

    const QDateTime before = QDateTime::currentDateTimeUtc();
    const std::string now = CurrentUtcIso8601();
    const QDateTime after = QDateTime::currentDateTimeUtc();
    const QDateTime parsed = QDateTime::fromString(QString::fromStdString(now), Qt::ISODateWithMs);
    ASSERT_TRUE(parsed.isValid()) << now;
    // One millisecond of slack allows for the output being cut to whole milliseconds.
    EXPECT_GE(parsed, before.addMSecs(-1));
    EXPECT_LE(parsed, after);
}

}  // namespace
}  // namespace tarvix
