/*
 * Tests two start-up steps against a FakePrivilege that stands in for the process's privilege
 * calls. The first test feeds ScrubPrivilegedEnvironment a variable list through FakeEnvironment's
 * two callbacks. It checks which names survive, depending on the secure-execution flag and the
 * permitted capability set. The second test parses options, runs SettlePortRights over a fixed
 * port listing, and splits the fake's call log into ioperm grants and all other calls, so grants
 * and the privilege drop are checked apart. Each case builds a fresh fake, so nothing carries from
 * one case to the next.
 */
#include "app/privilege.h"
#include "app/options.h"

#include "platform/errors.h"
#include "tests/uart/fake_privilege.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace tarvix {
namespace {

using testing::FakePrivilege;

// Mask with only the raw-I/O capability's bit set, one shifted left by kCapSysRawio, used wherever
// a case holds that capability.
constexpr std::uint64_t kRawio = std::uint64_t{1} << kCapSysRawio;

// Holds the environment as a plain name list; access() returns callbacks bound to this object, so
// it must outlive the Environment they sit in.
struct FakeEnvironment {
    std::vector<std::string> vars;
    Environment access() {
        Environment env;
        env.names = [this] { return vars; };
        // std::erase removes every matching entry, and unsetting a name that is absent leaves the
        // list unchanged.
        env.unset = [this](const std::string& name) { std::erase(vars, name); };
        return env;
    }
};

// Harmless session variables mixed in among ones that name libraries, plugins or modules to load,
// so the scrub has to pick names out from between kept ones.
const std::vector<std::string> kStartingVars = {
    "HOME",
    "DISPLAY",
    "QT_PLUGIN_PATH",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QT_QPA_GENERIC_PLUGINS",
    "QT_QPA_PLATFORMTHEME",
    "QT_STYLE_OVERRIDE",
    "QT_QPA_PLATFORM",
    "QT_SCALE_FACTOR",
    "QT_IM_MODULE",
    "QT_XCB_GL_INTEGRATION",
    "LD_PRELOAD",
    "LD_LIBRARY_PATH",
    "GTK_MODULES",
    "GIO_EXTRA_MODULES",
    "LIBGL_DRIVERS_PATH",
    "GCONV_PATH",
    "XDG_RUNTIME_DIR",
    "LANG",
};
// The expected survivors in their starting order, so the comparison checks both which names stay
// and that removal does not reorder the rest.
const std::vector<std::string> kKept = {"HOME", "DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "XDG_RUNTIME_DIR",
                                        "LANG"};

// Only the first case has neither the secure-execution flag nor a permitted capability; each other
// case has at least one of them and must be scrubbed.
TEST(PrivilegedStart, CodeLoadingVariablesGoOnlyUnderRaisedPrivileges) {
    struct Case {
        const char* name;
        unsigned long atSecure;
        std::uint64_t permitted;
        bool scrubbed;
    };
    // The third case shows that a permitted capability alone triggers the scrub even when atSecure
    // is 0.
    for (const Case c : {Case{"plain user", 0, 0, false}, Case{"file capability", 1, kRawio, true},
                         Case{"capability without set-id", 0, kRawio, true}, Case{"set-id", 1, 0, true}}) {
        SCOPED_TRACE(c.name);
        FakePrivilege sys;
        sys.atSecure = c.atSecure;
        sys.caps.permitted = c.permitted;
        auto calls = sys.calls();
        FakeEnvironment env{kStartingVars};
        auto access = env.access();
        std::ostringstream err;
        const auto cleared = ScrubPrivilegedEnvironment(calls, access, err);
        if (!c.scrubbed) {
            EXPECT_EQ(env.vars, kStartingVars);
            EXPECT_TRUE(cleared.empty());
            EXPECT_EQ(err.str(), "");
            continue;
        }
        EXPECT_EQ(env.vars, kKept);
        // 19 starting names minus 6 kept gives 13 names reported as cleared.
        EXPECT_EQ(cleared.size(), kStartingVars.size() - kKept.size());
        const std::string note = err.str();
        // All removed names are reported together on a single line, not one line per name.
        EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << "one note: " << note;
        EXPECT_NE(note.find("raised privileges"), std::string::npos) << note;
        EXPECT_NE(note.find("QT_PLUGIN_PATH"), std::string::npos) << note;
        EXPECT_NE(note.find("LD_PRELOAD"), std::string::npos) << note;
    }
}

TEST(PrivilegedStart, EachBackendEndsItsStartWithoutTheRightToPortIo) {
    // Listing with two serial ranges, at 03f8 and at d000, plus a keyboard range at 0060 that
    // --allow-io must not reach.
    const std::string ioports =
        "0000-0cf7 : PCI Bus 0000:00\n  03f8-03ff : serial\n  0060-0060 : keyboard\n"
        "d000-dfff : PCI Bus 0000:01\n  d000-d007 : serial\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> iopermCalls;
        bool refused;
        unsigned long atSecure = 0;  // with uid 1000: a user's run of the copy with the file capability
        unsigned uid = 0;            // else a run under sudo
    };
    // Direct cases expect 8-port grants at 3F8, 2F8, 3E8 and 2E8 plus D000 from the listing's
    // second serial entry; --allow-io adds its own base, and a refused case grants nothing.
    const Case cases[] = {
        {"emulated", {"--uart", "emulated"}, {}, false},
        {"direct",
         {},
         {"ioperm 3F8 8 1", "ioperm 2F8 8 1", "ioperm 3E8 8 1", "ioperm 2E8 8 1", "ioperm D000 8 1"},
         false},
        {"direct with --allow-io",
         {"--allow-io", "e000"},
         {"ioperm 3F8 8 1", "ioperm 2F8 8 1", "ioperm 3E8 8 1", "ioperm 2E8 8 1", "ioperm D000 8 1", "ioperm E000 8 1"},
         false},
        {"direct with --allow-io on the keyboard controller", {"--allow-io", "60"}, {}, true},
        {"file capability with --allow-io", {"--allow-io", "e000"}, {}, true, 1, 1000},
        {"file capability",
         {},
         {"ioperm 3F8 8 1", "ioperm 2F8 8 1", "ioperm 3E8 8 1", "ioperm 2E8 8 1", "ioperm D000 8 1"},
         false,
         1,
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrivilege sys;
        // Every case starts holding raw-I/O, so the drop at the end has something to remove.
        sys.caps = {kRawio, kRawio, 0};
        sys.atSecure = c.atSecure;
        sys.uid = c.uid;
        auto calls = sys.calls();
        const Options options = ParseOptions(c.args);
        if (c.refused) {
            // A refused start must still run the full drop checked below, so refusal leaves no
            // capability behind.
            EXPECT_THROW(SettlePortRights(options, calls, ioports), Exception);
        } else {
            EXPECT_NO_THROW(SettlePortRights(options, calls, ioports));
        }
        std::vector<std::string> ioperm, rest;
        // rfind at position 0 is a prefix test: entries starting with "ioperm" go to one list,
        // everything else to rest.
        for (const auto& e : sys.log) (e.rfind("ioperm", 0) == 0 ? ioperm : rest).push_back(e);
        std::erase(rest, "capget");  // looked at by the privilege check too; the drop's own order is tested with it
        EXPECT_EQ(ioperm, c.iopermCalls);
        // The comparison is ordered, so the three drop steps must come in this sequence, and no
        // other call besides capget may appear.
        EXPECT_EQ(rest, (std::vector<std::string>{"prctl ambient 4", "capset 0 0 0", "prctl no_new_privs 1"}))
            << "dropped, after every grant";
        // The permitted set ends empty in every case, refused ones included.
        EXPECT_EQ(sys.caps.permitted, 0u);
    }
}

}  // namespace
}  // namespace tarvix
