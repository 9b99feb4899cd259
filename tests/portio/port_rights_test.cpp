/*
 * Tests which port bases may be used and the privilege step around them. Allowed bases are built
 * from the kernel's ioports text, from a sysfs tty tree and from --allow-io values, and bases that
 * fall on other devices or on the fixed ranges every PC has are refused. The privilege tests run
 * GrantAndDrop and DropPrivileges against FakePrivilege and compare its call log exactly, so the
 * order of system calls is part of what is checked. The fixtures are read from TARVIX_TEST_DATA,
 * and one test forks a child to install the real exec filter.
 */
#include "portio/port_rights.h"

#include "platform/errors.h"
#include "tests/portio/fake_privilege.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvix {
namespace {

using testing::FakePrivilege;
using Bases = std::vector<std::uint16_t>;

// Reads the whole fixture file. A missing file fails the expectation but still returns an empty
// string, so the test goes on and reports its other mismatches.
std::string dataFile(const std::string& name) {
    std::ifstream in(std::string(TARVIX_TEST_DATA) + "/" + name);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The raw I/O capability as a single bit of a CapabilitySets mask.
constexpr std::uint64_t kRawio = std::uint64_t{1} << kCapSysRawio;

TEST(AllowedSet, SerialPortsComeFromTheKernelsListAndHiddenAddressesGiveNone) {
    const auto regions = ParseIoports(dataFile("ioports_desktop.txt"));
    // SerialBases lists the found serial bases in ascending order. AllowedBases puts the four
    // standard bases first (3F8, 2F8, 3E8, 2E8), then appends the found bases not already among
    // them, so 2F8 and 3F8 appear only once.
    EXPECT_EQ(SerialBases(regions), (Bases{0x2F8, 0x3F8, 0xE000, 0xE008}));
    EXPECT_EQ(AllowedBases({}, regions), (Bases{0x3F8, 0x2F8, 0x3E8, 0x2E8, 0xE000, 0xE008}));
    // What a reader without CAP_SYS_ADMIN sees: only the standard bases remain.
    const auto hidden = ParseIoports(dataFile("ioports_hidden.txt"));
    // The hidden fixture parses to no regions at all, so only the standard bases come out below.
    EXPECT_TRUE(hidden.empty());
    EXPECT_EQ(AllowedBases({}, hidden), (Bases{0x3F8, 0x2F8, 0x3E8, 0x2E8}));
}

TEST(AllowedSet, SerialPortsComeFromTheKernelsTtyClassForAnyUser) {
    const Bases fromSysfs = SerialBasesFromSysfs(std::string(TARVIX_TEST_DATA) + "/sys_class_tty");
    // ttyS2, ttyS3: no part found; ttyS5: memory-mapped; ttyS6: no io_type; ttyUSB0: no 8250.
    EXPECT_EQ(fromSysfs, (Bases{0x2F8, 0x3F8, 0xE000}));
    // The sysfs bases fill in what the hidden list lacks: E000 is appended after the standard
    // four, and 2F8 and 3F8 are not repeated.
    EXPECT_EQ(AllowedBases({}, ParseIoports(dataFile("ioports_hidden.txt")), fromSysfs),
              (Bases{0x3F8, 0x2F8, 0x3E8, 0x2E8, 0xE000}));
    // A tree that does not exist yields an empty list rather than an exception.
    EXPECT_TRUE(SerialBasesFromSysfs("/nonexistent").empty());
}

TEST(AllowedSet, AllowIoValues) {
    // Each line of the case file is "value|expected". An expected part starting with '!' means the
    // value must be refused with the rest of the text in the message; otherwise BaseList of the
    // parsed value must equal it. Blank lines and lines starting with '#' are skipped.
    std::istringstream cases(dataFile("allow_io_cases.txt"));
    int checked = 0;
    for (std::string line; std::getline(cases, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto bar = line.find('|');
        const std::string value = line.substr(0, bar), expected = line.substr(bar + 1);
        ++checked;
        if (expected[0] == '!') {
            try {
                ParseAllowIo(value);
                ADD_FAILURE() << "accepted '" << value << "'";
            } catch (const Exception& e) {
                EXPECT_NE(std::string(e.what()).find(expected.substr(1)), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(BaseList(ParseAllowIo(value)), expected) << value;
        }
    }
    // Exactly nine cases must have run, which catches an empty or cut-off case file that would
    // otherwise pass with no checks.
    EXPECT_EQ(checked, 9);
}

TEST(AllowedSet, ANamedBaseOnAnotherDeviceIsRefused) {
    const auto regions = ParseIoports(dataFile("ioports_desktop.txt"));
    // A card's function without a bound driver, and a free address, may be named.
    EXPECT_EQ(AllowedBases({0xE010, 0x3E0, 0x3F8}, regions),
              (Bases{0x3F8, 0x2F8, 0x3E8, 0x2E8, 0xE000, 0xE008, 0xE010, 0x3E0}));
    struct Case {
        std::uint16_t base;
        const char* inMessage;
    };
    // Each refused base must have a message that names the option and the owner of the region it
    // falls in. The owners come either from the desktop fixture's entries or from the fixed
    // ranges.
    for (const Case c : {Case{0xCF8, "PCI configuration and reset ports"}, Case{0xCF4, "PCI configuration"},
                         Case{0x60, "keyboard controller"}, Case{0x0, "system board"}, Case{0xF000, "'i801_smbus'"},
                         Case{0x3C0, "display adapter"}, Case{0x400, "'ACPI PM1a_EVT_BLK'"}}) {
        try {
            AllowedBases({c.base}, regions);
            ADD_FAILURE() << std::hex << c.base << " allowed";
        } catch (const Exception& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("--allow-io"), std::string::npos) << m;
            EXPECT_NE(m.find(c.inMessage), std::string::npos) << m;
        }
    }
    // Where the kernel hides its list, the fixed ranges still hold.
    EXPECT_THROW(AllowedBases({0xCF8}, ParseIoports(dataFile("ioports_hidden.txt"))), Exception);
}

TEST(AllowedSet, TheFixedDevicesOfEveryPcAreRefusedWhereTheKernelListsNothing) {
    const auto hidden = ParseIoports(dataFile("ioports_hidden.txt"));
    struct Case {
        std::uint16_t base;
        const char* belongsTo;  // nullptr: allowed
    };
    // Each base stands for a window of 8 ports, as the ioperm calls ask for 8. A base is refused
    // when any port of base..base+7 is taken. So 0x1F7 is refused, because its window reaches into
    // 0x1F0's controller, while 0x1F8 is free; likewise 0x170 is refused and 0x178 is not. The
    // nullptr rows sit just outside a fixed range and check its bounds.
    const Case cases[] = {
        {0x0F8, "system board"},
        {0x100, nullptr},  // the first address of ISA cards
        {0x170, "secondary disk controller"},
        {0x178, nullptr},
        {0x1E8, nullptr},
        {0x1F0, "primary disk controller"},
        {0x1F7, "primary disk controller"},
        {0x1F8, nullptr},
        {0x370, "secondary floppy controller"},  // 0x376: the secondary disk control port
        {0x3A8, nullptr},
        {0x3AC, "display adapter"},
        {0x3C0, "display adapter"},
        {0x3D8, "display adapter"},
        {0x3E0, nullptr},
        {0x3F0, "primary disk controller's control port"},  // 0x3F6, beside COM1
        {0x4C8, nullptr},
        {0x4CA, "edge/level"},
        {0x4D0, "edge/level"},
        {0xCF0, nullptr},
        {0xCF9, "PCI configuration and reset ports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FakePrivilege::format("0x%X", c.base));
        if (!c.belongsTo) {
            EXPECT_NO_THROW(AllowedBases({c.base}, hidden));
            continue;
        }
        try {
            AllowedBases({c.base}, hidden);
            ADD_FAILURE() << "allowed";
        } catch (const Exception& e) {
            const std::string m = e.what();
            // The message must begin its reason with the option, the base in upper-case hex and
            // the words "the ports".
            EXPECT_NE(m.find(FakePrivilege::format("--allow-io 0x%X: the ports", c.base)), std::string::npos) << m;
            EXPECT_NE(m.find(c.belongsTo), std::string::npos) << m;
        }
    }
}

TEST(Privilege, GrantsEveryWindowThenDropsTheRightForGood) {
    FakePrivilege sys;
    // Effective and permitted hold only the raw I/O bit, and the inheritable set is empty.
    sys.caps = {kRawio, kRawio, 0};  // a copy with the file capability, run by a user
    auto calls = sys.calls();
    const PortGrant grant = GrantAndDrop({0x3F8, 0x2F8, 0xE000}, calls);
    EXPECT_TRUE(grant.held());
    // The expected order: every window is granted first. Then the sets are read, the ambient prctl
    // is made, capset empties all three sets and no_new_privs is set. A last capget checks that
    // the drop held. With a non-zero uid no bounding-set drop appears.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 3F8 8 1", "ioperm 2F8 8 1", "ioperm E000 8 1", "capget",
                                                 "prctl ambient 4", "capset 0 0 0", "prctl no_new_privs 1", "capget"}));
}

TEST(Privilege, RootKeepsItsOtherPowersButNotPortIo) {
    FakePrivilege sys;
    sys.uid = 0;
    // A mask with many capability bits set, the raw I/O bit among them.
    constexpr std::uint64_t kAll = 0x1FFFFFFFFFF;
    sys.caps = {kAll, kAll, 0};
    auto calls = sys.calls();
    GrantAndDrop({0x3F8}, calls);
    // Root keeps every bit of kAll except raw I/O in its effective and permitted sets, and
    // inheritable stays 0. Only this run, with uid 0, shows the bounding-set drop.
    const std::string kept = FakePrivilege::format("%llX", static_cast<unsigned long long>(kAll & ~kRawio));
    EXPECT_EQ(sys.log,
              (std::vector<std::string>{"ioperm 3F8 8 1", "capget", "prctl capbset_drop 17", "prctl ambient 4",
                                        "capset " + kept + " " + kept + " 0", "prctl no_new_privs 1", "capget"}));
}

TEST(Privilege, ARefusedWindowLeavesNoneHeldAndTheRightIsStillDropped) {
    // Runs both for a refusal by permission and for a kernel that gives no port I/O at all.
    for (const int error : {EPERM, ENOSYS}) {
        FakePrivilege sys;
        sys.caps = {kRawio, kRawio, 0};
        // The third grant fails. The two windows already granted are released in order (on = 0)
        // before the drop goes ahead. The grant records the errno as refusal and the failing base
        // as refusedBase, and it holds nothing.
        sys.refuseIopermOnCall = 3;
        sys.iopermError = error;
        auto calls = sys.calls();
        const PortGrant grant = GrantAndDrop({0x3F8, 0x2F8, 0x3E8, 0x2E8}, calls);
        EXPECT_FALSE(grant.held());
        EXPECT_EQ(grant.refusal, error);
        EXPECT_EQ(grant.refusedBase, 0x3E8);
        EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 3F8 8 1", "ioperm 2F8 8 1", "ioperm 3E8 8 1",
                                                     "ioperm 3F8 8 0", "ioperm 2F8 8 0", "capget", "prctl ambient 4",
                                                     "capset 0 0 0", "prctl no_new_privs 1", "capget"}));
    }
}

TEST(Privilege, ADropThatDoesNotHoldIsAnError) {
    FakePrivilege failing;
    failing.caps = {kRawio, kRawio, 0};
    failing.capsetFails = true;
    auto calls = failing.calls();
    EXPECT_THROW(DropPrivileges(calls), Exception);
    // rfind(..., 0) == 0 checks that the last log entry starts with "capset". The drop stops at
    // the failed capset, with no prctl and no checking capget after it.
    EXPECT_EQ(failing.log.back().rfind("capset", 0), 0u) << "nothing after the failed capset";

    FakePrivilege ignoring;
    ignoring.caps = {kRawio, kRawio, 0};
    // Here capset answers success, but capget still reports raw I/O. DropPrivileges must notice
    // this when it reads the sets again and throw with "still held".
    ignoring.capsetIgnored = true;
    auto ignoringCalls = ignoring.calls();
    try {
        DropPrivileges(ignoringCalls);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("still held"), std::string::npos) << e.what();
    }
}

// The real filter, in a child so this process keeps the right to start programs.
TEST(Privilege, OnceForbiddenNoProgramStartsByAnyCallButTheProcessRunsOn) {
    // Each fault is a separate bit ORed into the child's exit status, so the parent can tell the
    // failures apart. Status 0 means every check behaved as expected. A 99 would mean the shell
    // actually ran.
    enum Fault { kNotInstalled = 1, kExecve = 2, kExecveat = 4, kSpawn = 8, kFork = 16 };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child uses the real system calls. It ends with _exit so that no test-framework or atexit
    // handling runs in the forked copy.
    if (child == 0) {
        PrivilegeCalls sys = SystemPrivilegeCalls();
        try {
            ForbidStartingPrograms(sys);
        } catch (...) {
            _exit(kNotInstalled);
        }
        int faults = 0;
        // Were it to run, the child would end with its 99.
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("exit 99"), nullptr};
        char* envp[] = {nullptr};
        // Only EPERM or EACCES counts as the filter's refusal. A success or any other errno sets
        // the fault bit.
        auto refused = [] { return errno == EPERM || errno == EACCES; };
        if (execve(argv[0], argv, envp) == 0 || !refused()) faults |= kExecve;
        if (syscall(SYS_execveat, AT_FDCWD, argv[0], argv, envp, 0) == 0 || !refused()) faults |= kExecveat;
        // As a library starts a helper: clone, then exec in the child, which fails there.
        if (std::system("exit 0") == 0) faults |= kSpawn;
        // fork itself must still work under the filter: the grandchild exits normally and is
        // reaped.
        const pid_t grandchild = fork();
        if (grandchild == 0) _exit(0);
        int st = 0;
        if (grandchild < 0 || waitpid(grandchild, &st, 0) != grandchild || !WIFEXITED(st)) faults |= kFork;
        _exit(faults);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0)
        << "99 a program ran, 1 filter refused, 2 execve ran, 4 execveat ran, 8 system() ran, 16 no fork";
}

TEST(Privilege, RaisedWhenSetIdOrAnyCapabilityIsPermitted) {
    struct Case {
        unsigned long atSecure;
        std::uint64_t permitted;
        bool raised;
    };
    // Privileges count as raised when AT_SECURE is set or any permitted bit is set, even bit 0.
    // Only the case with neither gives false.
    for (const Case c : {Case{0, 0, false}, Case{1, 0, true}, Case{0, kRawio, true}, Case{0, 1, true}}) {
        FakePrivilege sys;
        sys.atSecure = c.atSecure;
        sys.caps.permitted = c.permitted;
        auto calls = sys.calls();
        EXPECT_EQ(RaisedPrivileges(calls), c.raised) << c.atSecure << " " << c.permitted;
    }
}

TEST(Privilege, RefusalTextsSayWhatWouldHelp) {
    // For ENOSYS the text names the 8-port range from the base (0x3F8 to 0x3FF), says there is no
    // port I/O and points to the emulated UART. It must not suggest sudo.
    const std::string noPortIo = PortRefusalText(0x3F8, ENOSYS);
    EXPECT_NE(noPortIo.find("0x3F8-0x3FF"), std::string::npos) << noPortIo;
    EXPECT_NE(noPortIo.find("no port I/O at all"), std::string::npos) << noPortIo;
    EXPECT_NE(noPortIo.find("--uart emulated"), std::string::npos) << noPortIo;
    EXPECT_EQ(noPortIo.find("sudo"), std::string::npos) << noPortIo;

    // For EPERM the text carries the system's error text and suggests both sudo and the emulated
    // UART.
    const std::string refused = PortRefusalText(0x2F8, EPERM);
    EXPECT_NE(refused.find("0x2F8-0x2FF"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Operation not permitted"), std::string::npos) << refused;
    EXPECT_NE(refused.find("sudo"), std::string::npos) << refused;
    EXPECT_NE(refused.find("--uart emulated"), std::string::npos) << refused;
}

}  // namespace
}  // namespace tarvix
