// The headless exchange against a libmodbus station, run by hand: the real program asks a
// ten-register read N times with --interval 0 on the device line (the device side of a
// pseudo-terminal pair whose far end the station holds), per part and rate. From its exit code,
// its standard error and its JSON log: good answers judged bad, and the time per exchange over
// the line time. Beside it, libmodbus's own master on the same kind of line (a new pair, the
// same station): a modbus_read_registers loop, its time per exchange over the same line time.
//
//   exchange_bench [--count N] [--parts 16450,16550a,16750] [--bauds 9600,115200] [--load N]
//
// --load N: N busy threads in another process for the whole run.
// The line time of one exchange: the request's 8 and the answer's 25 characters at the rate, and
// the Modbus gap after the answer (3.5 characters, 1.75 ms above 19200).
#include "bench/support/background_load.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kRequestChars = 8;
constexpr int kAnswerChars = 25;  // station, function, byte count, 20 bytes, CRC
constexpr const char* kRequest = "01 03 00 00 00 0A";

struct Args {
    int count = 1000;
    std::vector<std::string> parts = {"16450", "16550a", "16750"};
    std::vector<int> bauds = {9600, 115200};
    int load = 0;
};

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(',', from)) != std::string::npos; from = at + 1)
        out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

Args parseArgs(int argc, char** argv) {
    Args a;
    bool bad = argc % 2 == 0;  // an option without its value
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--count") {
            a.count = std::max(2, std::atoi(value.c_str()));
        } else if (arg == "--parts") {
            a.parts = splitComma(value);
        } else if (arg == "--bauds") {
            a.bauds.clear();
            for (const auto& b : splitComma(value)) a.bauds.push_back(std::atoi(b.c_str()));
        } else if (arg == "--load") {
            a.load = std::atoi(value.c_str());
        } else {
            bad = true;
        }
    }
    if (bad) {
        std::fprintf(stderr,
                     "usage: exchange_bench [--count N] [--parts 16450,16550a,16750] [--bauds 9600,115200] "
                     "[--load N]\n");
        std::exit(2);
    }
    return a;
}

// As the part times a character (10 bits of 8N1 at divisor 115200 / baud, rounded up to the ns).
double characterMs(int baud) {
    const std::int64_t divisor = 115200 / baud;
    const std::int64_t ns = (10 * divisor * 1'000'000'000LL + 115199) / 115200;
    return ns / 1e6;
}

double gapMs(int baud) { return baud > 19200 ? 1.75 : 3.5 * characterMs(baud); }

double lineMs(int baud) { return (kRequestChars + kAnswerChars) * characterMs(baud) + gapMs(baud); }

// The libmodbus station on a new pseudo-terminal pair; it serves until its standard input closes.
class Station {
public:
    explicit Station(int baud) {
        peer_.setProgram(QString::fromLatin1(TARVIX_MODBUS_PEER));
        peer_.setArguments({"/dev/ptmx", QString::number(baud)});
        peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer_.start();
        if (!peer_.waitForStarted(5000)) return;
        const auto deadline = Steady::now() + std::chrono::seconds(5);
        while (!peer_.canReadLine() && Steady::now() < deadline) peer_.waitForReadyRead(50);
        const QString line = QString::fromLatin1(peer_.readLine()).trimmed();
        if (line.startsWith("ready /dev/")) path_ = line.mid(6).toStdString();
    }
    ~Station() {
        peer_.closeWriteChannel();
        if (!peer_.waitForFinished(3000)) {
            peer_.kill();
            peer_.waitForFinished(3000);
        }
    }
    const std::string& path() const { return path_; }

private:
    QProcess peer_;
    std::string path_;
};

struct Spread {
    double mean = 0, median = 0, p99 = 0, max = 0;
};

Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    double sum = 0;
    for (const double x : v) sum += x;
    std::sort(v.begin(), v.end());
    s.mean = sum / static_cast<double>(v.size());
    s.median = v[v.size() / 2];
    s.p99 = v[v.size() * 99 / 100];
    s.max = v.back();
    return s;
}

struct ProgramRun {
    int exitCode = -1;
    int exchanges = 0;                // requests in the log with the answer that closed them
    int answers = 0, answersBad = 0;  // answer frames in the log; of them cut or with a bad CRC
    int answersNotWhole = 0;          // answers the log did not read as whole (it reads by the request it saw)
    int requestsSplit = 0;            // requests the log saw in more than one frame
    int sendsWithGap = 0;             // sends with a gap over 1.5 characters inside (the turnaround)
    double sendGapMaxUs = 0;
    int sendFailures = 0;  // "tarvix: send N of M: ..." on standard error
    std::map<std::string, int> reasons, verdicts;
    Spread periodMs;          // one request's first start bit to the next's
    double meanPeriodMs = 0;  // the first request to the last, over the exchanges between
    Spread askMs;             // the request's first start bit to the answer's last stop bit
    Spread afterMs;           // the answer's last stop bit to the next request's first start bit
    double heldBackMaxUs = 0;
    int piecesMax = 0;
    Spread dtrDownUs;  // turnaround: the request's last stop bit to DTR down
    double wallS = 0;
    std::vector<std::string> otherErrors;
};

ProgramRun runProgram(const std::string& part, int baud, const std::string& device, int count) {
    ProgramRun r;
    QProcess p;
    p.setProgram(QString::fromLatin1(TARVIX_BINARY));
    p.setArguments({"--uart", "emulated", "--uart-model", QString::fromStdString(part), "--line", "device",
                    "--line-device", QString::fromStdString(device), "--baud", QString::number(baud), "--no-window",
                    "--send", kRequest, "--repeat", QString::number(count), "--interval", "0", "--log-format",
                    "jsonl"});
    const auto start = Steady::now();
    p.start();
    if (!p.waitForStarted(5000) || !p.waitForFinished(count * 2000 + 30000)) {
        p.kill();
        p.waitForFinished(3000);
        r.otherErrors.push_back("the program did not finish");
        return r;
    }
    r.wallS = std::chrono::duration<double>(Steady::now() - start).count();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;

    for (const QByteArray& line : p.readAllStandardError().split('\n')) {
        if (line.isEmpty()) continue;
        const std::string text = line.toStdString();
        const std::string sendTag = "tarvix: send ";
        if (text.rfind(sendTag, 0) == 0) {
            ++r.sendFailures;
            const auto colon = text.find(": ", sendTag.size());
            ++r.reasons[colon == std::string::npos ? text : text.substr(colon + 2)];
        } else if (text.find("cannot be switched") == std::string::npos &&
                   text.find("does not count line errors") == std::string::npos) {
            r.otherErrors.push_back(text);  // the two notes of a pty's missing modem lines are expected
        }
    }

    // An exchange runs from the first piece of its request to the answer that closes it; a request
    // the log cut in two (a gap inside it on the wire) still starts where its first piece did.
    const QString request = QStringLiteral("01 03 00 00 00 0A C5 CD");
    std::vector<double> startsUs, answerEndsUs, dtr;
    double pendingStart = -1;  // none
    bool pendingSplit = false;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (line.isEmpty()) continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString type = o.value("type").toString();
        if (type == "verdict") ++r.verdicts[o.value("verdict").toString().toStdString()];
        if (type == "turnaround") {
            dtr.push_back(o.value("stop_to_dtr_down_us").toDouble());
            const double gap = o.value("largest_gap_us").toDouble();
            r.sendGapMaxUs = std::max(r.sendGapMaxUs, gap);
            if (gap > 1500.0 * characterMs(baud)) ++r.sendsWithGap;
        }
        if (type != "frame") continue;
        if (o.value("dir").toString() == "out") {
            if (pendingStart < 0) pendingStart = o.value("time_us").toDouble();
            if (o.value("bytes").toString() != request) pendingSplit = true;
            continue;
        }
        ++r.answers;
        if (o.value("cut").toBool() || !o.value("crc_ok").toBool()) ++r.answersBad;
        if (!o.value("whole").toBool()) ++r.answersNotWhole;
        r.heldBackMaxUs = std::max(r.heldBackMaxUs, o.value("held_back_us").toDouble());
        r.piecesMax = std::max(r.piecesMax, o.value("pieces").toInt());
        if (pendingStart < 0) continue;
        startsUs.push_back(pendingStart);
        answerEndsUs.push_back(o.value("end_us").toDouble());
        if (pendingSplit) ++r.requestsSplit;
        pendingStart = -1;
        pendingSplit = false;
    }
    std::vector<double> periods, asks, afters;
    for (std::size_t i = 0; i < startsUs.size(); ++i) {
        asks.push_back((answerEndsUs[i] - startsUs[i]) / 1e3);
        if (i + 1 == startsUs.size()) break;
        periods.push_back((startsUs[i + 1] - startsUs[i]) / 1e3);
        afters.push_back((startsUs[i + 1] - answerEndsUs[i]) / 1e3);
    }
    r.periodMs = spreadOf(periods);
    if (startsUs.size() >= 2)
        r.meanPeriodMs = (startsUs.back() - startsUs.front()) / 1e3 / static_cast<double>(startsUs.size() - 1);
    r.askMs = spreadOf(asks);
    r.afterMs = spreadOf(afters);
    r.dtrDownUs = spreadOf(dtr);
    r.exchanges = static_cast<int>(startsUs.size());
    if (r.exchanges != count) r.otherErrors.push_back("exchanges in the log: " + std::to_string(r.exchanges));
    return r;
}

struct MasterRun {
    int ok = 0, failed = 0;
    double meanMs = 0;
    Spread ms;
    std::string firstError;
};

// libmodbus's master on the device side of the pair, as a script written with it would ask.
MasterRun runLibmodbus(int baud, const std::string& device, int count) {
    MasterRun r;
    modbus_t* ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        r.firstError = modbus_strerror(errno);
        if (ctx) modbus_free(ctx);
        return r;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    std::vector<double> each;
    std::uint16_t regs[10];
    const auto start = Steady::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = Steady::now();
        const int n = modbus_read_registers(ctx, 0, 10, regs);
        each.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        bool right = n == 10;
        for (int k = 0; right && k < 10; ++k) right = regs[k] == 0x1100 + k;
        if (right) {
            ++r.ok;
        } else {
            ++r.failed;
            if (r.firstError.empty()) r.firstError = n < 0 ? modbus_strerror(errno) : "wrong values";
        }
    }
    r.meanMs = std::chrono::duration<double, std::milli>(Steady::now() - start).count() / count;
    r.ms = spreadOf(each);
    modbus_close(ctx);
    modbus_free(ctx);
    return r;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    const tarvix::bench::BackgroundLoad load(args.load);
    QCoreApplication app(argc, argv);

    std::printf(
        "headless exchange of '%s', %d times with --interval 0, device line on a pty pair to a libmodbus "
        "station, --load %d\n",
        kRequest, args.count, args.load);
    std::printf("%-7s %6s | %8s %5s %4s | %9s %8s %8s %8s %6s | %8s %8s | %8s %6s %8s %6s\n", "part", "baud", "judged",
                "bad", "exit", "ms/exch", "median", "99th", "max", "ratio", "ask", "after", "held us", "pieces",
                "DTR us", "wall s");
    int rc = 0;
    for (const int baud : args.bauds) {
        const double line = lineMs(baud);
        std::printf("-- %d: line time %.3f ms (%d characters of %.4f ms, gap %.3f ms)\n", baud, line,
                    kRequestChars + kAnswerChars, characterMs(baud), gapMs(baud));
        for (const std::string& part : args.parts) {
            const Station station(baud);
            if (station.path().empty()) {
                std::fprintf(stderr, "exchange_bench: the station did not start\n");
                return 1;
            }
            const ProgramRun r = runProgram(part, baud, station.path(), args.count);
            std::printf(
                "%-7s %6d | %8d %5d %4d | %9.3f %8.3f %8.3f %8.3f %6.3f | %8.3f %8.3f | %8.0f %6d %8.0f %6.1f\n",
                part.c_str(), baud, r.sendFailures, r.answersBad, r.exitCode, r.meanPeriodMs, r.periodMs.median,
                r.periodMs.p99, r.periodMs.max, r.meanPeriodMs / line, r.askMs.mean, r.afterMs.mean, r.heldBackMaxUs,
                r.piecesMax, r.dtrDownUs.median, r.wallS);
            for (const auto& [reason, n] : r.reasons) std::printf("    %d x %s\n", n, reason.c_str());
            if (r.requestsSplit || r.sendsWithGap)
                std::printf(
                    "    requests cut in two on the wire: %d (sends with a gap over 1.5 characters: %d, largest "
                    "%.0f us)\n",
                    r.requestsSplit, r.sendsWithGap, r.sendGapMaxUs);
            if (r.answersNotWhole) std::printf("    answers the log did not read as whole: %d\n", r.answersNotWhole);
            for (const auto& [verdict, n] : r.verdicts) std::printf("    verdict %d x: %s\n", n, verdict.c_str());
            for (const auto& e : r.otherErrors) std::printf("    %s\n", e.c_str());
            if (r.exitCode != 0 || r.sendFailures || r.answersBad || r.exchanges != args.count) rc = 1;
        }
        const Station station(baud);
        const MasterRun m = runLibmodbus(baud, station.path(), args.count);
        std::printf(
            "%-7s %6d | %8d %5s %4s | %9.3f %8.3f %8.3f %8.3f %6.3f |  (libmodbus master, modbus_read_registers)\n",
            "libmodb", baud, m.failed, "", "", m.meanMs, m.ms.median, m.ms.p99, m.ms.max, m.meanMs / line);
        if (!m.firstError.empty()) std::printf("    first failure: %s\n", m.firstError.c_str());
    }
    std::printf(
        "columns: judged = sends said failed on standard error; bad = answers in the log cut or with a bad "
        "CRC; ms/exch = first request to last over the exchanges between; ratio = ms/exch over the line "
        "time; ask = request's first start bit to the answer's last stop bit (mean); after = that to the next "
        "request (mean); held = largest hold-back of an answer (log); pieces = most pieces of an answer; "
        "DTR = request's last stop bit to DTR down (median)\n");
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return rc;
}
