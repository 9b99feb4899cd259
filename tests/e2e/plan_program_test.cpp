// A test plan as a CI job runs it: the program headless against the libmodbus device, its exit
// code, the failing register named on standard error and in the log, and the JUnit report read
// back by Python's xml.etree.
#include "tests/e2e/modbus_device.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>

namespace tarvix::testing {
namespace {

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// Starts the program, waits up to timeoutMs for it to end, then reads both streams in full. A
// start or finish that times out is recorded as a test failure, but the outcome is still built and
// returned.
Outcome RunProgram(const QString& program, const QStringList& args, int timeoutMs = 60000) {
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(5000));
    EXPECT_TRUE(p.waitForFinished(timeoutMs)) << "still running";
    Outcome r;
    // A crash or kill leaves exitCode at -1. That way an abnormal end can never match the 0, 1 or
    // 2 the tests expect.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// On the device line at 115200, as a CI job on a USB adapter runs it.
Outcome RunPlan(const std::string& device, const QStringList& more) {
    // The fixed arguments come first and the caller's come after them. So, for example, a caller's
    // --plan and --report follow --baud 115200.
    return RunProgram(QString::fromLatin1(TARVIX_BINARY),
                      QStringList{"--uart", "emulated", "--line", "device", "--line-device",
                                  QString::fromStdString(device), "--baud", "115200"} +
                          more);
}

// The temporary stream is flushed and closed at the end of the full expression. The file is
// therefore complete before any program is started to read it. An existing file is truncated.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* const kPlan = R"(name: test device
steps:
  - name: read ten registers
    request: read-holding 1 0 10
    expect: {registers: [0x1100, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109]}
    within: 1s
  - name: write one register
    request: write-single 1 5 1234
    expect: {echo: true}
  - name: read it back
    request: read-holding 1 4 2
    expect: {registers: [0x1104, {min: 1200, max: 1300}]}
  - name: missing register
    request: read-holding 1 40 2
    expect: {exception: illegal-data-address}
  - repeat: 2
  -   name: a register that is not what the plan says
      request: read-holding 1 2 2
      expect: {registers: [0x1102, 3]}
  -   wait: 10ms
  - end
)";

TEST(PlanProgram, PassingStepsAndOneFailingStepEndInExitOneWithTheRegisterNamed) {
    TempDir dir;
    // One failing step: the repeat's first turn only, the second reads what the plan says.
    std::string plan = kPlan;
    // "repeat: 2" is 9 characters, so exactly that text is swapped. The failing step then runs
    // once and the step total becomes 6.
    plan.replace(plan.find("repeat: 2"), 9, "repeat: 1");
    Write(dir.file("device.yaml"), plan);
    ModbusDevice device("/dev/ptmx", 115200);
    ASSERT_TRUE(device.ready());
    const std::string report = dir.file("results.xml");
    const Outcome r = RunPlan(device.devicePath(), {"--plan", QString::fromStdString(dir.file("device.yaml")),
                                                    "--report", QString::fromStdString(report)});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // read-holding 1 2 2 returns registers 2 and 3, which are 0x1102 and 0x1103. 0x1103 is 4355 in
    // decimal, and the plan expects 3 there.
    const std::string failing = "register 3: 4355 (1103) came, 3 expected";
    EXPECT_TRUE(Has(r.err, "tarvix: step 'read ten registers' (" + dir.file("device.yaml") + ":3): pass")) << r.err;
    EXPECT_TRUE(Has(r.err, "tarvix: step 'a register that is not what the plan says (1 of 1)' (" +
                               dir.file("device.yaml") + ":17): fail: " + failing))
        << r.err;
    EXPECT_TRUE(Has(r.err, ": 6 steps, 1 failed")) << r.err;
    // The log on standard output: each step's line after its frames.
    EXPECT_TRUE(Has(r.out, "# step missing register: pass\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "# step a register that is not what the plan says (1 of 1): fail: " + failing)) << r.out;
    // Address 40 is past the ten registers, so the peer answers with exception 02 under function
    // 0x83 (0x03 + 0x80). That answer frame must appear in the log before the step's pass line.
    EXPECT_LT(r.out.find("< 01 83 02 C0 F1 |"), r.out.find("# step missing register: pass")) << r.out;

    // The Python consumer parses the JUnit file and prints it as JSON. The reads below take the
    // first entry of its "suites" array.
    const Outcome read = RunProgram(QString::fromLatin1(TARVIX_PYTHON),
                                    {QString::fromLatin1(TARVIX_JUNIT_CONSUMER), QString::fromStdString(report)});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const QJsonObject suite =
        QJsonDocument::fromJson(QByteArray::fromStdString(read.out)).object()["suites"].toArray()[0].toObject();
    EXPECT_EQ(suite["name"].toString(), "test device");
    EXPECT_EQ(suite["tests"].toInt(), 6);
    EXPECT_EQ(suite["failures"].toInt(), 1);
    EXPECT_GT(suite["time"].toDouble(), 0.0);
    const QJsonArray cases = suite["cases"].toArray();
    ASSERT_EQ(cases.size(), 6);
    const char* const names[] = {"read ten registers",
                                 "write one register",
                                 "read it back",
                                 "missing register",
                                 "a register that is not what the plan says (1 of 1)",
                                 "wait 10 ms (1 of 1)"};
    for (int i = 0; i < 6; ++i) {
        const QJsonObject c = cases[i].toObject();
        EXPECT_EQ(c["name"].toString().toStdString(), names[i]);
        // Only index 4, the repeated step, may carry a failure; every other case must have none.
        EXPECT_EQ(c["failure"].isNull(), i != 4) << c["failure"].toString().toStdString();
    }
    EXPECT_EQ(cases[4].toObject()["failure"].toString().toStdString(), failing);
    // The request is 8 bytes: station, function, two address bytes, two count bytes (00 0A for
    // ten) and the two CRC bytes.
    EXPECT_TRUE(Has(cases[0].toObject()["out"].toString().toStdString(), "> 01 03 00 00 00 0A C5 CD | 8 bytes"));
}

TEST(PlanProgram, EveryStepPassingIsExitZero) {
    TempDir dir;
    std::string plan = kPlan;
    // "[0x1102, 3]" is 11 characters. Replacing it with the real values makes every step pass, and
    // repeat 2 stays, so there are 8 steps.
    plan.replace(plan.find("[0x1102, 3]"), 11, "[0x1102, 0x1103]");
    Write(dir.file("device.yaml"), plan);
    ModbusDevice device("/dev/ptmx", 115200);
    ASSERT_TRUE(device.ready());
    const Outcome r = RunPlan(device.devicePath(),
                              {"--plan", QString::fromStdString(dir.file("device.yaml")), "--log-format", "jsonl"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, ": 8 steps, 0 failed")) << r.err;
    int steps = 0;
    // With --log-format jsonl each output line is one JSON object. Only objects of type "step" are
    // counted, and each must have passed.
    for (const QString& line : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o["type"].toString() != "step") continue;
        ++steps;
        EXPECT_TRUE(o["passed"].toBool()) << line.toStdString();
    }
    EXPECT_EQ(steps, 8) << r.out;
}

// A plan that cannot be run ends at once with exit 2, its line and field said, and no report.
TEST(PlanProgram, ABadPlanIsExitTwoWithItsLineAndField) {
    TempDir dir;
    // The misspelt key sits on the file's third line. The error must therefore name ":3" and list
    // the fields a step accepts.
    Write(dir.file("bad.yaml"), "steps:\n  - request: read-holding 1 0 1\n    expct: {crc: ok}\n");
    const Outcome r =
        RunProgram(QString::fromLatin1(TARVIX_BINARY),
                   {"--uart", "emulated", "--line", "loopback", "--plan", QString::fromStdString(dir.file("bad.yaml")),
                    "--report", QString::fromStdString(dir.file("r.xml"))},
                   10000);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "tarvix: " + dir.file("bad.yaml") +
                         ":3: expct: unknown field; a step takes name, request, send, expect, within, turnaround, "
                         "wait, set, repeat\n");
    // The bad plan must stop the program before any report file is created.
    EXPECT_FALSE(std::ifstream(dir.file("r.xml")).good());
}

// A report or a log that cannot be made is the command line's fault, found before anything is sent.
TEST(PlanProgram, AReportOrLogPathThatCannotBeMadeIsExitTwo) {
    TempDir dir;
    Write(dir.file("one.yaml"), "steps:\n  - wait: 1ms\n");
    // The directory "none" is never made, so nothing can be written at this path.
    const QString missing = QString::fromStdString(dir.file("none/out"));
    // The first case gives the unmakeable path as the report, the second as the log. Both must be
    // refused with exit 2.
    const std::vector<QStringList> cases = {
        {"--uart", "emulated", "--line", "loopback", "--plan", QString::fromStdString(dir.file("one.yaml")), "--report",
         missing},
        {"--uart", "emulated", "--line", "loopback", "--log", missing, "--startup-time"},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Outcome r = RunProgram(QString::fromLatin1(TARVIX_BINARY), args, 10000);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(Has(r.err, "cannot be made")) << r.err;
    }
}

// A device line on a pseudo-terminal, whose kernel keeps 8 data bits without parity: a plan that
// asks for 8E1 fails that step as a set-up (its own type in the report), and a sweep over 8N1 and
// 8E1 skips 8E1 with its note and finds the station at 8N1 only.
TEST(PlanProgram, APseudoTerminalAskedFor8E1FailsTheStepAndTheSweepSkipsIt) {
    TempDir dir;
    Write(dir.file("parity.yaml"),
          "steps:\n  - set: {format: 8E1}\n  - set: {format: 8N1}\n"
          "  - request: read-holding 1 0 1\n");
    // With "/dev/ptmx" the peer makes a pseudo-terminal pair. devicePath() is only filled in once
    // ready() has read the "ready PATH" line.
    ModbusDevice device("/dev/ptmx", 115200);
    ASSERT_TRUE(device.ready());
    const std::string report = dir.file("parity.xml");
    const Outcome r = RunPlan(device.devicePath(), {"--plan", QString::fromStdString(dir.file("parity.yaml")),
                                                    "--report", QString::fromStdString(report)});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(
        r.err, "fail: the line could not take 115200 8E1: the serial device " + device.devicePath() + " runs at 8N1"))
        << r.err;
    // The three steps are: the 8E1 set, which fails as a set-up; the 8N1 set; and the read.
    EXPECT_TRUE(Has(r.err, ": 3 steps, 1 failed")) << r.err;
    std::ifstream in(report);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(xml, "type=\"setup\"")) << xml;
    EXPECT_FALSE(Has(xml, "type=\"expectation\"")) << xml;

    // Two formats are swept over stations 1 and 2. The peer answers only as station 1.
    const Outcome s = RunProgram(
        QString::fromLatin1(TARVIX_BINARY),
        {"--uart", "emulated", "--line", "device", "--line-device", QString::fromStdString(device.devicePath()),
         "--no-window", "--scan", "--scan-rates", "115200", "--scan-formats", "8N1,8E1", "--scan-stations", "1-2",
         // One pass, so the count does not hang on the station beating the quick allowance.
         "--scan-latency", "50"});
    EXPECT_EQ(s.exitCode, 0) << s.err;
    EXPECT_TRUE(Has(s.out, "found: station 1 at 115200 8N1")) << s.out;
    EXPECT_FALSE(Has(s.out, "at 115200 8E1, answered")) << s.out;
    EXPECT_TRUE(Has(s.out, "note: at 115200 8E1 the line could not take 8E1: not probed (the serial device " +
                               device.devicePath() + " runs at 8N1)\n"))
        << s.out;
    // 8E1 is skipped without probing, so only 8N1 is tried, at 1 setting. That gives 2 probes, one
    // per station.
    EXPECT_TRUE(Has(s.out, "summary: 1 station found, 2 probes at 1 setting in ")) << s.out;
}

// A signal mid-plan ends it with a report that counts what never ran and names the signal; a
// sweep stopped so prints its summary marked stopped. Each run is stopped once its first
// outcome is on standard error.
TEST(PlanProgram, AStoppedRunSaysSoInItsReportAndSummary) {
    struct Case {
        int signo;
        const char* name;
        bool sweep;
    };
    // Both signals are tried on a plan, and SIGTERM alone on a sweep.
    const Case cases[] = {{SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", false}, {SIGTERM, "SIGTERM", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.sweep ? " sweep" : " plan"));
        TempDir dir;
        // After the first read the plan waits 60 s. The signal therefore lands inside the wait,
        // with the three repeated reads still ahead.
        Write(dir.file("long.yaml"),
              "steps:\n  - request: read-holding 1 0 1\n  - wait: 60s\n  - repeat: 3\n  -   request: read-holding 1 "
              "0 1\n  - end\n");
        ModbusDevice device("/dev/ptmx", 115200);
        ASSERT_TRUE(device.ready());
        const std::string report = dir.file("long.xml");
        QStringList args{"--uart", "emulated",      "--line",
                         "device", "--line-device", QString::fromStdString(device.devicePath()),
                         "--baud", "115200"};
        if (c.sweep)
            args += {"--no-window",    "--scan", "--scan-rates",    "115200,9600",
                     "--scan-formats", "8N1",    "--scan-stations", "2-247"};
        else
            args +=
                {"--plan", QString::fromStdString(dir.file("long.yaml")), "--report", QString::fromStdString(report)};
        QProcess p;
        p.start(QString::fromLatin1(TARVIX_BINARY), args);
        ASSERT_TRUE(p.waitForStarted(5000));
        std::string err;
        // The run is signalled once a first outcome shows on stderr: a pass for a plan, a "sweep:
        // " line for a scan.
        const char* const heard = c.sweep ? "sweep: " : "): pass";
        // This polls up to 300 times at 100 ms each, about 30 s in all, collecting stderr until
        // the marker shows.
        for (int i = 0; i < 300 && !Has(err, heard); ++i) {
            p.waitForReadyRead(100);
            err += p.readAllStandardError().toStdString();
        }
        ASSERT_TRUE(Has(err, heard)) << err;
        ::kill(static_cast<pid_t>(p.processId()), c.signo);
        ASSERT_TRUE(p.waitForFinished(10000));
        err += p.readAllStandardError().toStdString();
        // The program must exit normally with 128 plus the signal number: 143 for SIGTERM, 130 for
        // SIGINT.
        EXPECT_EQ(p.exitCode(), 128 + c.signo) << err;
        if (c.sweep) {
            EXPECT_TRUE(Has(p.readAllStandardOutput().toStdString(), "summary (stopped): ")) << err;
            continue;
        }
        EXPECT_TRUE(Has(err, std::string("stopped by ") + c.name + " before its end")) << err;
        std::ifstream in(report);
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Three test entries are expected: the passed read, the interrupted wait counted as a
        // failure, and the never-run repeat as one skipped entry.
        EXPECT_TRUE(Has(xml, "tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\"")) << xml;
        EXPECT_TRUE(Has(xml, std::string("<skipped message=\"not run: stopped by ") + c.name + "\"/>")) << xml;
        // The three unrun repeated reads are folded into that single entry, named "1 to 3 of 3".
        EXPECT_TRUE(Has(xml, "read-holding 1 0 1 (1 to 3 of 3)")) << xml;
        EXPECT_TRUE(Has(xml, std::string("    <system-out>stopped by ") + c.name + "\n</system-out>")) << xml;
    }
}

// A plan that never runs (its device is missing) rewrites the last run's passing report.
TEST(PlanProgram, APlanThatNeverRunsLeavesNoStalePass) {
    TempDir dir;
    Write(dir.file("one.yaml"), "steps:\n  - request: read-holding 1 0 1\n");
    const std::string report = dir.file("one.xml");
    // A passing report is written before the run, so the test can check it gets overwritten.
    Write(report, "<testsuites tests=\"1\" failures=\"0\"/>\n");
    const Outcome r = RunPlan(dir.file("no-such-device"), {"--plan", QString::fromStdString(dir.file("one.yaml")),
                                                           "--report", QString::fromStdString(report)});
    // Any nonzero code is accepted here; the point is that the missing device must not end in
    // success.
    EXPECT_NE(r.exitCode, 0) << r.err;
    std::ifstream in(report);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The overwritten report must count the step as an error with a "not run" message, not as a
    // pass.
    EXPECT_TRUE(Has(xml, "errors=\"1\"")) << xml;
    EXPECT_TRUE(Has(xml, "<error message=\"not run: ")) << xml;
}

}  // namespace
}  // namespace tarvix::testing
