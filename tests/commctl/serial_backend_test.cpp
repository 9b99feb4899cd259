/*
 * Checks the serial-device backend of the comm control: how a COM number maps to a device path,
 * and how the control opens, writes, closes and reports failure on pseudo-terminal devices. A
 * global environment creates the Qt application object before any test and destroys it after all
 * of them. The fixture gives each test a fresh temporary directory with a symlink named com1,
 * which tests point at a pty's slave side and repoint to stand for unplugging and replugging.
 * applySettings replays the window's Set steps in the same order, so tests drive the control the
 * way the program does.
 */
#include "commctl/serial_backend.h"
#include "commctl/comm_control.h"
#include "commctl/ms_comm.h"
#include "pty_peer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The program has its application object when the control is used; so do these tests.
class QtApplication : public testing::Environment {
public:
    // argc_ and argv_ are members rather than locals because QCoreApplication keeps referring to
    // them for its whole lifetime.
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "commctl_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};
// gtest takes ownership of the environment; the pointer is kept only so that registration runs
// during static initialisation.
const auto* const kQtApplication = testing::AddGlobalTestEnvironment(new QtApplication);

// Every test maps COM1 to a path of its own: the machine's real ports are never touched.
class SerialBackendTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, so the string's own buffer is passed and
        // afterwards holds the created directory's name.
        std::string pattern = (fs::temp_directory_path() / "tarvix-commctl-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        link = dir / "com1";
    }
    void TearDown() override {
        // The control is released first so any descriptor it holds on the device is closed before
        // the directory and its link are deleted.
        comm.reset();
        fs::remove_all(dir);
    }
    void pointLinkAt(const std::string& target) {
        // Removing a link that does not exist is not an error, so the first call works too.
        fs::remove(link);
        fs::create_symlink(target, link);
    }
    // What the window's Set does with the control.
    void applySettings() {
        // Closing before reconfiguring is what lets a repeated call open again, possibly on a new
        // target behind the link.
        if (comm->PortOpen()) comm->SetPortOpen(false);
        comm->SetCommPort(1);
        comm->SetRThreshold(1);
        comm->SetSThreshold(0);
        comm->SetPortOpen(true);
    }

    fs::path dir;
    fs::path link;
    std::unique_ptr<TMSComm> comm;
};

TEST(SerialBackendPaths, ComNIsTtySNMinusOneUnlessMapped) {
    const SerialBackend plain;
    EXPECT_EQ(plain.devicePath(1), "/dev/ttyS0");
    EXPECT_EQ(plain.devicePath(4), "/dev/ttyS3");
    const SerialBackend mapped({{2, "/dev/ttyUSB0"}});
    EXPECT_EQ(mapped.devicePath(2), "/dev/ttyUSB0");
    EXPECT_EQ(mapped.devicePath(1), "/dev/ttyS0");
}

TEST_F(SerialBackendTest, OutputArrivesAtThePeerAcrossCloseAndReopen) {
    test::PtyPeer peer;
    comm = MakeSerialComm({{1, peer.slavePath()}});
    applySettings();
    EXPECT_TRUE(comm->PortOpen());
    comm->SetOutput("Kissa");
    EXPECT_EQ(peer.read(5), "Kissa");

    applySettings();  // closes and opens again
    EXPECT_TRUE(comm->PortOpen());
    // Bytes above 0x7F, CR, LF and DEL would be changed or swallowed by a cooked terminal; they
    // arrive unchanged only if the port is raw.
    const ByteText bytes = "\x01\x88\xff\r\n\x7f";
    comm->SetOutput(bytes);
    // An empty output must send nothing, so the peer reads exactly the six bytes.
    comm->SetOutput("");
    EXPECT_EQ(peer.read(bytes.size()), bytes);  // raw: nothing translated on the way

    comm->SetPortOpen(false);
    EXPECT_FALSE(comm->PortOpen());
}

TEST_F(SerialBackendTest, AMissingDeviceNamesItsPathAndTheReason) {
    const std::string missing = (dir / "no-such-tty").string();
    comm = MakeSerialComm({{1, missing}});
    comm->SetCommPort(1);
    try {
        comm->SetPortOpen(true);
        FAIL() << "opened " << missing;
    } catch (const EOleException& e) {
        // The message joins the path with the system's text for the failed open.
        EXPECT_EQ(std::string(e.what()), "Cannot open " + missing + ": No such file or directory");
    }
    // A failed open leaves the control closed.
    EXPECT_FALSE(comm->PortOpen());
}

TEST_F(SerialBackendTest, ADeviceGoneWhileOpenFailsClearlyAndSetWorksWhenItIsBack) {
    auto first = std::make_unique<test::PtyPeer>();
    pointLinkAt(first->slavePath());
    comm = MakeSerialComm({{1, link.string()}});
    applySettings();
    comm->SetOutput("a");
    EXPECT_EQ(first->read(1), "a");

    first->closeMaster();  // the device is unplugged
    // Writing twice shows that every later write fails with the same kind of message instead of
    // succeeding silently.
    for (int use = 0; use < 2; ++use) {
        try {
            comm->SetOutput("lost");
            FAIL() << "wrote to a device that is gone";
        } catch (const EOleException& e) {
            const std::string message = e.what();
            RecordProperty("gone", message);
            // rfind from position 0 is a prefix check; the reason after the colon depends on the
            // system, so the next line only checks that one is there.
            EXPECT_EQ(message.rfind("Cannot write to " + link.string() + ": ", 0), 0u) << message;
            EXPECT_GT(message.size(), ("Cannot write to " + link.string() + ": ").size()) << message;
        }
    }

    test::PtyPeer second;  // plugged back in
    pointLinkAt(second.slavePath());
    // Set closes the dead descriptor and opens the link again, which now leads to the new peer.
    applySettings();
    comm->SetOutput("back");
    EXPECT_EQ(second.read(4), "back");
}

TEST_F(SerialBackendTest, ABusyDeviceIsRefusedWithItsPath) {
    test::PtyPeer peer;
    comm = MakeSerialComm({{1, peer.slavePath()}});
    applySettings();
    // A second control on the same device must be refused, and the first control's port must go on
    // working.
    auto other = MakeSerialComm({{1, peer.slavePath()}});
    other->SetCommPort(1);
    try {
        other->SetPortOpen(true);
        FAIL() << "a second control opened the same device";
    } catch (const EOleException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open " + peer.slavePath() + ": ", 0), 0u) << e.what();
    }
    comm->SetOutput("still mine");
    EXPECT_EQ(peer.read(10), "still mine");
}

}  // namespace
}  // namespace tarvix
