// What the user reads when something goes wrong: each failure's message as the report or
// standard error shows it, with the user's own text in the controls' code page and
// system texts and paths as they are, in UTF-8.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "app/options.h"
#include "app/qt_messages.h"
#include "commctl/ms_comm.h"
#include "platform/errors.h"
#include "receive/reader.h"
#include "tests/support/recording_port_io.h"
#include "uart/uart.h"

#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace tarvix::testing {
namespace {

namespace fs = std::filesystem;

class CapturingReport : public ErrorReport {
public:
    void show(const std::string& message) override { shown.push_back(message); }
    std::vector<std::string> shown;
};

// A window over a scripted UART and the comm control on a real serial backend, COM1
// mapped to `device` so no real port is touched.
struct WindowRun {
    explicit WindowRun(const std::string& device) {
        io.reader = [](std::uint16_t port) -> std::uint8_t { return (port & 7) == 5 ? 0x60 : 0x00; };
        form = std::make_unique<TFormTarvix>(MakeSerialComm({{1, device}}), &report,
                                             [](ByteHandOver& h) { return std::make_unique<cLueRS>(h); });
        std::ostringstream err;
        std::streambuf* const old = std::cerr.rdbuf(err.rdbuf());
        form->FormCreate(std::nullopt);
        std::cerr.rdbuf(old);
    }
    ~WindowRun() { form.reset(); }
    // The one report the window showed, as its box shows it; empty if there was none or more.
    QString shown() const { return report.shown.size() == 1 ? ReportBoxText(report.shown[0]) : QString(); }

    RecordingPortIo io;
    UartBinding binding{&io};
    CapturingReport report;
    std::unique_ptr<TFormTarvix> form;
};

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarvix-message-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(MessageTest, EachFailureSaysWhatHappenedInTheUsersOwnCharacters) {
    struct Case {
        std::string name;
        // Provokes the failure; gives the message as the user reads it.
        std::function<QString()> provoke;
        QString expected;
        bool nothingSent = false;  // and the UART was not touched after start-up
    };
    const std::string nonAscii = (dir / "Ger\u00E4t").string();
    const std::string regularFile = (dir / "plain-file").string();
    std::ofstream(regularFile) << "not a port\n";
    bool sentNothing = true;

    const std::vector<Case> cases = {
        {"a device path that is not ASCII", [&] { return WindowRun(nonAscii).shown(); },
         QString::fromStdString("Cannot open " + nonAscii + ": No such file or directory.")},
        {"a regular file as comm device", [&] { return WindowRun(regularFile).shown(); },
         QString::fromStdString(regularFile + " is not a serial device.")},
        {"a device with no line settings as comm device", [] { return WindowRun("/dev/null").shown(); },
         QStringLiteral("/dev/null is not a serial device.")},
        {"a failing entry, quoted as the field shows it",
         [&] {
             WindowRun w(regularFile);
             w.report.shown.clear();
             w.form->EditIO->setText(QString::fromUtf8("3f8\u20AC\u2401"));
             w.form->ButtonSet->click();
             return w.shown();
         },
         QString::fromUtf8("'$3f8\u20AC\u2401' is not a valid integer value.")},
        {"an emoji in the text to send",
         [&] {
             WindowRun w(regularFile);
             w.report.shown.clear();
             w.io.log.clear();
             w.form->EditSend->setText(QString::fromUtf8("ok\U0001F600!"));
             w.form->ButtonSendComm->click();
             sentNothing = w.io.writes().empty();
             return w.shown();
         },
         QString::fromUtf8("The text to send holds '\U0001F600' (U+1F600), a character with no byte in the "
                           "Windows-1252 code page; nothing was sent."),
         true},
        {"a comm device with the emulated UART",
         [] {
             try {
                 ParseOptions({"--uart", "emulated", "--comm-device", "1=/dev/ttyUSB0"});
             } catch (const Exception& e) {
                 return QString::fromStdString(e.what());
             }
             return QStringLiteral("accepted");
         },
         QStringLiteral("--comm-device needs --uart direct: with --uart emulated the comm control is the "
                        "emulated UART's own")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sentNothing = true;
        EXPECT_EQ(c.provoke().toStdString(), c.expected.toStdString());
        EXPECT_TRUE(!c.nothingSent || sentNothing) << "no DTR change, no byte";
    }
}

// What Qt says of itself: only what tells the user something about the run reaches them.
TEST(QtMessages, TheOffscreenPluginAndTheRuntimeDirectoryAreQuietTheRestIsKept) {
    const struct {
        QtMsgType type;
        const char* text;
        bool kept;
    } cases[] = {
        {QtWarningMsg, "This plugin does not support propagateSizeHints()", false},
        {QtWarningMsg, "This plugin does not support grabbing the keyboard", false},
        {QtWarningMsg, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'", false},
        {QtWarningMsg, "QStandardPaths: wrong permissions on runtime directory /run/user/0, 0755 instead of 0700",
         true},
        {QtWarningMsg, "qt.qpa.xcb: could not connect to display", true},
        {QtCriticalMsg, "This plugin does not support propagateSizeHints()", true},
        {QtDebugMsg, "a debug line the user turned on", true},
    };
    for (const auto& c : cases) EXPECT_EQ(KeepQtMessage(c.type, QString::fromUtf8(c.text)), c.kept) << c.text;
}

}  // namespace
}  // namespace tarvix::testing
