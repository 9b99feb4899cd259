/*
 * StrToInt reads decimal with optional leading spaces and one sign, or '$' followed by one to
 * eight hex digits in either case, read as a 32-bit two's-complement pattern ($FFFFFFFF → -1,
 * $80000000 → INT32_MIN). Anything else throws EConvertError, whose message quotes the whole input
 * after passing it through ByteTextToUtf8.
 */
#include "platform/str_to_int.h"
#include "platform/byte_text.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix {
namespace {

struct Accepted {
    const char* text;
    std::int32_t value;
};

TEST(StrToInt, AcceptsTheDocumentedForms) {
    const Accepted cases[] = {
        {"0", 0},
        {"9600", 9600},
        {"+12", 12},
        {"-12", -12},
        {"   42", 42},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$0", 0},
        {"$3f8", 0x3F8},
        {"$3F8", 0x3F8},
        {"$aBcD", 0xABCD},
        {"  $10", 16},
        {"$7FFFFFFF", INT32_MAX},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"$00000001", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << "text: '" << c.text << "'";
}

TEST(StrToInt, RefusesEverythingElseWithTheWholeTextInTheMessage) {
    // Refused: trailing or inner spaces, a leading tab, a 0x prefix, a sign after '$', nine hex
    // digits, decimal values just outside int32, exponents, suffixes and doubled signs.
    const char* refused[] = {
        "",  " ", "12 ", "0x3f8", "$",    "$123456789", "$3f8 ", "$ 3f8", "2147483648", "-2147483649", "99999999999",
        "-", "+", "1e3", "12a",   "$xyz", "$-1",        "- 1",   "\t12",  "$3f8h",      "+-1",
    };
    for (const char* text : refused) {
        try {
            StrToInt(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + ByteTextToUtf8(text) + "' is not a valid integer value");
        }
    }
}

// The quoted text in the message is shown the way the display shows it: a tab becomes U+2409 and
// 0x80 becomes €.
TEST(StrToInt, QuotesTheTextInItsMessageAsAControlShowsIt) {
    for (const auto& [text, quoted] :
         {std::pair<const char*, const char*>{"\t12", "\u240912"}, {"$3f8\x80", "$3f8\u20AC"}, {"\xE4", "\u00E4"}}) {
        try {
            StrToInt(text);
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + std::string(quoted) + "' is not a valid integer value");
        }
    }
}

}  // namespace
}  // namespace tarvix
