/*
 * Tests CommControl, a dispatch-style control over a CommBackend, both directly through Invoke and
 * through the TMSComm wrapper. In both paths a FakeBackend records opens, closes and writes into
 * the shared BackendLog. The fixture holds two controls on the same log: `control` for raw Invoke
 * calls with ids, kinds and named arguments, and `comm` for the typed setters. Failures come back
 * in two forms: EOleException with a described message when a rule is broken, and EOleSysError
 * with a dispatch status when a call is malformed. The last test loads a corrupted stored state
 * and checks that each later call fails with the same message.
 */
#include "commctl/comm_control.h"
#include "commctl/ms_comm.h"
#include "fake_backend.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

class CommControlTest : public testing::Test {
protected:
    // Passes 0 as the second Invoke argument, the field the ms_comm tests record as lcid.
    Variant invoke(std::int32_t id, InvokeKind kind, std::vector<NamedArg> args = {}) {
        return control->Invoke(id, 0, kind, args);
    }
    // A put carries its value as one argument named DISPID_PROPERTYPUT; the malformed-put test
    // below tries other shapes.
    Variant putArg(std::int32_t id, Variant value) {
        return invoke(id, InvokeKind::PropertyPut, {NamedArg{DISPID_PROPERTYPUT, std::move(value)}});
    }
    // Fails the test if the action returns normally; an exception of another type escapes the
    // catch and fails the test as well.
    static void expectDescribed(const std::function<void()>& action, const char* description) {
        try {
            action();
            ADD_FAILURE() << "no failure, expected \"" << description << '"';
        } catch (const EOleException& e) {
            EXPECT_STREQ(e.what(), description);
        }
    }
    static void expectStatus(const std::function<void()>& action, std::int32_t status) {
        try {
            action();
            ADD_FAILURE() << "no failure, expected status " << std::hex << status;
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.status(), status) << e.what();
        }
    }

    test::BackendLog log;
    // Both controls write into the same log, so a test that used both would see their calls mixed.
    std::unique_ptr<CommControl> control = std::make_unique<CommControl>(std::make_unique<test::FakeBackend>(log));
    TMSComm comm{std::make_unique<CommControl>(std::make_unique<test::FakeBackend>(log))};
};

TEST_F(CommControlTest, OpensThePortLastSetWithTheStoredLineSettings) {
    EXPECT_FALSE(comm.PortOpen());
    comm.SetCommPort(3);
    comm.SetPortOpen(true);
    EXPECT_TRUE(comm.PortOpen());
    EXPECT_EQ(log.openedPorts, std::vector<int>{3});
    // The stored defaults, 9600 baud, no parity, 8 data bits and one stop bit, apply when nothing
    // has set them.
    EXPECT_EQ(log.openedWith.at(0), (LineSettings{9600, CommParity::None, 8, CommStopBits::One}));
    comm.SetPortOpen(false);
    EXPECT_FALSE(comm.PortOpen());
}

TEST_F(CommControlTest, ThePortOpensAsCom1UntilSetOtherwise) {
    comm.SetPortOpen(true);
    EXPECT_EQ(log.openedPorts, std::vector<int>{1});
}

TEST_F(CommControlTest, OutputGoesToTheOpenPortAndAnEmptyOneSendsNothing) {
    comm.SetPortOpen(true);
    comm.SetOutput("Kissa");
    comm.SetOutput("");
    // The empty output adds nothing, so the log is just the other two strings joined.
    comm.SetOutput("\x88\x01");
    EXPECT_EQ(log.written, "Kissa\x88\x01");
}

// Ports 0 and 17 are refused while 16 is accepted below, bounding the valid range at 1..16.
TEST_F(CommControlTest, DescribedFailuresReadAsTheControlWordsThem) {
    expectDescribed([&] { comm.SetOutput("x"); }, "Operation valid only when the port is open");
    expectDescribed([&] { comm.SetCommPort(0); }, "Invalid port number");
    expectDescribed([&] { comm.SetCommPort(17); }, "Invalid port number");
    expectDescribed([&] { comm.SetRThreshold(-1); }, "Invalid property value");
    comm.SetCommPort(16);
    comm.SetPortOpen(true);
    expectDescribed([&] { comm.SetCommPort(2); }, "Operation valid only when the port is closed");
    expectDescribed([&] { comm.SetPortOpen(true); }, "Port already open");
    // Refused calls reach no backend: only the one successful open is logged and nothing is
    // written.
    EXPECT_EQ(log.openedPorts, std::vector<int>{16});
    EXPECT_TRUE(log.written.empty());
}

TEST_F(CommControlTest, UnknownIdsAndKindsAreMemberNotFound) {
    expectStatus([&] { invoke(1, InvokeKind::PropertyGet); }, DISP_E_MEMBERNOTFOUND);
    expectStatus([&] { putArg(99, Variant::I2(1)); }, DISP_E_MEMBERNOTFOUND);
    // These three properties are write-only, so a get on them is member-not-found rather than a
    // read.
    for (const std::int32_t writeOnly : {dispid::kCommPort, dispid::kRThreshold, dispid::kOutput})
        expectStatus([&] { invoke(writeOnly, InvokeKind::PropertyGet); }, DISP_E_MEMBERNOTFOUND);
    // A kind outside those PortOpen accepts is refused with the same status.
    expectStatus([&] { invoke(dispid::kPortOpen, static_cast<InvokeKind>(1)); }, DISP_E_MEMBERNOTFOUND);
    try {
        invoke(77, InvokeKind::PropertyGet);
    } catch (const EOleSysError& e) {
        EXPECT_STREQ(e.what(), "Member not found");
    }
}

TEST_F(CommControlTest, MalformedPutsAreRefusedByStatus) {
    // Each property checks its own type: PortOpen wants a Bool, Output a string; no argument gives
    // a bad count, and an argument not named DISPID_PROPERTYPUT gives param-not-found.
    expectStatus([&] { putArg(dispid::kPortOpen, Variant::I2(1)); }, DISP_E_TYPEMISMATCH);
    expectStatus([&] { putArg(dispid::kOutput, Variant::Bool(true)); }, DISP_E_TYPEMISMATCH);
    expectStatus([&] { invoke(dispid::kCommPort, InvokeKind::PropertyPut); }, DISP_E_BADPARAMCOUNT);
    expectStatus(
        [&] {
            invoke(dispid::kCommPort, InvokeKind::PropertyPut, {NamedArg{0, Variant::I2(2)}});
        },
        DISP_E_PARAMNOTFOUND);
    EXPECT_TRUE(log.openedPorts.empty());
}

TEST_F(CommControlTest, ReleasingTheControlClosesItsPort) {
    comm.SetPortOpen(true);
    const int closesBefore = log.closes;
    { TMSComm released = std::move(comm); }
    EXPECT_GT(log.closes, closesBefore);
    EXPECT_FALSE(log.open);
}

TEST(CommControlState, AMalformedStoredStateFailsEveryCallClearly) {
    test::BackendLog log;
    std::vector<std::uint8_t> state(DefaultStoredState().begin(), DefaultStoredState().end());
    state[55] = 'x';  // the parity letter
    TMSComm comm(std::make_unique<CommControl>(std::make_unique<test::FakeBackend>(log), state));
    // Run twice so a failure that is reported once and then falls back to defaults would be
    // caught.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            comm.PortOpen();
            FAIL() << "a state with parity 'x' loaded";
        } catch (const EOleException& e) {
            // The message quotes the settings string rebuilt from the stored state and names the
            // bad letter.
            EXPECT_STREQ(e.what(), "Invalid line settings '9600,x,8,1': parity 'x' is not one of n, e, o, m, s");
        }
    }
    EXPECT_THROW(comm.SetPortOpen(true), EOleException);
    EXPECT_TRUE(log.openedPorts.empty());
}

}  // namespace
}  // namespace tarvix
