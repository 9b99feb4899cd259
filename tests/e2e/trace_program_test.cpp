// The program with its line trace on: the options, a refused path, the dump closed whole at exit and on SIGTERM.
#include "tests/support/emulator_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vcd_reader.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using tarvix::testing::ParseVcd;
using tarvix::testing::ReadWholeFile;
using tarvix::testing::TempDir;
namespace fs = std::filesystem;

void startTarvix(QProcess& p, const QStringList& args) {
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    p.setArguments(args);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start();
}

TEST(TraceProgram, CommandLineAnswers) {
    TempDir dir;
    const QString dump = QString::fromStdString(dir.file("line.vcd"));
    fs::create_directory(dir.file("dir"));
    struct Case {
        QStringList args;
        int exitCode;
        const char* inErr;
    };
    const Case cases[] = {
        {{"--trace-vcd", dump}, 2, "--trace-vcd needs --uart emulated"},
        {{"--uart", "emulated", "--trace-limit", "64M"}, 2, "--trace-limit needs --trace-vcd"},
        {{"--uart", "emulated", "--trace-vcd", dump, "--trace-limit", "lots"},
         2,
         "--trace-limit takes a size such as 64M"},
        {{"--uart", "emulated", "--trace-vcd", dump, "--trace-limit", "1K"}, 2, "--trace-limit must be at least 4K"},
        {{"--uart", "emulated", "--line", "loopback", "--trace-vcd", QString::fromStdString(dir.file("dir")),
          "--startup-time"},
         1,
         "is a directory"},
        {{"--uart", "emulated", "--line", "loopback", "--trace-vcd", dump, "--trace-limit", "1M", "--startup-time"},
         0,
         "tarvix: no send framed by DTR went on the line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        startTarvix(p, c.args);
        ASSERT_TRUE(p.waitForFinished(20000));
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.exitCode) << err;
        EXPECT_NE(err.find(c.inErr), std::string::npos) << err;
    }
    // The run that went through left a whole dump, closed at the time it ended.
    const auto d = ParseVcd(ReadWholeFile(dump.toStdString()));
    EXPECT_TRUE(d.whole) << d.error;
    EXPECT_GT(d.endNs, 0);
}

TEST(TraceProgram, ADumpCutBySigtermIsStillWhole) {
    TempDir dir;
    const std::string dump = dir.file("line.vcd");
    QProcess p;
    startTarvix(p, {"--uart", "emulated", "--line", "loopback", "--trace-vcd", QString::fromStdString(dump)});
    ASSERT_TRUE(p.waitForStarted(10000));
    // While it runs the dump's time follows the clock, a little behind: a second in, the
    // window is long up.
    std::int64_t seenNs = 0;
    ASSERT_TRUE(tarvix::testing::waitUntil(
        [&] {
            const auto d = ParseVcd(ReadWholeFile(dump));
            seenNs = d.whole ? d.endNs : 0;
            return seenNs >= 1'000'000'000;
        },
        std::chrono::seconds(30)));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(20000));
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "ended by the signal itself: the dump was not closed";
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM) << err;  // ended as closing the window does, with the signal in the code
    const auto d = ParseVcd(ReadWholeFile(dump));
    ASSERT_TRUE(d.whole) << d.error;
    EXPECT_GT(d.endNs, seenNs) << "no closing time stamp";
    // Printed after the dump is closed.
    EXPECT_NE(err.find("no send framed by DTR"), std::string::npos) << err;
}

}  // namespace
