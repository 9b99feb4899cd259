// The program without its window, as a script runs it: a device that answers, one that stays
// silent, and one whose answer has a bad CRC; the exchange printed as JSON lines.
#include "tests/e2e/modbus_device.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix::testing {
namespace {

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// A device line on the default part at 115200, as a user starts it: the 25-byte answer is more
// than the FIFO holds, written at once. `setUp`: what else the test asks of the process before it
// starts (where its output goes).
Outcome runProgram(const std::string& device, const QStringList& more, const std::function<void()>& farEnd = {},
                   const std::function<void(QProcess&)>& setUp = {}) {
    QProcess p;
    if (setUp) setUp(p);
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    QStringList args = {"--uart", "emulated", "--line",     "device", "--line-device", QString::fromStdString(device),
                        "--baud", "115200",   "--no-window"};
    p.setArguments(args + more);
    p.start();
    EXPECT_TRUE(p.waitForStarted(5000));
    if (farEnd) farEnd();
    EXPECT_TRUE(p.waitForFinished(30000)) << "still running";
    Outcome r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

Outcome runHeadless(const std::string& device, const QStringList& more, const std::function<void()>& farEnd = {},
                    const std::function<void(QProcess&)>& setUp = {}) {
    return runProgram(device, QStringList{"--send", "01 03 00 00 00 0A"} + more, farEnd, setUp);
}

std::vector<QJsonObject> jsonLines(const std::string& out) {
    std::vector<QJsonObject> objects;
    std::size_t from = 0;
    for (std::size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
        QJsonParseError error{};
        const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(from, end - from)), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << out.substr(from, end - from);
        EXPECT_TRUE(doc.isObject());
        objects.push_back(doc.object());
    }
    EXPECT_EQ(from, out.size()) << "the last line is whole";
    return objects;
}

std::vector<std::uint8_t> bytesOf(const QJsonObject& frame) {
    std::vector<std::uint8_t> bytes;
    for (const auto& pair : frame.value("bytes").toString().split(' ', Qt::SkipEmptyParts))
        bytes.push_back(static_cast<std::uint8_t>(pair.toUInt(nullptr, 16)));
    return bytes;
}

// Each of `sends` answers came whole (by its length, not by the gap) with a good CRC.
void expectWholeAnswers(const Outcome& r, int sends) {
    int whole = 0;
    for (const auto& o : jsonLines(r.out)) {
        if (o.value("type").toString() != "frame" || o.value("dir").toString() != "in") continue;
        EXPECT_EQ(o.value("length").toInt(), 25) << o.value("bytes").toString().toStdString();
        EXPECT_TRUE(o.value("crc_ok").toBool());
        whole += o.value("whole").toBool();
    }
    EXPECT_EQ(whole, sends) << r.err;
}

// A fast station writes each 25-byte answer at once, more than the 16550A's FIFO holds: each is
// one whole frame however late the reader wakes, and the exchanges go at the line's pace.
TEST(Headless, AFastStationAt115200IsJudgedRightEveryTime) {
    ModbusDevice device("/dev/ptmx", 115200);
    ASSERT_TRUE(device.ready());
    const Outcome r = runHeadless(device.devicePath(), {"--log-format", "jsonl", "--repeat", "100", "--interval", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectWholeAnswers(r, 100);
}

// The default line: a pseudo-terminal whose link the station opens once Tarvix made it.
TEST(Headless, AStationOnThePseudoTerminalsLinkIsJudgedRightEveryTime) {
    const std::string link = ::testing::TempDir() + "tarvix-line-" + std::to_string(::getpid());
    ::unlink(link.c_str());
    QProcess p;
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    p.setArguments({"--uart", "emulated", "--line-link", QString::fromStdString(link), "--baud", "115200",
                    "--no-window", "--send", "01 03 00 00 00 0A", "--log-format", "jsonl", "--repeat", "50",
                    "--interval", "0"});
    p.start();
    ASSERT_TRUE(p.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::access(link.c_str(), F_OK) == 0; }, 5000));
    ModbusDevice device(link, 115200);
    ASSERT_TRUE(device.ready());
    ASSERT_TRUE(p.waitForFinished(30000));
    Outcome r;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectWholeAnswers(r, 50);
}

TEST(Headless, TheModbusDeviceAnswersTenRegistersAndTheExitCodeSaysSo) {
    ModbusDevice device("/dev/ptmx", 9600);
    ASSERT_TRUE(device.ready());
    const Outcome r = runHeadless(device.devicePath(), {"--log-format", "jsonl", "--repeat", "2", "--interval", "100"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto objects = jsonLines(r.out);
    std::vector<std::string> shape;
    std::vector<QJsonObject> answers;
    for (const auto& o : objects) {
        // The peer answers at once, while the device line still drains before DTR drops: the
        // verdicts on that are the exchange verdicts' own tests, not this one's.
        if (o.value("type").toString() == "verdict") continue;
        shape.push_back((o.value("type").toString() + " " + o.value("dir").toString()).trimmed().toStdString());
        if (o.value("dir").toString() == "in") answers.push_back(o);
    }
    const std::vector<std::string> expected = {"header",    "frame out",  "turnaround", "frame in",
                                               "frame out", "turnaround", "frame in"};
    EXPECT_EQ(shape, expected) << r.out;
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) {
        ExpectTenRegisters(bytesOf(a));
        EXPECT_TRUE(a.value("modbus").toString().contains("read holding registers")) << r.out;
    }
}

TEST(Headless, ASilentLineEndsWithExitOneAtTheTimeOut) {
    PtyPair pty;
    const Outcome r = runHeadless(pty.device(), {"--reply-timeout", "300"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("send 1 of 1: no answer within 300 ms"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("> 01 03 00 00 00 0A C5 CD"), std::string::npos) << r.out;
}

TEST(Headless, AnAnswerWithABadCrcEndsWithExitOneNamingTheCrc) {
    PtyPair pty;
    const Outcome r = runHeadless(pty.device(), {}, [&] {
        // The request arrives, and a two-register answer whose CRC is off by one bit goes back.
        EXPECT_EQ(pty.read(8).size(), 8u);
        std::vector<std::uint8_t> answer = {0x01, 0x03, 0x04, 0x11, 0x00, 0x11, 0x01};
        const std::uint16_t crc = BufferCrc(answer.data(), static_cast<std::int32_t>(answer.size())) ^ 0x0100;
        answer.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        answer.push_back(static_cast<std::uint8_t>(crc >> 8));
        EXPECT_TRUE(pty.write(std::string(answer.begin(), answer.end())));
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("send 1 of 1: the answer's crc bad: got"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("< 01 03 04 11 00 11 01"), std::string::npos) << r.out;
}

std::string withCrc(std::vector<std::uint8_t> bytes) {
    const std::uint16_t crc = BufferCrc(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return std::string(bytes.begin(), bytes.end());
}

// What is no right answer fails whatever was sent, each with its reason: a frame cut at the
// length limit on a line that goes on, the request heard back, another station's answer and
// an answer to another function, each with a good CRC.
TEST(Headless, WhatIsNoRightAnswerIsExitOneWithItsReason) {
    struct Case {
        const char* what;
        QStringList send;
        std::function<std::string(const std::string& request)> answer;
        const char* reason;
    };
    const Case cases[] = {
        {"a cut answer",
         {"--send", "55 AA"},
         [](const std::string&) {
             std::string endless = withCrc(std::vector<std::uint8_t>(1022, 0x11));
             return endless + std::string(200, '\x22');
         },
         "send 1 of 1: the answer was cut at 1024 bytes: the line went on with no gap"},
        {"the echo",
         {"--send", "01 03 00 00 00 0A"},
         [](const std::string& request) { return request; },
         "send 1 of 1: the request's own echo, no answer within"},
        {"another station",
         {"--send", "01 03 00 00 00 01"},
         [](const std::string&) {
             return withCrc({0x02, 0x03, 0x02, 0x00, 0x07});
         },
         "send 1 of 1: an answer from station 2, not from station 1 that was asked"},
        {"another function",
         {"--send", "01 03 00 00 00 01"},
         [](const std::string&) {
             return withCrc({0x01, 0x04, 0x02, 0x00, 0x07});
         },
         "send 1 of 1: an answer to function 4, not to function 3 that was asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        const Outcome r = runProgram(pty.device(), c.send + QStringList{"--reply-timeout", "300"}, [&] {
            const std::string request = pty.read(c.send[1].count(' ') + 3);
            EXPECT_TRUE(pty.write(c.answer(request)));
        });
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    return lines;
}

// The device answers each time; only where the record goes differs. Without a runtime
// directory set, as under sudo, where Qt would say so.
TEST(Headless, ARecordThatCannotBeWrittenIsExitOneWithOneLineAndNoQtChatter) {
    enum class Output { Readable, DevFull, Closed, PipeWithoutReader };
    for (const Output output : {Output::Readable, Output::DevFull, Output::Closed, Output::PipeWithoutReader}) {
        SCOPED_TRACE(static_cast<int>(output));
        ModbusDevice device("/dev/ptmx", 9600);
        ASSERT_TRUE(device.ready());
        int ends[2] = {-1, -1};
        if (output == Output::PipeWithoutReader) {
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);
        }
        const int writeEnd = ends[1];
        const Outcome r = runHeadless(device.devicePath(), {"--log-format", "jsonl"}, {}, [&](QProcess& p) {
            auto env = QProcessEnvironment::systemEnvironment();
            env.remove("XDG_RUNTIME_DIR");
            p.setProcessEnvironment(env);
            if (output == Output::DevFull) p.setStandardOutputFile("/dev/full");
            if (output == Output::Closed) p.setChildProcessModifier([] { ::close(STDOUT_FILENO); });
            if (output == Output::PipeWithoutReader)
                p.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
        });
        if (writeEnd >= 0) ::close(writeEnd);
        std::size_t told = 0;
        for (const std::string& line : linesOf(r.err)) {
            EXPECT_EQ(line.rfind("tarvix: ", 0), 0u) << "not ours: " << line;
            if (line.find("the line log stopped: standard output cannot be written: ") != std::string::npos) ++told;
        }
        if (output == Output::Readable) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(told, 0u) << r.err;
            std::size_t records = 0;
            for (const auto& o : jsonLines(r.out)) records += o.value("type").toString() != "verdict";
            EXPECT_EQ(records, 4u) << r.out;
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(told, 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// By fields: the device's registers 0x1100 + i read as numbers, one written and read back, an
// address it does not hold, and what it says of itself.
TEST(Headless, RequestsByFieldsAndTheirValues) {
    ModbusDevice device("/dev/ptmx", 9600);
    ASSERT_TRUE(device.ready());
    const auto ask = [&](const QString& request, const QStringList& more = {}) {
        return runProgram(device.devicePath(), QStringList{"--request", request} + more);
    };

    const Outcome read = ask("read-holding 1 0 2", {"--values", "uint16,float32", "--log-format", "jsonl"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    std::vector<QJsonObject> frames;
    for (const auto& o : jsonLines(read.out))
        if (o.value("type").toString() == "frame") frames.push_back(o);
    ASSERT_EQ(frames.size(), 2u) << read.out;
    EXPECT_EQ(frames[0].value("bytes").toString(), "01 03 00 00 00 02 C4 0B");
    EXPECT_TRUE(frames[0].value("values").isNull());
    const QJsonObject values = frames[1].value("values").toObject();
    const QJsonArray registers = values.value("registers").toArray();
    ASSERT_EQ(registers.size(), 2) << read.out;
    EXPECT_EQ(registers[0].toObject().value("address").toInt(), 0);
    EXPECT_EQ(registers[0].toObject().value("uint16").toInt(), 0x1100);
    EXPECT_EQ(registers[1].toObject().value("uint16").toInt(), 0x1101);
    const QJsonObject pair = values.value("float32").toArray().at(0).toObject();
    EXPECT_EQ(pair.value("to").toInt(), 1);
    EXPECT_NEAR(pair.value("ABCD").toDouble(), 1.01027e-28, 1e-33) << read.out;

    const Outcome write = ask("write-single 1 3 0xBEEF");
    EXPECT_EQ(write.exitCode, 0) << write.err;
    EXPECT_NE(write.out.find("> 01 06 00 03 BE EF 49 E6 |"), std::string::npos) << write.out;
    EXPECT_NE(write.out.find("< 01 06 00 03 BE EF 49 E6 |"), std::string::npos) << write.out;
    const Outcome back = ask("read-holding 1 2 2", {"--values", "hex"});
    EXPECT_EQ(back.exitCode, 0) << back.err;
    EXPECT_NE(back.out.find("\n# values hex, registers 2-3: 1102, BEEF\n"), std::string::npos) << back.out;

    // The device holds ten registers: the eleventh is an address it refuses, and says so whole.
    const Outcome refused = ask("read-holding 1 10 1");
    EXPECT_EQ(refused.exitCode, 0) << refused.err;
    EXPECT_NE(refused.out.find("< 01 83 02 C0 F1 | 5 bytes | crc ok | station 1, exception to read holding registers: "
                               "02 illegal data address"),
              std::string::npos)
        << refused.out;

    const Outcome id = ask("report-id 1");
    EXPECT_EQ(id.exitCode, 0) << id.err;
    EXPECT_NE(id.out.find("report server id, server id B4, run indicator on, additional data \"LMB"), std::string::npos)
        << id.out;
}

// --poll with --csv: a row per poll, read back as numbers; a poll the station leaves unanswered
// is a row of empty fields, never a zero.
TEST(Headless, APollWritesARowPerAnswerAndAGapWhereNoneCame) {
    ModbusDevice device("/dev/ptmx", 9600);
    ASSERT_TRUE(device.ready());
    TempDir dir;
    const struct {
        QString request;
        int exitCode;
        std::string values;  // each row's after the time
    } cases[] = {
        {"read-holding 1 2 2", 0, "4354,4355"},
        {"read-holding 7 2 2", 1, ","},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("poll.csv");
        const Outcome r =
            runProgram(device.devicePath(), {"--request", c.request, "--poll", "20", "--repeat", "3", "--reply-timeout",
                                             "50", "--csv", QString::fromStdString(path)});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::ifstream in(path);
        std::string line;
        ASSERT_TRUE(std::getline(in, line)) << c.request.toStdString();
        EXPECT_EQ(line, "time_s,uint16 2,uint16 3");
        double last = -1;
        int rows = 0;
        for (; std::getline(in, line); ++rows) {
            const std::size_t comma = line.find(',');
            ASSERT_NE(comma, std::string::npos) << line;
            const double t = std::stod(line.substr(0, comma));
            EXPECT_GT(t, last) << line;
            last = t;
            EXPECT_EQ(line.substr(comma + 1), c.values) << c.request.toStdString();
        }
        EXPECT_EQ(rows, 3) << c.request.toStdString();
    }
    // A path the CSV cannot go to stops the start, as the log's does: nothing is sent.
    const Outcome refused = runProgram(device.devicePath(), {"--request", "read-holding 1 2 2", "--poll", "20", "--csv",
                                                             QString::fromStdString(dir.file(""))});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("the CSV file '" + dir.file("") + "' is a directory"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
}

TEST(Headless, ARefusedRequestIsExitTwoWithItsReason) {
    QProcess p;
    p.start(QString::fromLatin1(TARVIX_BINARY), {"--no-window", "--request", "read-holding 1 0 126"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find("--request: read-holding: COUNT takes 1 to 125 registers, not '126'"), std::string::npos) << err;
}

// A write to station 0 is a broadcast the device takes without a word: right once the line kept
// quiet for the delay, long before the reply time-out. A read to station 0 is never sent.
TEST(Headless, ABroadcastWritePassesOnSilenceAndABroadcastReadIsRefused) {
    ModbusDevice device("/dev/ptmx", 115200);
    ASSERT_TRUE(device.ready());
    const Outcome r = runProgram(device.devicePath(), {"--request", "write-single 0 5 7", "--broadcast-delay", "50",
                                                       "--reply-timeout", "20000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("> 00 06 00 05 00 07"), std::string::npos) << r.out;

    QProcess p;
    p.start(QString::fromLatin1(TARVIX_BINARY),
            {"--uart", "emulated", "--line", "device", "--line-device", QString::fromStdString(device.devicePath()),
             "--no-window", "--request", "read-holding 0 0 10"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find("--request: station 0 is a broadcast, which no station answers: read holding registers"),
              std::string::npos)
        << err;
}

TEST(Headless, ABadCommandLineIsExitTwo) {
    const std::vector<QStringList> cases = {
        {"--no-window"},
        {"--no-window", "--send", "01 0G"},
        {"--no-window", "--send", "01 0"},
        {"--no-window", "--send", ""},
        {"--repeat", "3", "--send", "01"},
        {"--no-window", "--send", "01", "--log", "/tmp/elsewhere.log"},
        {"--log-format", "xml", "--log", "-"},
        {"--frame-gap", "fast", "--log", "-"},
        {"--no-window", "--request", "write-coil 1 0 maybe"},
        {"--no-window", "--request", "report-id 1", "--values", "float128"},
        {"--no-window", "--request", "report-id 1", "--send", "01 11"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        p.start(QString::fromLatin1(TARVIX_BINARY), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2) << p.readAllStandardError().toStdString();
    }
}

}  // namespace
}  // namespace tarvix::testing
