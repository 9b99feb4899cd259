// The program itself: its command line, what it prints, and a clean end with the reader running.
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The outcome of one run; exitCode stays -1 when the program crashed or was killed, and finished
// is false when it outran the wait.
struct ProgramRun {
    int exitCode = -1;
    bool finished = false;
    std::string out;
    std::string err;
};

// `output`: where standard output goes instead of back to the test (/dev/full: nothing can be written).
ProgramRun runTarvix(const QStringList& args, const char* output = nullptr) {
    QProcess p;
    // With a file given, standard output goes there, so out stays empty; writes to /dev/full fail,
    // which the cases below expect to end the run with exit code 1.
    if (output) p.setStandardOutputFile(QString::fromLatin1(output));
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    p.setArguments(args);
    auto env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window be created and shown without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start();
    ProgramRun r;
    // A run gets 20 seconds; one that hangs is killed and reaped so no process outlives the test.
    r.finished = p.waitForFinished(20000);
    if (!r.finished) p.kill(), p.waitForFinished(5000);
    // A killed or crashed process has no meaningful exit code, so it is recorded as -1, which no
    // case expects.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

TEST(Program, ShowsTheWindowAndEndsCleanlyWithTheReaderRunning) {
    // The first run has --startup-time with no value, the second gives it 3; both must exit 0 and
    // report the window.
    for (const QStringList& args : {QStringList{"--uart", "emulated", "--line", "loopback", "--startup-time"},
                                    QStringList{"--uart", "emulated", "--startup-time", "3"}}) {
        const ProgramRun r = runTarvix(args);
        // Stop at the first hang, because a killed run's output is not worth checking.
        ASSERT_TRUE(r.finished) << args.join(' ').toStdString();
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << "\n" << r.err;
        EXPECT_NE(r.out.find("window shown after"), std::string::npos) << r.out;
    }
}

TEST(Program, PrintsThePseudoTerminalsPathForADeviceProgram) {
    const ProgramRun r = runTarvix({"--uart", "emulated", "--line", "pty", "--startup-time"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The pty line makes the program print the path of the pseudo-terminal it opened.
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
}

TEST(Program, RunsOnASerialDeviceAndSaysOnceThatItHasNoModemLines) {
    // The device side of a pseudo-terminal pair: a tty without modem lines.
    const int far = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);
    char device[128] = {};
    // grantpt and unlockpt make the device side usable, and ptsname_r writes its path into device,
    // within 128 bytes.
    ASSERT_TRUE(grantpt(far) == 0 && unlockpt(far) == 0 && ptsname_r(far, device, sizeof device) == 0);
    const ProgramRun r =
        runTarvix({"--uart", "emulated", "--line", "device", "--line-device", device, "--startup-time"});
    // The controlling side is kept open until the run has ended so the device side stays open for
    // the program.
    close(far);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("window shown after"), std::string::npos) << r.out;
    const std::string note = std::string("DTR and RTS cannot be switched on the serial device ") + device;
    const auto first = r.err.find(note);
    EXPECT_NE(first, std::string::npos) << r.err;
    // A second search starting one past the first hit must find nothing, so the note was printed
    // exactly once.
    EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << "said once:\n" << r.err;
}

TEST(Program, CommandLineAnswers) {
    struct Case {
        QStringList args;
        int exitCode;
        const char* inOut;
        const char* inErr;
        // Null keeps standard output coming back to the test.
        const char* output = nullptr;
    };
    const QStringList loopback = {"--uart", "emulated", "--line", "loopback"};
    QStringList manyOperands = loopback + QStringList{"--startup-time", "2"};
    // After --startup-time 2, the operands 0 to 9998 are 9999 extras, which the last case expects
    // to be counted in one message.
    for (int i = 0; i < 9999; ++i) manyOperands << QString::number(i);
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tarvix", ""},
        {{"--version"}, 0, "tarvix ", ""},
        {{"--bogus"}, 2, "", "unknown option '--bogus'"},
        {{"--uart", "serial"}, 2, "", "--uart takes direct or emulated"},
        {{"--fault", "absent"}, 2, "", "--fault needs --uart emulated"},
        {{"--uart", "emulated", "--comm-device", "1=/dev/ttyUSB0"}, 2, "", "--comm-device needs --uart direct"},
        {{"--allow-io", "cf8,zz"}, 2, "", "--allow-io takes hexadecimal bases"},
        {{"--uart", "emulated", "--line", "loopback", "--baud", "1234"},
         2,
         "",
         "--baud takes one of the window's rates"},
        {{"--uart", "emulated", "--line", "loopback", "--startup-time", "9"}, 0, "window shown", "COM1 is used"},
        {{"--uart", "emulated", "--line", "device"}, 2, "", "--line device needs --line-device PATH"},
        {{"--line-device", "/dev/ttyUSB0"}, 2, "", "--line-device needs --uart emulated with --line device"},
        {{"--uart", "emulated", "--line", "device", "--line-device", "/nonexistent/ttyUSB9"},
         1,
         "",
         "The serial device /nonexistent/ttyUSB9 does not exist"},
        // Its only output lost: the run failed.
        {loopback + QStringList{"--startup-time"}, 1, "", "", "/dev/full"},
        {{"--help"}, 1, "", "", "/dev/full"},
        {{"--version"}, 1, "", "", "/dev/full"},
        {loopback + QStringList{"--startup-time", "2", "3"}, 0, "window shown",
         "the extra operand '3' is ignored: only the first argument that is not an option is the port"},
        {manyOperands, 0, "window shown", "the 9999 extra operands from '0' on are ignored"},
    };
    for (const auto& c : cases) {
        const ProgramRun r = runTarvix(c.args, c.output);
        // The arguments and standard error are printed on failure, so a wrong exit code shows what
        // the program said.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(' ').toStdString() << "\n" << r.err;
        EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    }
}

}  // namespace
