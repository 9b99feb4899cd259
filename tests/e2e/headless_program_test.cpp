// The program without its window, as a script runs it: a device that answers, one that stays
// silent, and one whose answer has a bad CRC; the exchange printed as JSON lines.
#include "tests/e2e/modbus_device.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/pty_pair.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::testing {
namespace {

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// A device line at 9600 on a 16750, so the answer's 25 bytes fit the FIFO whatever the machine does.
Outcome runHeadless(const std::string& device, const QStringList& more, const std::function<void()>& farEnd = {}) {
    QProcess p;
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    QStringList args = {"--uart",           "emulated", "--uart-model",  "16750",
                        "--line",           "device",   "--line-device", QString::fromStdString(device),
                        "--baud",           "9600",     "--no-window",   "--send",
                        "01 03 00 00 00 0A"};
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

TEST(Headless, ABadCommandLineIsExitTwo) {
    const std::vector<QStringList> cases = {
        {"--no-window"},
        {"--no-window", "--send", "01 0G"},
        {"--repeat", "3", "--send", "01"},
        {"--no-window", "--send", "01", "--log", "/tmp/elsewhere.log"},
        {"--log-format", "xml", "--log", "-"},
        {"--frame-gap", "fast", "--log", "-"},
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
