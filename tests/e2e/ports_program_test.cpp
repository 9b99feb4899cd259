// One plan on a rack of ports at once, as a CI job on an end-of-line tester runs it: a libmodbus
// station on each pseudo-terminal pair (one silent, one unplugged mid-plan, one never there), one
// report with a suite a port read back by Python's xml.etree, the per-port lines and logs, and a
// run stopped by Ctrl+C.
#include "tests/e2e/modbus_device.h"
#include "tests/line/ser2net_server.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* const kPlan = R"(name: rack
steps:
  - name: read
    request: read-holding 1 0 2
    expect: {registers: [0x1100, 0x1101]}
  - wait: 1s
  - name: read again
    request: read-holding 1 2 1
    expect: {registers: [0x1102]}
)";

// The program on the ports of `ports`, its standard error read as it comes, so a test can act
// between a port's steps.
class RackRun {
public:
    // The fixed options come first and the test's own arguments after them; `line` defaults to
    // "device", and the port-server test passes "rfc2217" instead.
    explicit RackRun(const QStringList& args, const char* line = "device") {
        p_.start(QString::fromLatin1(TARVIX_BINARY),
                 QStringList{"--uart", "emulated", "--line", line, "--baud", "115200"} + args);
        EXPECT_TRUE(p_.waitForStarted(5000));
    }
    // Until `part` is on standard error (true), or the program ended or 60 s passed.
    bool until(const std::string& part) {
        // One deadline for the whole wait, so 60 s is the limit however many reads it takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Stops on a match, at the deadline, or once the process has ended; waitForReadyRead waits
        // at most 100 ms, so the deadline and the state are checked at least that often even when
        // nothing is written.
        while (!Has(err_, part) && std::chrono::steady_clock::now() < deadline && p_.state() != QProcess::NotRunning) {
            p_.waitForReadyRead(100);
            err_ += p_.readAllStandardError().toStdString();
        }
        // Takes one last read after the loop, so text written just before the process ended still
        // counts toward the match.
        err_ += p_.readAllStandardError().toStdString();
        // err_ keeps everything read by every earlier call, so a line matched before stays found
        // in later calls and in err().
        return Has(err_, part);
    }
    // Waits for the end and takes the rest of both streams; standard output is read only here, so
    // out() stays empty until end() has run. A crash returns -1 rather than an exit code.
    int end() {
        EXPECT_TRUE(p_.waitForFinished(60000)) << "still running";
        err_ += p_.readAllStandardError().toStdString();
        out_ += p_.readAllStandardOutput().toStdString();
        return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
    }
    void signal(int signo) { ::kill(static_cast<pid_t>(p_.processId()), signo); }
    const std::string& err() const { return err_; }
    const std::string& out() const { return out_; }

private:
    // p_ is the only place the standard streams are read; err_ and out_ grow as text arrives and
    // are never cleared.
    QProcess p_;
    std::string err_, out_;
};

// What xml.etree read of the report.
QJsonArray Suites(const std::string& report) {
    // Runs the Python consumer on the report path; its standard output is one JSON object whose
    // "suites" array holds one object per testsuite, in report order.
    QProcess p;
    p.start(QString::fromLatin1(TARVIX_PYTHON),
            {QString::fromLatin1(TARVIX_JUNIT_CONSUMER), QString::fromStdString(report)});
    // If the consumer fails or prints no JSON, the returned array is empty, so the callers' size
    // checks catch it.
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object()["suites"].toArray();
}

// Port names are 1-based: index 0 gives "meter-1", and index 7 gives "meter-8".
std::string Name(int i) { return "meter-" + std::to_string(i + 1); }

struct Rack {
    std::vector<std::unique_ptr<ModbusDevice>> devices;  // null for the one never there
    std::string portsFile;
};

// `silent`: a station that answers only to another address; `missing`: a path that is no device.
Rack MakeRack(const TempDir& dir, int count, int silent, int missing) {
    // Builds one ModbusDevice per port. The silent one is given station 9 and the others station
    // 1, so the plan's requests to station 1 get an answer only from the others.
    Rack r;
    std::string text = "# the rack\n";
    // For example, count 8, silent 2, missing 7 gives meter-3 answering only as station 9, and
    // meter-8 with no device at all.
    for (int i = 0; i < count; ++i)
        r.devices.push_back(i == missing ? nullptr
                                         : std::make_unique<ModbusDevice>("/dev/ptmx", 115200, i == silent ? 9 : 1));
    for (int i = 0; i < count; ++i) {
        // Readiness is checked only for the ports that have a device.
        EXPECT_TRUE(!r.devices[i] || r.devices[i]->ready());
        // Each line of the ports file is "name path". The missing port points at a file in the
        // temporary directory that is never created.
        text += Name(i) + " " + (r.devices[i] ? r.devices[i]->devicePath() : dir.file("no-such-device")) + "\n";
    }
    r.portsFile = dir.file("rack.txt");
    Write(r.portsFile, text);
    return r;
}

// Each case starts its own program on a new rack and report, and checks the exit code, the suites,
// the per-port and total summaries, and the standard output prefixes.
TEST(PortsProgram, ARackOfPortsRunsAtOnceWithASuiteAPort) {
    struct Case {
        int ports, silent, unplugged, missing;
    };
    // The fields are port indexes, and -1 means none. In {8, 2, 5, 7}, meter-3 is silent, meter-6
    // is unplugged and meter-8 is missing.
    const Case cases[] = {{1, -1, -1, -1}, {8, 2, 5, 7}, {32, 10, 20, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ports) + " ports");
        TempDir dir;
        Write(dir.file("rack.yaml"), kPlan);
        Rack rack = MakeRack(dir, c.ports, c.silent, c.missing);
        const std::string report = dir.file("rack.xml");
        // Ports that answer as station 1 expect registers 0x1100 to 0x1102 at addresses 0 to 2.
        RackRun run({"--ports", QString::fromStdString(rack.portsFile), "--plan",
                     QString::fromStdString(dir.file("rack.yaml")), "--report", QString::fromStdString(report)});
        if (c.unplugged >= 0) {
            // Unplugged during the wait, after its first read passed.
            ASSERT_TRUE(run.until("[" + Name(c.unplugged) + "] step 'read' (" + dir.file("rack.yaml") + ":3): pass"))
                << run.err();
            // Destroying the ModbusDevice takes the port away while the program still has it open.
            rack.devices[c.unplugged].reset();
        }
        const int code = run.end();
        // Any silent, unplugged or missing port is meant to make the whole run exit with 1.
        const bool faults = c.silent >= 0 || c.unplugged >= 0 || c.missing >= 0;
        EXPECT_EQ(code, faults ? 1 : 0) << run.err();

        const QJsonArray suites = Suites(report);
        // There is one suite per port, the missing one included, in the order of the ports file.
        ASSERT_EQ(suites.size(), c.ports);
        int passed = 0;
        for (int i = 0; i < c.ports; ++i) {
            SCOPED_TRACE(Name(i));
            const QJsonObject s = suites[i].toObject();
            EXPECT_EQ(s["name"].toString().toStdString(), Name(i));
            const QJsonArray steps = s["cases"].toArray();
            // A port whose device does not exist runs no steps: its suite holds a single errored
            // test, and the reason goes to standard error.
            if (i == c.missing) {
                EXPECT_EQ(s["errors"].toInt(), 1);
                EXPECT_EQ(s["tests"].toInt(), 1);
                EXPECT_TRUE(Has(run.err(), "tarvix:   " + Name(i) + ": not run: The serial device " +
                                               dir.file("no-such-device") + " does not exist"))
                    << run.err();
                continue;
            }
            // Three tests per suite: both reads and the wait.
            ASSERT_EQ(s["tests"].toInt(), 3);
            EXPECT_EQ(steps[0].toObject()["classname"].toString().toStdString(), Name(i));
            // A silent port fails both reads and passes the wait (2 failures). An unplugged port
            // fails only "read again" (1 failure).
            const int failures = i == c.silent ? 2 : i == c.unplugged ? 1 : 0;
            EXPECT_EQ(s["failures"].toInt(), failures);
            if (i == c.unplugged) {
                // steps[2] is "read again", the first request after the device was dropped.
                EXPECT_TRUE(Has(steps[2].toObject()["failure"].toString().toStdString(), "is gone (unplugged?)"))
                    << steps[2].toObject()["failure"].toString().toStdString();
            }
            if (i == c.silent) {
                EXPECT_TRUE(Has(steps[0].toObject()["failure"].toString().toStdString(), "no answer"));
            }
            // Counts only ports with no failures, and the missing port never reaches this line.
            // The 8-port case therefore expects 5 passed and 3 failed.
            passed += failures == 0;
            const std::string summary = "tarvix:   " + Name(i) + ": " + (failures ? "fail: " : "pass: ") +
                                        std::to_string(3 - failures) + " passed, " + std::to_string(failures) +
                                        " failed\n";
            EXPECT_TRUE(Has(run.err(), summary)) << summary << run.err();
        }
        // The total line says "port" for one port and "ports" otherwise.
        EXPECT_TRUE(Has(run.err(), "tarvix: " + std::to_string(c.ports) + (c.ports == 1 ? " port: " : " ports: ") +
                                       std::to_string(passed) + " passed, " + std::to_string(c.ports - passed) +
                                       " failed\n"))
            << run.err();
        // Every line of the log on standard output says whose it is.
        for (const QString& line : QString::fromStdString(run.out()).split('\n', Qt::SkipEmptyParts))
            ASSERT_TRUE(line.startsWith("[meter-")) << line.toStdString();
        // meter-1 has index 0, which no case makes faulty, so its first step passes in every case.
        EXPECT_TRUE(Has(run.out(), "[" + Name(0) + "] # step read: pass\n")) << run.out();
    }
}

// --line-device given again: a request and a sweep on each port at once, the second port's
// station silent to them (it answers as station 9 only), each port's lines its own.
TEST(PortsProgram, RequestsAndSweepsRunOnEveryPortGiven) {
    struct Case {
        const char* what;
        QStringList args;
        int code;
        std::vector<std::string> err, out;
    };
    TempDir dir;
    // Two devices, the second answering only as station 9. The ports file is left unused here,
    // since the paths go in through --line-device.
    Rack rack = MakeRack(dir, 2, 1, -1);
    const std::string one = rack.devices[0]->devicePath(), two = rack.devices[1]->devicePath();
    // In the request case, --repeat 2 with no interval makes two sends per port, so the silent
    // port fails both of them.
    const Case cases[] = {
        {"request",
         {"--no-window", "--request", "read-holding 1 0 2", "--repeat", "2", "--interval", "0"},
         1,
         {"tarvix:   " + one + ": pass: 2 passed, 0 failed\n", "tarvix:   " + two + ": fail: 0 passed, 2 failed\n",
          "[" + two + "] send 1 of 2: no answer",
          // The line's own notes name their port too.
          "[" + one + "] DTR and RTS cannot be switched on the serial device " + one},
         {"[" + one + "] ", "[" + two + "] "}},
        {"sweep",
         {"--no-window", "--scan", "--scan-rates", "115200", "--scan-formats", "8N1", "--scan-stations", "1",
          "--scan-latency", "50"},
         1,
         {"tarvix: 2 ports: 1 passed, 1 failed\n", "tarvix:   " + one + ": pass: 1 station found\n",
          "tarvix:   " + two + ": fail: no station found\n", "[" + one + "] sweep: 115200 8N1 (setting 1 of 1",
          "[" + two + "] sweep: 115200 8N1 (setting 1 of 1"},
         {"[" + one + "] found: station 1 at 115200 8N1", "[" + two + "] summary: no station answered"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RackRun run(
            QStringList{"--line-device", QString::fromStdString(one), "--line-device", QString::fromStdString(two)} +
            c.args);
        EXPECT_EQ(run.end(), c.code) << run.err();
        for (const std::string& e : c.err) EXPECT_TRUE(Has(run.err(), e)) << e << "\n" << run.err();
        for (const std::string& o : c.out) EXPECT_TRUE(Has(run.out(), o)) << o << "\n" << run.out();
        // The DTR note is expected only with its port prefix, never as a bare program line.
        EXPECT_FALSE(Has(run.err(), "tarvix: DTR")) << run.err();
    }
}

// A row of port servers: --line-address given once a port, each a ser2net (RFC 2217) with a
// station behind it, one of them answering only another address. Each port its own suite.
TEST(PortsProgram, PortsBehindPortServersRunAtOnceWithASuiteEach) {
    TempDir dir;
    // Station 9 on `silent` means the plan's requests to station 1 get no answer through the
    // second server.
    ModbusDevice answering("/dev/ptmx", 115200), silent("/dev/ptmx", 115200, 9);
    ASSERT_TRUE(answering.ready() && silent.ready());
    Ser2net first(answering.devicePath(), Ser2net::Accepter::Rfc2217, "115200n81"),
        second(silent.devicePath(), Ser2net::Accepter::Rfc2217, "115200n81");
    ASSERT_TRUE(first.ready() && second.ready());
    Write(dir.file("rack.yaml"), kPlan);
    RackRun run({"--line-address", QString::fromStdString(first.address()), "--line-address",
                 QString::fromStdString(second.address()), "--plan", QString::fromStdString(dir.file("rack.yaml")),
                 "--report", QString::fromStdString(dir.file("rack.xml"))},
                "rfc2217");
    EXPECT_EQ(run.end(), 1) << run.err();
    EXPECT_TRUE(Has(run.err(), "[" + first.address() + "] step 'read' (" + dir.file("rack.yaml") + ":3): pass"))
        << run.err();
    EXPECT_TRUE(Has(run.err(), "tarvix: 2 ports: 1 passed, 1 failed\n")) << run.err();
    EXPECT_TRUE(Has(run.err(), "tarvix:   " + first.address() + ": pass: 3 passed, 0 failed\n")) << run.err();
    // Through the second server only the wait passes, giving 1 passed and 2 failed.
    EXPECT_TRUE(Has(run.err(), "tarvix:   " + second.address() + ": fail: 1 passed, 2 failed\n")) << run.err();
    const QJsonArray suites = Suites(dir.file("rack.xml"));
    ASSERT_EQ(suites.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject suite = suites[i].toObject();
        // Each suite is named after its address, in the order the addresses were given.
        const std::string address = (i == 0 ? first : second).address();
        EXPECT_EQ(suite["name"].toString().toStdString(), address);
        EXPECT_EQ(suite["tests"].toInt(), 3);
        EXPECT_EQ(suite["failures"].toInt(), i == 0 ? 0 : 2);
    }
}

// --log DIR/ and --report-dir DIR: a log and a report a port, each naming its port.
TEST(PortsProgram, ALogAndAReportAPortInTheirDirectories) {
    TempDir dir;
    Write(dir.file("rack.yaml"), kPlan);
    Rack rack = MakeRack(dir, 2, -1, -1);
    // `logs` ends with a slash and file names are appended straight to it. `reports` has none, so
    // a "/" is added when reports are opened.
    const std::string logs = dir.file("logs/"), reports = dir.file("reports");
    ::mkdir(logs.c_str(), 0700);
    ::mkdir(reports.c_str(), 0700);
    RackRun run({"--ports", QString::fromStdString(rack.portsFile), "--plan",
                 QString::fromStdString(dir.file("rack.yaml")), "--log", QString::fromStdString(logs), "--log-format",
                 "jsonl", "--report-dir", QString::fromStdString(reports)});
    EXPECT_EQ(run.end(), 0) << run.err();
    // With --log set, standard output is expected to be empty.
    EXPECT_EQ(run.out(), "") << "the logs went to their files";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(Name(i));
        int steps = 0, lines = 0;
        for (const QString& line :
             QString::fromStdString(Read(logs + Name(i) + ".log")).split('\n', Qt::SkipEmptyParts)) {
            // Each log line is one JSON object. Every one of them must name its port, and only
            // those of type "step" are counted.
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            ++lines;
            EXPECT_EQ(o["port"].toString().toStdString(), Name(i)) << line.toStdString();
            steps += o["type"].toString() == "step";
        }
        EXPECT_EQ(steps, 3);
        // The log holds more than the three step records.
        EXPECT_GT(lines, steps);
        const QJsonArray suites = Suites(reports + "/" + Name(i) + ".xml");
        ASSERT_EQ(suites.size(), 1);
        EXPECT_EQ(suites[0].toObject()["name"].toString().toStdString(), Name(i));
        EXPECT_EQ(suites[0].toObject()["tests"].toInt(), 3);
    }
}

// Ctrl+C stops every port at once: each suite tells what ran and what the stop left, and every
// line is back at the settings it had before the run.
TEST(PortsProgram, CtrlCStopsEveryPortAndPutsEachLineBack) {
    constexpr int kPorts = 8;
    TempDir dir;
    std::string plan = kPlan;
    // The 8 characters "wait: 1s" become "wait: 60s", so the stop lands inside the wait on every
    // port.
    plan.replace(plan.find("wait: 1s"), 8, "wait: 60s");
    Write(dir.file("long.yaml"), plan);
    Rack rack = MakeRack(dir, kPorts, -1, -1);
    // The terminal settings of each device path are recorded before the program opens it, to
    // compare once the program has ended.
    std::vector<termios> before(kPorts);
    for (int i = 0; i < kPorts; ++i) {
        const int fd = ::open(rack.devices[i]->devicePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::tcgetattr(fd, &before[i]), 0);
        ::close(fd);
    }
    const std::string report = dir.file("long.xml");
    RackRun run({"--ports", QString::fromStdString(rack.portsFile), "--plan",
                 QString::fromStdString(dir.file("long.yaml")), "--report", QString::fromStdString(report)});
    // Waits until all eight ports have passed their first read and are in the wait.
    for (int i = 0; i < kPorts; ++i)
        ASSERT_TRUE(run.until("[" + Name(i) + "] step 'read' (" + dir.file("long.yaml") + ":3): pass")) << run.err();
    run.signal(SIGINT);
    // SIGINT is 2, so the expected code is 130.
    EXPECT_EQ(run.end(), 128 + SIGINT) << run.err();
    const QJsonArray suites = Suites(report);
    ASSERT_EQ(suites.size(), kPorts);
    for (int i = 0; i < kPorts; ++i) {
        SCOPED_TRACE(Name(i));
        const QJsonObject s = suites[i].toObject();
        EXPECT_EQ(s["tests"].toInt(), 3);
        // The stopped wait counts as failed and the unrun "read again" as skipped, which the
        // summary shows as 1 passed, 1 failed, 1 not run.
        EXPECT_EQ(s["skipped"].toInt(), 1);
        EXPECT_EQ(s["cases"].toArray()[0].toObject()["failure"], QJsonValue());
        EXPECT_TRUE(Has(run.err(), "tarvix:   " + Name(i) + ": stopped: 1 passed, 1 failed, 1 not run\n")) << run.err();
        EXPECT_TRUE(Has(run.err(), "[" + Name(i) + "] plan " + dir.file("long.yaml") +
                                       ": 3 steps, 1 failed, 1 not run; stopped by SIGINT before its end"))
            << run.err();
        termios after{};
        const int fd = ::open(rack.devices[i]->devicePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::tcgetattr(fd, &after), 0);
        ::close(fd);
        // Control, input and local flags and the output speed must all match what was recorded
        // before the run.
        EXPECT_EQ(after.c_cflag, before[i].c_cflag);
        EXPECT_EQ(after.c_iflag, before[i].c_iflag);
        EXPECT_EQ(after.c_lflag, before[i].c_lflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before[i]));
    }
}

}  // namespace
}  // namespace tarvix::testing
