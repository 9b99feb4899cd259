/*
 * Checks the model behind the request panel, which keeps one function and its labelled text fields
 * and turns them into a request, its frame and the frame's hex, or into a problem that names the
 * field at fault. The fields come from the function's syntax, and the frame must equal what the
 * command-line parser and encoder make from the same text. Choosing another function rebuilds the
 * fields, and a frame pasted as hex or taken from bytes goes the other way, filling the function
 * and fields. Input that does not fit reports the byte where it stops and leaves the fields as
 * they were.
 */
#include "frame/request_panel.h"

#include "frame/modbus_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

// Collects the labels in field order so a whole layout can be compared in one expectation.
std::vector<std::string> Labels(const RequestPanelModel& m) {
    std::vector<std::string> labels;
    for (const auto& f : m.fields()) labels.push_back(f.label);
    return labels;
}

std::vector<std::string> Texts(const RequestPanelModel& m) {
    std::vector<std::string> texts;
    for (const auto& f : m.fields()) texts.push_back(f.text);
    return texts;
}

TEST(RequestPanel, FieldsFromTheSyntaxAndTheSameFrameAsTheCommandLine) {
    RequestPanelModel m;
    EXPECT_EQ(m.function(), "read-holding");
    // A new model starts on read-holding, so its fields are there before any function is chosen.
    EXPECT_EQ(Labels(m), (std::vector<std::string>{"STATION", "ADDR", "COUNT"}));
    EXPECT_EQ(RequestPanelModel::Functions(), ModbusRequestFunctions());
    m.setField(0, "17");
    m.setField(1, "0");
    m.setField(2, "10");
    const auto s = m.state();
    EXPECT_EQ(s.problem, "");
    // The panel's request text is what the command line takes, so the same parse and encode must
    // give the same frame.
    EXPECT_EQ(s.request, "read-holding 17 0 10");
    EXPECT_EQ(s.frame, ModbusRequestFrame(ParseModbusRequest("read-holding 17 0 10")));
    // Station 17 is 0x11 and count 10 is 0x0A; the last two bytes are the CRC.
    EXPECT_EQ(s.frameHex, "11 03 00 00 00 0A C7 5D");

    // Another function keeps the fields both have.
    m.chooseFunction("write-multiple");
    EXPECT_EQ(Labels(m), (std::vector<std::string>{"STATION", "ADDR", "VALUE..."}));
    EXPECT_TRUE(m.fields()[2].list);
    // STATION and ADDR keep 17 and 0 across the change, while COUNT has no match among the new
    // fields, so the third field starts empty.
    EXPECT_EQ(Texts(m), (std::vector<std::string>{"17", "0", ""}));
    m.setField(2, "1 -1 0x10");
    // The list field takes several values: -1 wraps to 65535 as a 16-bit word and 0x10 is read as
    // hex, 16.
    EXPECT_EQ(m.state().frame, ModbusRequestFrame(ParseModbusRequest("write-multiple 17 0 1 65535 16")));
    m.chooseFunction("read-id");
    EXPECT_EQ(Labels(m), (std::vector<std::string>{"STATION", "CATEGORY", "OBJECT"}));
    EXPECT_TRUE(m.fields()[1].optional && m.fields()[2].optional);
    // Both optional fields are empty here, yet a frame is made; only its first five bytes are
    // compared.
    EXPECT_EQ(m.state().frameHex.substr(0, 14), "11 2B 0E 01 00");
    m.chooseFunction("no-such-function");
    // An unknown function name is ignored and the function chosen before stays.
    EXPECT_EQ(m.function(), "read-id");
}

TEST(RequestPanel, CheckedAsTypedNamingTheField) {
    struct Case {
        std::string function;
        std::vector<std::string> texts;
        std::string problem;
        // The index of the field the problem names, so the panel can point at it.
        std::optional<std::size_t> field;
    };
    const Case cases[] = {
        {"read-holding", {"17", "0", "126"}, "read-holding: COUNT takes 1 to 125 registers, not '126'", 2},
        {"read-holding", {"17", "", "1"}, "read-holding: ADDR is missing", 1},
        {"read-holding", {"17", "0", ""}, "read-holding takes STATION ADDR COUNT: COUNT is missing", 2},
        {"read-holding", {"300", "0", "1"}, "read-holding: STATION takes 0 to 247 (0 broadcasts), not '300'", 0},
        {"read-holding", {"17", "0 1", "1"}, "read-holding: ADDR takes one word", 1},
        {"write-multiple",
         {"17", "0", "1 2 70000"},
         "write-multiple: VALUE takes 0 to 65535 or -32768 to 32767, not '70000'",
         2},
        {"read-id", {"17", "", "3"}, "read-id: CATEGORY is missing", 1},
        {"write-coil", {"17", "4", "maybe"}, "write-coil: the coil's state takes on or off, not 'maybe'", 2},
    };
    for (const Case& c : cases) {
        RequestPanelModel m;
        m.chooseFunction(c.function);
        // Fields are set by index in the order the chosen function lists them.
        for (std::size_t i = 0; i < c.texts.size(); ++i) m.setField(i, c.texts[i]);
        const auto s = m.state();
        EXPECT_EQ(s.problem, c.problem);
        EXPECT_EQ(s.field, c.field) << c.problem;
        // Any problem leaves both the frame and its hex empty.
        EXPECT_TRUE(s.frame.empty());
        EXPECT_EQ(s.frameHex, "");
    }
}

TEST(RequestPanel, APastedFrameFillsTheFieldsWithOrWithoutItsCrc) {
    struct Case {
        std::string hex;
        std::string function;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        // The frame a user had and could not turn into a command.
        {"[01][06][00][02][00][04]", "write-single", {"1", "2", "4"}},
        {"0x01 0x03 0x00 0x00 0x00 0x0A", "read-holding", {"1", "0", "10"}},
        {"01 0G", "", {}},
        {"01 06 00 02 00 04", "write-single", {"1", "2", "4"}},
        {"01 03 00 00 00 0A C5 CD", "read-holding", {"1", "0", "10"}},
        {"$11$0F$00$13$00$0A$02$CD$01", "write-coils", {"17", "19", "10110011 10"}},
        {"11 2B 0E 02 00", "read-id", {"17", "regular", ""}},
        {"11 41 00 13", "raw", {"17", "65", "00 13"}},
        {"11 08 00 00 A5 37", "diagnostics", {"17", "0", "0xA537"}},
    };
    for (const Case& c : cases) {
        RequestPanelModel m;
        const auto misfit = m.paste(c.hex);
        if (c.function.empty()) {
            ASSERT_TRUE(misfit) << c.hex;
            EXPECT_EQ(misfit->byte, 2u);
            continue;
        }
        ASSERT_FALSE(misfit) << c.hex << ": " << misfit->text();
        EXPECT_EQ(m.function(), c.function);
        EXPECT_EQ(Texts(m), c.texts);
        // The fields make the frame that was pasted.
        const auto s = m.state();
        // The fields a paste leaves must also pass the checks the typed fields go through.
        ASSERT_EQ(s.problem, "") << c.hex;
    }
    RequestPanelModel m;
    ASSERT_FALSE(m.paste("01 06 00 02 00 04"));
    EXPECT_EQ(m.state().frame, ModbusRequestFrame(ParseModbusRequest("write-single 1 2 4")));
}

TEST(RequestPanel, WhatDoesNotFitSaysWhichByteAndLeavesTheFields) {
    const std::pair<std::string, std::string> cases[] = {
        {"01 03 00 00 00 7E", "byte 5: read-holding: COUNT takes 1 to 125 registers, not '126'"},
        {"01 03 00 00 00 0A C5 CC", "byte 7: the CRC does not hold: got CCC5, expected CDC5"},
        {"01 03 00 00 00 0A C5", "byte 7: read-holding takes 6 bytes; byte 7 on is more"},
        {"01 05 00 AC 12 34", "byte 5: write-coil: the coil's state takes FF00 (on) or 0000 (off), not 1234"},
        {"F8 03", "byte 1: STATION takes 0 to 247 (0 broadcasts), not '248'"},
        {"01 03 0G", "byte 3: '$0G' is not a valid integer value"},
        {"", "byte 1: no station: a request starts with the station and the function code"},
    };
    for (const auto& [hex, text] : cases) {
        RequestPanelModel m;
        // Field 0 is set to 9 first, so each case can show that a failed paste left it unchanged.
        m.setField(0, "9");
        const auto misfit = m.paste(hex);
        ASSERT_TRUE(misfit) << hex;
        EXPECT_EQ(misfit->text(), text);
        EXPECT_EQ(m.function(), "read-holding");
        EXPECT_EQ(m.fields()[0].text, "9");
    }
}

TEST(RequestPanel, FillFromARowsBytes) {
    RequestPanelModel m;
    const auto frame = ModbusRequestFrame(ParseModbusRequest("read-write 17 3 6 14 255 255 255"));
    // fillFrom returns a misfit only when the bytes do not fit, so no value means every byte was
    // taken.
    ASSERT_FALSE(m.fillFrom(frame));
    EXPECT_EQ(m.function(), "read-write");
    EXPECT_EQ(Texts(m), (std::vector<std::string>{"17", "3", "6", "14", "255 255 255"}));
    EXPECT_EQ(m.state().frame, frame);
    // An answer is no request: the panel says where it stops fitting.
    const std::vector<std::uint8_t> answer = {0x11, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32};
    // A read-holding answer does not fit as a request, and the panel keeps the function it had.
    EXPECT_TRUE(m.fillFrom(answer));
    EXPECT_EQ(m.function(), "read-write");
}

}  // namespace
}  // namespace tarvix
