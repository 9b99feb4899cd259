// The sweep as a script runs it: the program without its window on a remote line, and behind the
// RFC 2217 peer of the test tree a libmodbus station that takes requests only at its own rate and
// format, as a device on its own wire would. The peer is told the rate and format in the stream,
// so the station knows whether a request reached it readable.
#include "line/com_port.h"
#include "line/telnet.h"
#include "tests/e2e/modbus_device.h"
#include "tests/line/rfc2217_peer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::testing {
namespace {

constexpr int kStation = 17;

// Between the peer and the libmodbus station: whatever the peer's client sends in its data goes
// to the station when the line runs at the station's 19200 8E1, and the station's answer goes
// back. At 9600 something else talks: each request is answered with a broken character, a
// framing error told as the port server tells one. At any other setting nothing comes back.
class StationBehindPeer : private telnet::ParserSink {
public:
    StationBehindPeer(Rfc2217Peer& peer, const std::string& station) : peer_(peer) {
        fd_ = ::open(station.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        thread_ = std::thread([this] { run(); });
    }
    ~StationBehindPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    std::string heard() const {
        std::lock_guard g(m_);
        return heard_;
    }
    // The setting the client asked for last, as "19200 8E1".
    std::string setting() const {
        std::lock_guard g(m_);
        return settingText();
    }

private:
    void run() {
        std::size_t seen = 0;
        while (!stop_) {
            const std::string wire = peer_.wire();
            if (wire.size() > seen) {
                parser_.feed(reinterpret_cast<const std::uint8_t*>(wire.data()) + seen, wire.size() - seen, *this);
                seen = wire.size();
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1) > 0 && (p.revents & POLLIN)) {
                std::uint8_t buf[512];
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0) {
                    std::string out;
                    telnet::AppendData(out, buf, static_cast<std::size_t>(n));
                    peer_.send(out);
                }
            }
        }
    }

    std::string settingText() const {
        const char parity = parity_ == comport::kParityEven ? 'E' : parity_ == comport::kParityOdd ? 'O' : 'N';
        return std::to_string(baud_) + " " + std::to_string(dataBits_) + parity +
               (stopBits_ == comport::kStopTwo ? "2" : "1");
    }

    void data(const std::uint8_t* bytes, std::size_t count) override {
        std::string setting;
        {
            std::lock_guard g(m_);
            setting = settingText();
            heard_ += setting + ":";
            for (std::size_t i = 0; i < count; ++i) heard_ += " " + std::to_string(bytes[i]);
            heard_ += "\n";
        }
        if (setting == "19200 8E1") {
            pending_.insert(pending_.end(), bytes, bytes + count);
            forwardOwnRequests();
        } else if (setting.rfind("9600 ", 0) == 0) {
            peer_.sendCommand(comport::kNotifyLinestate + comport::kServerOffset, {comport::kLineFraming});
            const std::uint8_t broken[] = {0xE0};
            std::string out;
            telnet::AppendData(out, broken, sizeof broken);
            peer_.send(out);
        }
    }

    // libmodbus takes the bytes after a request for another station as that station's answer, so
    // where nobody answers (a sweep) it would swallow the next request: it is handed only what is
    // addressed to it, whole, as a device's own address filter would take it. A 43/14 request it
    // reads short (libmodbus 3.1 has no such function) and loses its place: it stays silent to it.
    void forwardOwnRequests() {
        while (pending_.size() >= 2) {
            const std::uint8_t f = pending_[1];
            const std::size_t length = f == 3 || f == 4 ? 8 : f == 17 ? 4 : f == 43 ? 7 : 0;
            if (length == 0) {
                pending_.clear();
                return;
            }
            if (pending_.size() < length) return;
            if (pending_[0] == kStation && f != 43) {
                [[maybe_unused]] const ssize_t n = ::write(fd_, pending_.data(), length);
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }

    void subnegotiation(std::uint8_t option, const std::uint8_t* payload, std::size_t count) override {
        if (option != telnet::kComPortOption || count < 2) return;
        std::lock_guard g(m_);
        switch (payload[0]) {
            case comport::kSetBaudrate:
                if (count == 5)
                    baud_ = (std::uint32_t{payload[1]} << 24) | (payload[2] << 16) | (payload[3] << 8) | payload[4];
                break;
            case comport::kSetDatasize: dataBits_ = payload[1]; break;
            case comport::kSetParity: parity_ = payload[1]; break;
            case comport::kSetStopsize: stopBits_ = payload[1]; break;
            default: break;
        }
    }

    Rfc2217Peer& peer_;
    int fd_ = -1;
    telnet::Parser parser_;
    std::vector<std::uint8_t> pending_;  // request bytes at the station's setting, not yet whole
    mutable std::mutex m_;
    std::string heard_;
    std::uint32_t baud_ = 0;
    int dataBits_ = 0;
    std::uint8_t parity_ = 0, stopBits_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

Outcome run(const Rfc2217Peer& peer, const QStringList& more) {
    QProcess p;
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    p.setArguments(QStringList{"--uart", "emulated", "--line", "rfc2217", "--line-address",
                               QString::fromStdString(peer.address()), "--no-window", "--scan"} +
                   more);
    p.start();
    EXPECT_TRUE(p.waitForStarted(5000));
    EXPECT_TRUE(p.waitForFinished(60000)) << "still running";
    Outcome r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

Outcome sweep(const Rfc2217Peer& peer, const QStringList& more) {
    // A latency far above what the peer's and the bridge's polls add, on a busy machine too.
    return run(peer, QStringList{"--scan-rates", "9600,19200", "--scan-formats", "8N1,8E1", "--scan-stations", "16-18",
                                 "--scan-latency", "400"} +
                         more);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        out.push_back(text.substr(from, end - from));
    return out;
}

TEST(ScanProgram, TheStationIsFoundAtItsOwnRateAndFormatAndTheLineGoesBack) {
    ModbusDevice device("/dev/ptmx", 19200, kStation);
    ASSERT_TRUE(device.ready());
    Rfc2217Peer peer;
    StationBehindPeer station(peer, device.devicePath());
    ASSERT_TRUE(station.open());
    const Outcome r = sweep(peer, {"--scan-order", "rates", "--scan-all-settings"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    std::vector<std::string> found, notes;
    for (const std::string& l : out) {
        if (l.rfind("found: ", 0) == 0) found.push_back(l);
        if (l.rfind("note: ", 0) == 0) notes.push_back(l);
    }
    ASSERT_EQ(found.size(), 1u) << r.out << station.heard();
    EXPECT_EQ(found[0].rfind("found: station 17 at 19200 8E1, answered read holding registers", 0), 0u) << found[0];
    EXPECT_NE(found[0].find("server id"), std::string::npos) << found[0];
    const std::vector<std::string> expectedNotes = {
        "note: at 9600 8N1 something talks here at another rate or format (framing errors, a bad crc; first heard "
        "asking station 16)",
        "note: at 9600 8E1 something talks here at another rate or format (framing errors, a bad crc; first heard "
        "asking station 16)",
    };
    EXPECT_EQ(notes, expectedNotes) << r.out;
    EXPECT_NE(r.out.find("summary: 1 station found, 12 probes at 4 settings"), std::string::npos) << r.out;
    EXPECT_EQ(out.back(), "the line is back at 9600 8N1, as the window had it");
    EXPECT_EQ(station.setting(), "9600 8N1") << "the port server was told the window's setting at the end";
    EXPECT_NE(r.err.find("tarvix: sweep of 2 rates x 2 formats x 3 stations (12 probes), about "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tarvix: sweep: 19200 8E1 (setting 4 of 4), station 16"), std::string::npos) << r.err;
}

TEST(ScanProgram, TheFirstFoundEndsTheSweepAtItsSettingInJsonLines) {
    ModbusDevice device("/dev/ptmx", 19200, kStation);
    ASSERT_TRUE(device.ready());
    Rfc2217Peer peer;
    StationBehindPeer station(peer, device.devicePath());
    ASSERT_TRUE(station.open());
    const Outcome r = sweep(peer, {"--scan-first", "--log-format", "jsonl"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<QJsonObject> found, summaries;
    for (const std::string& l : lines(r.out)) {
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(l), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << l;
        const QString type = o.value("type").toString();
        if (type == "found") found.push_back(o);
        if (type == "summary") summaries.push_back(o);
    }
    ASSERT_EQ(found.size(), 1u) << r.out << station.heard();
    EXPECT_EQ(found[0].value("station").toInt(), kStation);
    EXPECT_EQ(found[0].value("baud").toInt(), 19200);
    EXPECT_EQ(found[0].value("format").toString(), "8E1");
    EXPECT_EQ(found[0].value("answered").toString(), "read holding registers");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].value("line_left_at").toString(), "found");
    EXPECT_EQ(summaries[0].value("line").toString(), "19200 8E1");
    EXPECT_EQ(station.setting(), "19200 8E1") << "the line stays where the station was found";
    EXPECT_NE(r.err.find("the line stays at 19200 8E1, where station 17 was found"), std::string::npos) << r.err;
}

// With the defaults the likely order reaches station 17 at 19200 8E1 in its quick pass, after the
// 16 stations below it went round the four common settings.
TEST(ScanProgram, TheDefaultsFindACommonDeviceAfterAFewProbes) {
    ModbusDevice device("/dev/ptmx", 19200, kStation);
    ASSERT_TRUE(device.ready());
    Rfc2217Peer peer;
    StationBehindPeer station(peer, device.devicePath());
    ASSERT_TRUE(station.open());
    const Outcome r = run(peer, {"--scan-first"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("found: station 17 at 19200 8E1, answered read holding registers"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("summary: 1 station found, 65 probes at 4 settings in "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tarvix: sweep of 18 rates x 4 formats x 247 stations (35568 probes in 2 passes at 10 ms, "
                         "then 50 ms), about "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tarvix: sweep: 19200 8E1 (setting 1 of 72), station 1 (1 of 35568 probes, pass 1 of 2 at "
                         "10 ms)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(station.setting(), "19200 8E1");
}

TEST(ScanProgram, NoStationAnsweringEndsWithExitOne) {
    Rfc2217Peer peer;
    QProcess p;
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    p.setArguments({"--uart", "emulated", "--line", "rfc2217", "--line-address", QString::fromStdString(peer.address()),
                    "--no-window", "--scan", "--scan-rates", "115200", "--scan-formats", "8N1", "--scan-stations",
                    "1-3", "--scan-latency", "50"});
    p.start();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    const std::string out = p.readAllStandardOutput().toStdString();
    EXPECT_EQ(out.rfind("summary: no station answered, 3 probes at 1 setting in ", 0), 0u) << out;
}

// --format: each Set programs the shape after its 8N1, so a request reaches a station that takes
// only 19200 8E1; the log's header names the line as Set left it.
TEST(ScanProgram, TheFormatOptionAsksAStationAtItsOwnShape) {
    ModbusDevice device("/dev/ptmx", 19200, kStation);
    ASSERT_TRUE(device.ready());
    Rfc2217Peer peer;
    StationBehindPeer station(peer, device.devicePath());
    ASSERT_TRUE(station.open());
    QProcess p;
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    p.setArguments({"--uart", "emulated", "--line", "rfc2217", "--line-address", QString::fromStdString(peer.address()),
                    "--baud", "19200", "--format", "8e1", "--no-window", "--request", "read-holding 17 0 1"});
    p.start();
    ASSERT_TRUE(p.waitForFinished(30000));
    const std::string out = p.readAllStandardOutput().toStdString();
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitCode(), 0) << err << station.heard();
    EXPECT_EQ(station.setting(), "19200 8E1");
    EXPECT_NE(out.find(", 19200 8E1, started "), std::string::npos) << out;
    EXPECT_NE(out.find("< 11 03 02"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvix::testing
