// A step's line on standard error: the plan's name and the device's reason shown escaped, so no
// terminal escape acts and no newline forges a line of its own.
#include "exchange/jobs.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix {
namespace {

TEST(StepOutcomeText, NamesAndReasonsAreShownEscapedOnOneLine) {
    struct Case {
        const char* what;
        std::string name, reason;
        bool passed;
        std::string line;
    };
    const Case cases[] = {
        {"a plain pass", "read ten", "", true, "tarvix: step 'read ten' (p.yaml:4): pass"},
        {"a newline forging a pass", "a\n#tarvix: step 'b' (p.yaml:5): pass", "", false,
         "tarvix: step 'a\\x0A#tarvix: step 'b' (p.yaml:5): pass' (p.yaml:4): fail: "},
        {"a set-title escape and BEL", "\x1b]0;owned\x07", "", true,
         "tarvix: step '\\x1B]0;owned\\x07' (p.yaml:4): pass"},
        {"a device's text in the reason", "r", "came \x1b[2J\xff", false,
         "tarvix: step 'r' (p.yaml:4): fail: came \\x1B[2J\\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepResult r;
        r.line = 4;
        r.name = c.name;
        r.passed = c.passed;
        r.reason = c.reason;
        // The note on standard error puts the program's name before it.
        EXPECT_EQ("tarvix: " + StepOutcomeText(r, "p.yaml"), c.line);
    }
}

}  // namespace
}  // namespace tarvix
