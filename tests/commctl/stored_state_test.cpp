/*
 * Tests parsing of the comm control's stored state and of its line-settings text
 * "baud,parity,data,stop". The default state is compared byte for byte with a fixed layout and
 * parsed into its fields. It is then damaged in targeted and random ways to check that every
 * failure raises an EOleException whose message names the problem. Parameterised suites check that
 * valid settings text parses and survives a format-and-parse round trip, and that each kind of bad
 * field is named in the error.
 */
#include "commctl/stored_state.h"
#include "commctl/variant.h"

#include <gtest/gtest.h>

#include <random>

namespace tarvix {
namespace {

// Copies the default state into a new vector on each call, so each test changes its own copy.
std::vector<std::uint8_t> defaultState() { return {DefaultStoredState().begin(), DefaultStoredState().end()}; }

// Reads two hex digits per byte; an odd trailing digit is dropped because the loop needs i + 1
// inside the string.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Returns the parser's error text, or "(parsed)" when nothing is thrown, so expectations compare
// messages directly.
std::string errorOf(const std::vector<std::uint8_t>& bytes) {
    try {
        ParseStoredState(bytes);
    } catch (const EOleException& e) {
        return e.what();
    }
    return "(parsed)";
}

TEST(StoredState, IsTheControlsSavedLayout) {
    EXPECT_EQ(defaultState(), fromHex("000001004f0300004f03000000000000000000000100000000000000000001000000040000"
                                      "e8030000000002013f0100000a393630302c6e2c382c3101006c6f"));
}

TEST(StoredState, Yields9600None8DataOneStop) {
    const StoredState state = ParseStoredState(defaultState());
    EXPECT_EQ(state.settingsText, "9600,n,8,1");
    EXPECT_EQ(state.settings.baud, 9600);
    EXPECT_EQ(state.settings.parity, CommParity::None);
    EXPECT_EQ(state.settings.dataBits, 8);
    EXPECT_EQ(state.settings.stopBits, CommStopBits::One);
    EXPECT_EQ(state.version, 0x00010000u);
    EXPECT_EQ(state.extentWidth, 847);
    EXPECT_EQ(state.extentHeight, 847);
}

TEST(StoredState, MalformedStatesSayWhatIsWrong) {
    auto truncated = defaultState();
    // Sizes short of 64, down to an empty vector, are refused with the actual size in the message.
    truncated.resize(55);
    EXPECT_EQ(errorOf(truncated), "Invalid comm control state: 55 bytes, expected 64");
    EXPECT_EQ(errorOf({}), "Invalid comm control state: 0 bytes, expected 64");

    auto zeroLength = defaultState();
    // Byte 49 holds the settings text length, and only 1 to 14 is accepted, so both 0 and 15 are
    // refused.
    zeroLength[49] = 0;
    EXPECT_EQ(errorOf(zeroLength), "Invalid comm control state: settings length 0 at offset 49, expected 1 to 14");

    auto pastTheEnd = defaultState();
    pastTheEnd[49] = 15;
    EXPECT_EQ(errorOf(pastTheEnd), "Invalid comm control state: settings length 15 at offset 49, expected 1 to 14");

    auto shortened = defaultState();
    shortened[49] = 8;  // "9600,n,8"
    // A length of 8 cuts the text to three fields, so the error comes from the line-settings
    // parser and not from the layout check.
    EXPECT_EQ(errorOf(shortened), "Invalid line settings '9600,n,8': expected four fields baud,parity,data,stop");

    auto lengthened = defaultState();
    lengthened[49] = 12;  // takes in the bytes after the text
    // With 12 the text runs into the bytes that follow it, so only the start of the message, up to
    // the first such byte, is compared.
    EXPECT_EQ(errorOf(lengthened).rfind("Invalid line settings '9600,n,8,1\x01", 0), 0u) << errorOf(lengthened);
}

TEST(StoredState, GarbageNeverCrashesTheParser) {
    // A fixed seed makes the 20000 rounds repeat exactly, so any failing input can be reproduced.
    std::mt19937 random(1252);
    std::uniform_int_distribution<int> byte(0, 255);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        // Even rounds take a zeroed vector of an even size below 70 and replace every byte at
        // random; odd rounds take the valid state and change each byte with a chance of 8 in 256.
        std::vector<std::uint8_t> bytes = round % 2 ? defaultState() : std::vector<std::uint8_t>(round % 70);
        // Keep most of the real layout now and then so the settings parser is reached.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (round % 2 == 0 || byte(random) < 8) bytes[i] = static_cast<std::uint8_t>(byte(random));
        try {
            const StoredState state = ParseStoredState(bytes);
            // A state that parses must carry a positive baud rate; one that does not must fail
            // with an "Invalid" message, because any other exception escapes and fails the test.
            EXPECT_GT(state.settings.baud, 0);
            ++parsed;
        } catch (const EOleException& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid"), std::string::npos);
        }
    }
    // Without at least one successful parse, the loop would only exercise the rejection paths.
    EXPECT_GT(parsed, 0);  // the mutations left some states whole
}

struct SettingsCase {
    const char* text;
    LineSettings expected;
};

class GoodSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(GoodSettings, ParseAndFormatBack) {
    EXPECT_EQ(ParseLineSettings(GetParam().text), GetParam().expected);
    // Formatting and then parsing must give back the same values, so the formatter has to produce
    // text the parser accepts whatever case the input used.
    EXPECT_EQ(ParseLineSettings(FormatLineSettings(GetParam().expected)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(LineSettingsText, GoodSettings,
                         testing::Values(SettingsCase{"9600,n,8,1", {9600, CommParity::None, 8, CommStopBits::One}},
                                         SettingsCase{"115200,E,7,2", {115200, CommParity::Even, 7, CommStopBits::Two}},
                                         SettingsCase{"300,o,5,1.5",
                                                      {300, CommParity::Odd, 5, CommStopBits::OneAndHalf}},
                                         SettingsCase{"1200,m,6,1", {1200, CommParity::Mark, 6, CommStopBits::One}},
                                         SettingsCase{"2400,S,8,1", {2400, CommParity::Space, 8, CommStopBits::One}}));

TEST(LineSettingsText, FormatsAsTheControlSpellsIt) {
    // Parity is written in lower case, and one and a half stop bits are written as "1.5".
    EXPECT_EQ(FormatLineSettings({9600, CommParity::None, 8, CommStopBits::One}), "9600,n,8,1");
    EXPECT_EQ(FormatLineSettings({300, CommParity::Odd, 5, CommStopBits::OneAndHalf}), "300,o,5,1.5");
}

struct BadCase {
    const char* text;
    const char* message;
};

class BadSettings : public testing::TestWithParam<BadCase> {};

TEST_P(BadSettings, NameTheField) {
    try {
        // Every refusal must quote the whole text and then name the failing field.
        ParseLineSettings(GetParam().text);
        FAIL() << "parsed " << GetParam().text;
    } catch (const EOleException& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Invalid line settings '") + GetParam().text + "': " + GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(LineSettingsText, BadSettings,
                         testing::Values(BadCase{"", "expected four fields baud,parity,data,stop"},
                                         BadCase{"9600,n,8,1,", "expected four fields baud,parity,data,stop"},
                                         BadCase{"9600,n,8", "expected four fields baud,parity,data,stop"},
                                         BadCase{",n,8,1", "baud rate '' is not a positive number"},
                                         BadCase{"-9600,n,8,1", "baud rate '-9600' is not a positive number"},
                                         BadCase{"0,n,8,1", "baud rate '0' is not a positive number"},
                                         BadCase{"96x0,n,8,1", "baud rate '96x0' is not a positive number"},
                                         BadCase{"99999999999,n,8,1",
                                                 "baud rate '99999999999' is not a positive number"},
                                         BadCase{"9600,no,8,1", "parity 'no' is not one of n, e, o, m, s"},
                                         BadCase{"9600,,8,1", "parity '' is not one of n, e, o, m, s"},
                                         BadCase{"9600,n,9,1", "data bits '9' are not 5 to 8"},
                                         BadCase{"9600,n,4,1", "data bits '4' are not 5 to 8"},
                                         BadCase{"9600,n,8,3", "stop bits '3' are not 1, 1.5 or 2"},
                                         BadCase{"9600,n,8,", "stop bits '' are not 1, 1.5 or 2"}));

}  // namespace
}  // namespace tarvix
