/*
 * Tests the start-up steps taken under raised privileges. ScrubPrivilegedEnvironment removes
 * variables that could load code or start a program and sets the bus address. SettlePortRights,
 * for each backend and option mix, forbids starting programs, grants port windows and drops the
 * raw I/O right. The environment is reached through four callbacks faked here over vectors, and
 * the privilege calls come from FakePrivilege, whose log gives their order. Command lines go
 * through ParseOptions, so options reach SettlePortRights as they do in the program.
 */
#include "portio/privilege.h"
#include "app/options.h"

#include "platform/errors.h"
#include "tests/portio/fake_privilege.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace tarvix {
namespace {

using testing::FakePrivilege;

constexpr std::uint64_t kRawio = std::uint64_t{1} << kCapSysRawio;

// Stores names only. value always answers an empty string, and set records just the name, which is
// enough to check which names remain. unset erases every equal entry.
struct FakeEnvironment {
    std::vector<std::string> vars;
    Environment access() {
        Environment env;
        env.names = [this] { return vars; };
        env.unset = [this](const std::string& name) { std::erase(vars, name); };
        env.value = [](const std::string&) { return std::string(); };
        env.set = [this](const std::string& name, const std::string&) { vars.push_back(name); };
        return env;
    }
};

// A mix of names a scrub keeps and names that can load code or change what is loaded.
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
// The names expected to survive a scrub, in the order they have in kStartingVars.
const std::vector<std::string> kKept = {"HOME", "DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "XDG_RUNTIME_DIR",
                                        "LANG"};

TEST(PrivilegedStart, CodeLoadingVariablesGoOnlyUnderRaisedPrivileges) {
    struct Case {
        const char* name;
        unsigned long atSecure;
        std::uint64_t permitted;
        bool scrubbed;
    };
    // A scrub happens whenever AT_SECURE or any permitted bit is set; only the plain user is left
    // alone.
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
        std::vector<std::string> kept = kKept;
        // The bus address was absent at the start and is set by the scrub. Because set appends, it
        // comes last.
        kept.push_back("DBUS_SESSION_BUS_ADDRESS");  // no bus of its own is launched
        EXPECT_EQ(env.vars, kept);
        // cleared lists each removed name: 19 starting names minus 6 kept gives 13.
        EXPECT_EQ(cleared.size(), kStartingVars.size() - kKept.size());
        const std::string note = err.str();
        // All the cleared names are reported in a single line of the note.
        EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << "one note: " << note;
        EXPECT_NE(note.find("raised privileges"), std::string::npos) << note;
        EXPECT_NE(note.find("QT_PLUGIN_PATH"), std::string::npos) << note;
        EXPECT_NE(note.find("LD_PRELOAD"), std::string::npos) << note;
    }
}

TEST(PrivilegedStart, EachBackendEndsItsStartWithoutTheRightToPortIoAndUnableToStartAProgram) {
    // Serial regions at 03F8 and D000, plus the keyboard at 0060. A direct run is expected to
    // grant the four standard bases and then D000, as kFive lists.
    const std::string ioports =
        "0000-0cf7 : PCI Bus 0000:00\n  03f8-03ff : serial\n  0060-0060 : keyboard\n"
        "d000-dfff : PCI Bus 0000:01\n  d000-d007 : serial\n";
    const std::vector<std::string> kFive = {"ioperm 3F8 8 1", "ioperm 2F8 8 1", "ioperm 3E8 8 1", "ioperm 2E8 8 1",
                                            "ioperm D000 8 1"};
    const std::vector<std::string> kDrop = {"prctl ambient 4", "capset 0 0 0", "prctl no_new_privs 1"};
    const std::vector<std::string> kForbid = {"prctl no_new_privs 1", "forbid_exec"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> iopermCalls;
        bool refused = false;
        bool forbidden = true;        // programs refused from before the first grant
        unsigned long atSecure = 0;   // with uid 1000: a user's run of the copy with the file capability
        unsigned uid = 0;             // else a run under sudo
        std::uint64_t caps = kRawio;  // 0: a plain user's run
        bool forbidFails = false;
    };
    // Fields in order: name, args, expected grants, refused, forbidden, atSecure, uid, caps,
    // forbidFails. A refused case grants nothing. With --allow-io under a file capability
    // (atSecure 1) the run is refused before any window is granted.
    const Case cases[] = {
        {"emulated under sudo", {"--uart", "emulated"}, {}},
        {"emulated, plain user", {"--uart", "emulated"}, {}, false, false, 0, 1000, 0},
        {"direct", {}, kFive},
        {"direct, plain user", {}, kFive, false, true, 0, 1000, 0},
        {"direct with --allow-io",
         {"--allow-io", "e000"},
         {"ioperm 3F8 8 1", "ioperm 2F8 8 1", "ioperm 3E8 8 1", "ioperm 2E8 8 1", "ioperm D000 8 1",
          "ioperm E000 8 1"}},
        {"direct with --allow-io on the keyboard controller", {"--allow-io", "60"}, {}, true},
        {"file capability with --allow-io", {"--allow-io", "e000"}, {}, true, true, 1, 1000},
        {"file capability", {}, kFive, false, true, 1, 1000},
        {"a kernel that refuses the filter", {}, {}, true, true, 0, 0, kRawio, true},
        {"emulated, a kernel that refuses the filter", {"--uart", "emulated"}, {}, true, true, 0, 0, kRawio, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrivilege sys;
        sys.caps = {c.caps, c.caps, 0};
        sys.atSecure = c.atSecure;
        sys.uid = c.uid;
        sys.forbidExecFails = c.forbidFails;
        auto calls = sys.calls();
        const Options options = ParseOptions(c.args);
        if (c.refused) {
            EXPECT_THROW(SettlePortRights(options.uart == Options::Uart::Direct, options.allowIo, calls, ioports),
                         Exception);
        } else {
            EXPECT_NO_THROW(SettlePortRights(options.uart == Options::Uart::Direct, options.allowIo, calls, ioports));
        }
        std::vector<std::string> ioperm, rest;
        // Splits the log into grants and everything else. capget is dropped from the rest, so the
        // rest must be exactly the forbid steps (when expected) followed by the drop.
        for (const auto& e : sys.log) (e.rfind("ioperm", 0) == 0 ? ioperm : rest).push_back(e);
        std::erase(rest, "capget");  // looked at by the privilege check too; the drop's own order is tested with it
        EXPECT_EQ(ioperm, c.iopermCalls);
        // A plain user's emulated run expects only the drop. The cases where the filter is refused
        // still expect the forbid steps and then the full drop, so the right is dropped even when
        // SettlePortRights throws.
        std::vector<std::string> order = c.forbidden ? kForbid : std::vector<std::string>{};
        order.insert(order.end(), kDrop.begin(), kDrop.end());
        EXPECT_EQ(rest, order) << "programs forbidden first, the right dropped after every grant";
        if (c.forbidden && !ioperm.empty()) {
            const auto at = [&](const std::string& e) { return std::find(sys.log.begin(), sys.log.end(), e); };
            // Compares positions in the full log: forbid_exec must come before the first ioperm.
            EXPECT_LT(at("forbid_exec"), at(ioperm.front())) << "before the first grant";
        }
        // Every case, refused ones included, ends with nothing permitted.
        EXPECT_EQ(sys.caps.permitted, 0u);
    }
}

TEST(PrivilegedStart, ABusAddressThatStartsAProgramGoesAndNoBusIsLaunched) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vars;
        bool privileged;
        std::vector<std::pair<std::string, std::string>> after;
        bool noted = false;
    };
    // An ordinary session bus address on a unix path.
    const std::string bus = "unix:path=/run/user/1000/bus";
    // A unixexec anywhere in the session address, even after a usable one separated by ';',
    // replaces the whole value with "disabled:" and gives a note. An autolaunch system bus address
    // is removed with a note, while a usable session address stays. A missing session address is
    // set to "disabled:" without a note. A plain user's variables are not touched.
    const Case cases[] = {
        {"unixexec",
         {{"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/tmp/x/evil"}},
         true,
         {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
         true},
        {"unixexec after a usable address",
         {{"DBUS_SESSION_BUS_ADDRESS", bus + "; unixexec:path=/tmp/x/evil"}},
         true,
         {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
         true},
        {"autolaunch on the system bus",
         {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"DBUS_SYSTEM_BUS_ADDRESS", "autolaunch:"}},
         true,
         {{"DBUS_SESSION_BUS_ADDRESS", bus}},
         true},
        {"no session bus", {{"HOME", "/root"}}, true, {{"HOME", "/root"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}},
        {"a usable session bus", {{"DBUS_SESSION_BUS_ADDRESS", bus}}, true, {{"DBUS_SESSION_BUS_ADDRESS", bus}}},
        {"a plain user's own bus",
         {{"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/tmp/x/evil"}},
         false,
         {{"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/tmp/x/evil"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrivilege sys;
        // Only AT_SECURE marks the run as privileged here; the capability sets stay empty.
        if (c.privileged) sys.atSecure = 1;
        auto calls = sys.calls();
        auto vars = c.vars;
        // Backed by ordered name/value pairs, with set appending, so the expected after-lists show
        // the unset and set results in order.
        Environment env;
        env.names = [&] {
            std::vector<std::string> names;
            for (const auto& [n, v] : vars) names.push_back(n);
            return names;
        };
        env.unset = [&](const std::string& name) {
            std::erase_if(vars, [&](const auto& e) { return e.first == name; });
        };
        env.value = [&](const std::string& name) {
            for (const auto& [n, v] : vars)
                if (n == name) return v;
            return std::string();
        };
        env.set = [&](const std::string& name, const std::string& value) { vars.emplace_back(name, value); };
        std::ostringstream err;
        ScrubPrivilegedEnvironment(calls, env, err);
        EXPECT_EQ(vars, c.after);
        // A note mentioning "start a program" is expected only in the cases marked noted.
        EXPECT_EQ(err.str().find("start a program") != std::string::npos, c.noted) << err.str();
    }
}

}  // namespace
}  // namespace tarvix
