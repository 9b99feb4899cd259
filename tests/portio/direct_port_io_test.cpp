/*
 * DirectPortIo lets reads and writes through only inside the eight-port window of the base most
 * recently given to baseChanged, and only for bases listed in its PortGrant; everything else
 * throws EPortAccess before the in or out function is called. When built from GrantAndDrop, it
 * asks for privilege once and threads started later use that grant with no further system calls.
 * When built with an ioperm-style function instead, each thread asks for exactly the eight ports
 * of the base on first access and gives the old range back when the base changes. SetPortAndBaud,
 * reached through a UartBinding, reports a refused base or grant before writing anything and
 * leaves PortBase unchanged.
 */
#include "portio/direct_port_io.h"

#include "tests/portio/fake_privilege.h"
#include "uart/uart.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace tarvix {
namespace {

using testing::FakePrivilege;

// The ports behind the seam: an idle UART, every write recorded.
struct FakePorts {
    std::mutex lock;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    std::vector<std::uint16_t> reads;
    DirectPortIo::InFn in() {
        return [this](std::uint16_t port) -> std::uint8_t {
            std::lock_guard g(lock);
            reads.push_back(port);
            // Offset 5 is the 16550 line status register; 0x60 sets its two transmitter-empty
            // bits, so the UART looks idle. Every other port reads 0.
            return (port & 7) == 5 ? 0x60 : 0x00;
        };
    }
    DirectPortIo::OutFn out() {
        return [this](std::uint16_t port, std::uint8_t v) {
            std::lock_guard g(lock);
            writes.emplace_back(port, v);
        };
    }
};

// Four allowed bases; nothing between or around them is in the grant.
PortGrant standardGrant() { return PortGrant{{0x3F8, 0x2F8, 0x3E8, 0x2E8}}; }

TEST(DirectPortIo, ThreadsStartedAfterTheGrantUseItWithoutAskingAgain) {
    FakePrivilege sys;
    auto calls = sys.calls();
    // The log size is recorded after the grant, so any later system call, from this thread or a
    // new one, would show up as growth.
    const PortGrant grant = GrantAndDrop({0x3F8, 0x2F8}, calls);
    const std::size_t asked = sys.log.size();
    FakePorts ports;
    DirectPortIo io(grant, ports.in(), ports.out());
    io.baseChanged(0x3F8);
    io.out(0x3FC, 1);
    std::thread([&] {
        io.in(0x3FD);
        io.baseChanged(0x2F8);
        io.in(0x2FD);
    }).join();
    EXPECT_EQ(sys.log.size(), asked) << "no system call after the start";
    EXPECT_EQ(ports.reads, (std::vector<std::uint16_t>{0x3FD, 0x2FD}));
}

// A first Set with 3f8 establishes a valid base before the write log is cleared. Each refused
// entry must leave no writes and keep PortBase at 0x3F8 and PortLCR at base+3 (0x3FB). Even 3f9 is
// refused because it is not one of the listed bases.
TEST(DirectPortIo, SetRefusesABaseOutsideTheAllowedSetAndWritesNothing) {
    FakePorts ports;
    DirectPortIo io(standardGrant(), ports.in(), ports.out());
    const UartBinding bound(&io);
    SetPortAndBaud("3f8", "9600");
    ports.writes.clear();
    for (const char* entry : {"cf8", "cf9", "60", "64", "2e0", "3f9"}) {
        try {
            SetPortAndBaud(entry, "75");
            ADD_FAILURE() << entry << " was taken";
        } catch (const EPortAccess& e) {
            const std::string m = e.what();
            std::string upper = entry;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // The message quotes the entry in upper case and points to --allow-io.
            EXPECT_NE(m.find("I/O address " + upper + " "), std::string::npos) << m;
            EXPECT_NE(m.find("--allow-io"), std::string::npos) << m;
        }
        EXPECT_TRUE(ports.writes.empty()) << entry;
        EXPECT_EQ(PortBase.load(), 0x3F8) << entry;
        EXPECT_EQ(PortLCR.load(), 0x3FB) << entry;
    }
}

// Before any baseChanged, every port is refused. After 0x3F8, 0x3F7 and 0x400 fall just outside
// 0x3F8–0x3FF, and 0x2FD belongs to another allowed base that is not the one in use.
TEST(DirectPortIo, NoAccessLeavesTheWindowOfTheBaseInUse) {
    FakePorts ports;
    DirectPortIo io(standardGrant(), ports.in(), ports.out());
    EXPECT_THROW(io.in(0x3FD), EPortAccess) << "before any base";
    io.baseChanged(0x3F8);
    EXPECT_THROW(io.out(0x400, 0), EPortAccess);
    EXPECT_THROW(io.out(0x3F7, 0), EPortAccess);
    EXPECT_THROW(io.in(0x2FD), EPortAccess);
    EXPECT_TRUE(ports.writes.empty());
    EXPECT_TRUE(ports.reads.empty());
}

// Building with a refused grant does not throw here; the refusal comes out at Set for 2f8, naming
// the range 0x2F8–0x2FF, the errno text and --uart emulated. It suggests sudo only for EPERM.
TEST(DirectPortIo, ARefusedGrantIsReportedAtSetWithThePortsAndTheReason) {
    struct Case {
        int error;
        const char* inMessage;
        bool suggestsRoot;
    };
    for (const Case c : {Case{EPERM, "Operation not permitted", true}, Case{ENOSYS, "no port I/O at all", false}}) {
        FakePrivilege sys;
        sys.refuseIopermOnCall = 1;
        sys.iopermError = c.error;
        auto calls = sys.calls();
        FakePorts ports;
        DirectPortIo io(GrantAndDrop(standardGrant().bases, calls), ports.in(), ports.out());
        const UartBinding bound(&io);
        try {
            SetPortAndBaud("2f8", "9600");
            ADD_FAILURE();
        } catch (const EPortAccess& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("0x2F8-0x2FF"), std::string::npos) << m;
            EXPECT_NE(m.find(c.inMessage), std::string::npos) << m;
            EXPECT_NE(m.find("--uart emulated"), std::string::npos) << m;
            EXPECT_EQ(m.find("sudo") != std::string::npos, c.suggestsRoot) << m;
        }
        EXPECT_TRUE(ports.writes.empty());
    }
}

// Where a thread does not inherit a grant, it asks for the window itself.
struct PerThread {
    std::vector<std::tuple<unsigned long, unsigned long, int>> calls;
    int refuseWith = 0;
    // The first function takes (from, num, on) like ioperm. With refuseWith set, it fails only for
    // turning ports on, setting errno and returning -1.
    DirectPortIo make() {
        return DirectPortIo(
            standardGrant(),
            [this](unsigned long from, unsigned long num, int on) {
                calls.emplace_back(from, num, on);
                if (refuseWith && on) {
                    errno = refuseWith;
                    return -1;
                }
                return 0;
            },
            [](std::uint16_t) -> std::uint8_t { return 0x60; }, [](std::uint16_t, std::uint8_t) {});
    }
};

// One call for 0x3F8 covers both the read and the write. Moving to 0x2F8 gives the old range back
// and then asks for the new one, making three calls. A new thread asks once more for 0x2F8, making
// four. 0xCF8 is refused before any call is made.
TEST(DirectPortIo, PerThreadAsksForExactlyTheEightPortsOfTheBaseOncePerThread) {
    PerThread sys;
    DirectPortIo io = sys.make();
    io.baseChanged(0x3F8);
    io.in(0x3FD);
    io.out(0x3FC, 1);
    ASSERT_EQ(sys.calls.size(), 1u);
    EXPECT_EQ(sys.calls[0], std::make_tuple(0x3F8ul, 8ul, 1));

    io.baseChanged(0x2F8);
    io.in(0x2FD);
    ASSERT_EQ(sys.calls.size(), 3u);
    EXPECT_EQ(sys.calls[1], std::make_tuple(0x3F8ul, 8ul, 0));  // the old range is given back
    EXPECT_EQ(sys.calls[2], std::make_tuple(0x2F8ul, 8ul, 1));

    std::thread([&] { io.in(0x2FD); }).join();
    ASSERT_EQ(sys.calls.size(), 4u);
    EXPECT_EQ(sys.calls[3], std::make_tuple(0x2F8ul, 8ul, 1));

    EXPECT_THROW(io.baseChanged(0xCF8), EPortAccess) << "the allowed set holds per thread too";
    EXPECT_EQ(sys.calls.size(), 4u);
}

// With every request refused, SetPortAndBaud throws before writing anything.
TEST(DirectPortIo, PerThreadRefusalReachesTheCallerOfSetBaudRateBeforeAnyWrite) {
    PerThread sys;
    sys.refuseWith = EPERM;
    DirectPortIo io = sys.make();
    const UartBinding bound(&io);
    EXPECT_THROW(SetPortAndBaud("3f8", "9600"), EPortAccess);
    EXPECT_THROW(io.out(0x3FC, 0), EPortAccess) << "each access asks again rather than running unguarded";
}

}  // namespace
}  // namespace tarvix
