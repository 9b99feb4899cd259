/*
 * Tests DirectPortIo against a fake system. The permission call is a lambda that logs (from, num,
 * on) and can fail with a chosen errno, port reads answer a fixed value and writes are dropped.
 * The tests check that one port access per thread asks for the base's eight ports, that a base
 * change gives the old range back, and that a refusal surfaces as EPortAccess, including through
 * SetPortAndBaud.
 */
#include "uart/direct_port_io.h"
#include "uart/uart.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <tuple>
#include <vector>

namespace tarvix {
namespace {

// Logs every permission call; a nonzero refuseWith makes grant requests (on != 0) fail with that
// errno, while releases still succeed.
struct FakeSystem {
    std::vector<std::tuple<unsigned long, unsigned long, int>> calls;
    int refuseWith = 0;
    DirectPortIo make() {
        return DirectPortIo(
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

TEST(DirectPortIo, AsksForExactlyTheEightPortsOfTheBaseOncePerThread) {
    FakeSystem sys;
    DirectPortIo io = sys.make();
    io.baseChanged(0x3F8);
    io.in(0x3FD);
    io.out(0x3FC, 1);
    // A single request covers both accesses: from 0x3F8 with a count of 8, which is 0x3F8 through
    // 0x3FF.
    ASSERT_EQ(sys.calls.size(), 1u);
    EXPECT_EQ(sys.calls[0], std::make_tuple(0x3F8ul, 8ul, 1));

    io.baseChanged(0x2F8);
    io.in(0x2FD);
    ASSERT_EQ(sys.calls.size(), 3u);
    EXPECT_EQ(sys.calls[1], std::make_tuple(0x3F8ul, 8ul, 0));  // the old range is given back
    EXPECT_EQ(sys.calls[2], std::make_tuple(0x2F8ul, 8ul, 1));

    // Another thread holds no grant of its own yet.
    std::thread([&] { io.in(0x2FD); }).join();
    // Only a grant is made, with no release, because this thread never held the old base.
    ASSERT_EQ(sys.calls.size(), 4u);
    EXPECT_EQ(sys.calls[3], std::make_tuple(0x2F8ul, 8ul, 1));
}

TEST(DirectPortIo, RefusalNamesThePortsTheReasonAndWhatToDo) {
    FakeSystem sys;
    sys.refuseWith = EPERM;
    DirectPortIo io = sys.make();
    io.baseChanged(0x3F8);
    try {
        io.in(0x3FD);
        FAIL();
    } catch (const EPortAccess& e) {
        const std::string m = e.what();
        // The message gives the range as its first and last port, the system's text for EPERM, and
        // the option that switches to the emulated UART.
        EXPECT_NE(m.find("0x3F8-0x3FF"), std::string::npos) << m;
        EXPECT_NE(m.find("Operation not permitted"), std::string::npos) << m;
        EXPECT_NE(m.find("--uart emulated"), std::string::npos) << m;
    }
    // Each access asks again rather than running unguarded.
    EXPECT_THROW(io.out(0x3FC, 0), EPortAccess);
}

TEST(DirectPortIo, RefusalReachesTheCallerOfSetBaudRateBeforeAnyWrite) {
    FakeSystem sys;
    sys.refuseWith = EPERM;
    DirectPortIo io = sys.make();
    // Binds the refusing io, so the exception from its first port access must come out of
    // SetPortAndBaud rather than be caught inside it.
    const UartBinding bound(&io);
    EXPECT_THROW(SetPortAndBaud("3f8", "9600"), EPortAccess);
}

}  // namespace
}  // namespace tarvix
