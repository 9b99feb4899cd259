// The real window on the emulated UART under a continuous stream at 115200, run by hand:
// bytes lost, how long the part held bytes back, the time from the peer's write of each byte
// to its showing in the window (and from its stop bit, the trace's RX), leg by leg, the
// user-interface thread's share of a core, how long a click waits, memory; then the reader's
// and the whole process's share of a core on an idle line, and 20 Sends of a 500-byte frame:
// the largest stop-to-start gap inside each and how soon DTR drops after the last stop bit.
//
//   window_load_bench [--seconds N] [--timer-in] [--uart-model 16450|16550a|16750] [--load N]
//                     [--line pty|device|flood] [--line-flow hold|none] [--peer line-rate|answers|blocking]
//                     [--peer-rate PCT] [--answer-every MS] [--trace-vcd FILE] [--log FILE]
//
// --load N: N busy threads in another process for the whole run.
// --log FILE: the line log on, as the program writes it; its writer's share of a core and its queue's losses.
// The peer is a thread that writes a counting stream (byte k is k mod 256) into the
// pseudo-terminal (--line pty), or into the far end of a pseudo-terminal pair whose device
// side the device line opens (--line device), noting the steady clock before each write:
//   line-rate (the default): what a device at 115200 has sent by now, every millisecond
//     (--peer-rate PCT: a device sending at that share of the line rate);
//   answers: 25 bytes in one write every --answer-every ms (20), as a station answers;
//   blocking: 256-byte blocking writes as fast as the kernel takes them, so it holds the
//     writer back by its buffer (about 21 kB) and the time from the write is that wait.
// --line flood has no peer: the flood line talks on its own, as a wire.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "bench/support/background_load.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "line/device_line.h"
#include "line/flood_line.h"
#include "line/pty_line.h"
#include "platform/clock.h"
#include "receive/display.h"
#include "receive/reader.h"
#include "tests/support/device_peer.h"
#include "trace/line_log.h"
#include "trace/vcd_writer.h"
#include "uart/uart.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarvix;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int k115200Index = 17;
constexpr auto kClickEvery = std::chrono::milliseconds(100);
constexpr auto kRssEvery = std::chrono::seconds(2);
constexpr std::size_t kAnswerBytes = 25;  // a ten-register read's answer

enum class Line { Pty, Device, Flood };
enum class Peer { LineRate, Answers, Blocking };

struct Args {
    int seconds = 60;
    bool timerIn = false;
    UartKind model = UartKind::U16550A;
    int load = 0;
    Line line = Line::Pty;
    LineFlow flow = LineFlow::Hold;
    Peer peer = Peer::LineRate;
    int answerEveryMs = 20;
    int peerRatePct = 100;  // line-rate: the share of the line rate it writes at
    std::string traceVcd;   // the line trace on, written here
    std::string log;        // the line log on, written here
};

const char* lineName(Line l) { return l == Line::Pty ? "pty" : l == Line::Device ? "device" : "flood"; }
const char* peerName(Peer p) { return p == Peer::LineRate ? "line-rate" : p == Peer::Answers ? "answers" : "blocking"; }

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            a.seconds = std::atoi(argv[++i]);
        } else if (arg == "--timer-in") {
            a.timerIn = true;
        } else if (arg == "--uart-model" && i + 1 < argc && UartKindFromName(argv[i + 1])) {
            a.model = *UartKindFromName(argv[++i]);
        } else if (arg == "--load" && i + 1 < argc) {
            a.load = std::atoi(argv[++i]);
        } else if (arg == "--trace-vcd" && i + 1 < argc) {
            a.traceVcd = argv[++i];
        } else if (arg == "--line" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "pty" || std::string(argv[i + 1]) == "device" ||
                    std::string(argv[i + 1]) == "flood")) {
            const std::string v = argv[++i];
            a.line = v == "pty" ? Line::Pty : v == "device" ? Line::Device : Line::Flood;
        } else if (arg == "--line-flow" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "hold" || std::string(argv[i + 1]) == "none")) {
            a.flow = std::string(argv[++i]) == "hold" ? LineFlow::Hold : LineFlow::None;
        } else if (arg == "--peer" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "line-rate" || std::string(argv[i + 1]) == "answers" ||
                    std::string(argv[i + 1]) == "blocking")) {
            const std::string v = argv[++i];
            a.peer = v == "line-rate" ? Peer::LineRate : v == "answers" ? Peer::Answers : Peer::Blocking;
        } else if (arg == "--answer-every" && i + 1 < argc) {
            a.answerEveryMs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--peer-rate" && i + 1 < argc) {
            a.peerRatePct = std::clamp(std::atoi(argv[++i]), 1, 100);
        } else if (arg == "--log" && i + 1 < argc) {
            a.log = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: window_load_bench [--seconds N] [--timer-in] [--uart-model 16450|16550a|16750] "
                "[--load N] [--line pty|device|flood] [--line-flow hold|none] [--peer line-rate|answers|blocking] "
                "[--peer-rate PCT] [--answer-every MS] [--trace-vcd FILE | --log FILE]\n");
            std::exit(2);
        }
    }
    if (a.seconds < 1) a.seconds = 1;
    if (!a.traceVcd.empty() && !a.log.empty()) {
        std::fprintf(stderr, "window_load_bench: one of --trace-vcd and --log at a time\n");
        std::exit(2);
    }
    return a;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long rssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Name and CPU seconds (user + system) of every thread of this process.
std::vector<std::pair<std::string, double>> threadTimes() {
    std::vector<std::pair<std::string, double>> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream sched(std::string("/proc/self/task/") + e->d_name + "/schedstat");
        double onCpuNs = -1;
        sched >> onCpuNs;  // nanoseconds on the processor: finer than the clock ticks of stat
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        // Fields after the name start at 3 (state); utime and stime are 14 and 15.
        for (int n = 3; n <= 15 && rest >> field; ++n) {
            if (n == 14) utime = std::stoul(field);
            if (n == 15) stime = std::stoul(field);
        }
        out.emplace_back(std::string(e->d_name) + " " + stat.substr(open + 1, close - open - 1),
                         onCpuNs >= 0 ? onCpuNs / 1e9 : (utime + stime) / tick);
    }
    closedir(dir);
    return out;
}

double cpuOf(const std::vector<std::pair<std::string, double>>& threads, const std::string& name) {
    for (const auto& [n, t] : threads)
        if (n.find(" " + name) != std::string::npos) return t;
    return 0;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

int openPeer(const std::string& path) {
    const int fd = tarvix::testing::OpenRawDevice(path);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return fd;
}

class PrintedReport final : public ErrorReport {
public:
    void show(const std::string& message) override {
        ++count;
        std::fprintf(stderr, "window report: %s\n", message.c_str());
    }
    int count = 0;
};

std::vector<unsigned> hexGroups(const ReceiveDisplay& d) {
    std::istringstream in(d.hexLine());
    std::vector<unsigned> groups;
    std::string g;
    while (in >> g) groups.push_back(static_cast<unsigned>(std::stoul(g, nullptr, 16)));
    return groups;
}

// The lines hold the last bytes taken; with none lost or repeated they count up by one.
bool linesConsecutive(const ReceiveDisplay& d) {
    const auto groups = hexGroups(d);
    for (std::size_t i = 1; i < groups.size(); ++i)
        if (groups[i] != ((groups[i - 1] + 1) & 0xFF)) return false;
    return true;
}

// Byte k of the stream is k mod 256, so with nothing lost the newest shown is the count so far, less one.
bool newestInStep(const ReceiveDisplay& d) {
    const auto groups = hexGroups(d);
    return groups.empty() || groups.back() == ((d.TotalAppended - 1) & 0xFF);
}

// Times noted by one thread while others may look: appended under a lock, copied out whole.
class Times {
public:
    void add(std::int64_t ns) {
        std::lock_guard g(m_);
        ns_.push_back(ns);
    }
    std::vector<std::int64_t> copy() const {
        std::lock_guard g(m_);
        return ns_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::int64_t> ns_;
};

// From the line trace: each received byte's stop bit (on the far wire where the far end waits,
// at the part on a wire), in the order the receiver took them, and the part's hold-backs. What
// else listens (the dump, the log) is told too.
class TraceTap final : public TraceListener {
public:
    explicit TraceTap(TraceListener* next = nullptr) : next_(next) {}
    void setNext(TraceListener* next) { next_ = next; }
    void traceEvent(const TraceEvent& e) override {
        if (e.kind == TraceEvent::Kind::ByteReceived) {
            stopBits.add(e.timeNs);
            told.add(SteadyClock::instance().nowNs());
        }
        if (e.kind == TraceEvent::Kind::ReceiveResumed) {
            std::lock_guard g(m_);
            longestHoldNs_ = std::max(longestHoldNs_, e.spanNs);
            holdSpansNs_.push_back(e.spanNs);
        }
        if (TraceListener* next = next_.load()) next->traceEvent(e);
    }
    std::int64_t longestHoldNs() const {
        std::lock_guard g(m_);
        return longestHoldNs_;
    }
    std::vector<std::int64_t> holdSpans() const {
        std::lock_guard g(m_);
        return holdSpansNs_;
    }

    Times stopBits;
    Times told;  // when the trace told each of them: what a listener such as the exchange engine waits on

private:
    std::atomic<TraceListener*> next_;
    mutable std::mutex m_;
    std::int64_t longestHoldNs_ = 0;
    std::vector<std::int64_t> holdSpansNs_;
};

// When the reader (or TimerIn) read each byte from the part, in the order read.
class ReaderTimes final : public LineObserver {
public:
    void byteRead(std::uint8_t, std::uint8_t, std::int64_t atNs) override { reads.add(atNs); }
    void blockSent(const SentBlock&) override {}
    Times reads;
};

// Between the line end and the part: when the line end read each batch from the kernel, and how
// many bytes it held; everything else passes straight through.
class LineEndTap final : public LineEnd, private LineReceiver {
public:
    explicit LineEndTap(std::unique_ptr<LineEnd> inner) : inner_(std::move(inner)) {}
    LineEnd& inner() { return *inner_; }
    struct Read {
        std::int64_t atNs;
        std::size_t count;
    };
    std::vector<Read> reads() const {
        std::lock_guard g(m_);
        return reads_;
    }

    void connect(LineReceiver* receiver) override {
        receiver_ = receiver;
        inner_->connect(this);
    }
    bool farEndCanWait() const override { return inner_->farEndCanWait(); }
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) override {
        inner_->transmit(byte, startNs, endNs);
    }
    void lineSettings(const LineFormat& format) override { inner_->lineSettings(format); }
    void modemControl(bool dtr, bool rts) override { inner_->modemControl(dtr, rts); }
    void fifoCleared(bool receive, bool transmit) override { inner_->fifoCleared(receive, transmit); }
    bool transmitterBusy() override { return inner_->transmitterBusy(); }
    void roomFreed() override { inner_->roomFreed(); }

private:
    void receive(const LineInput& input) override {
        if (input.timing == LineInput::Timing::Read) {
            std::lock_guard g(m_);
            reads_.push_back({input.atNs, input.bytes.size()});
        }
        receiver_->receive(input);
    }
    std::size_t inputRoom() const override { return receiver_->inputRoom(); }
    void lineError(std::uint8_t lsrBits) override { receiver_->lineError(lsrBits); }

    std::unique_ptr<LineEnd> inner_;
    LineReceiver* receiver_ = nullptr;
    mutable std::mutex m_;
    std::vector<Read> reads_;
};

// Counts the queued calls the window gets (the hand-over's drains) and the paints of its hex
// line; at each paint, how many bytes the window had shown by then.
class EventCounter final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MetaCall && watched == form) ++calls;
        if (event->type() == QEvent::Paint && watched == label) {
            ++paints;
            if (display && display->TotalAppended > shownUpTo) {
                shownUpTo = display->TotalAppended;
                shown.push_back({SteadyClock::instance().nowNs(), shownUpTo});
            }
        }
        return false;
    }
    struct Shown {
        std::int64_t atNs;
        std::uint64_t total;  // bytes shown so far
    };
    QObject* form = nullptr;
    QObject* label = nullptr;
    const ReceiveDisplay* display = nullptr;
    std::uint64_t shownUpTo = 0;
    std::vector<Shown> shown;
    std::uint64_t calls = 0, paints = 0;
};

// What the peer wrote: bytes up to `end` (exclusive) went in a write called at atNs.
struct Written {
    std::uint64_t end;
    std::int64_t atNs;
};

// Stretches of the stream, counted from 0, to times: the k-th byte takes the time of the
// stretch it falls in.
template <typename Stretch, typename EndOf, typename TimeOf>
std::vector<std::int64_t> perByte(const std::vector<Stretch>& stretches, std::uint64_t bytes, EndOf endOf,
                                  TimeOf timeOf) {
    std::vector<std::int64_t> out;
    out.reserve(bytes);
    for (const Stretch& s : stretches)
        while (out.size() < bytes && out.size() < endOf(s)) out.push_back(timeOf(s));
    return out;
}

struct Spread {
    std::size_t n = 0;
    double medianMs = 0, p99Ms = 0, maxMs = 0;
};

Spread spreadOf(std::vector<double> ms) {
    Spread s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.n = ms.size();
    s.medianMs = ms[ms.size() / 2];
    s.p99Ms = ms[ms.size() * 99 / 100];
    s.maxMs = ms.back();
    return s;
}

void printSpread(const char* what, const Spread& s) {
    if (s.n == 0) return;
    std::printf("    %-46s median %7.2f ms, 99th %7.2f ms, max %8.2f ms\n", what, s.medianMs, s.p99Ms, s.maxMs);
}

std::vector<double> sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    const tarvix::bench::BackgroundLoad load(args.load);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    Clock& clock = SteadyClock::instance();
    std::unique_ptr<LineEnd> line;
    std::string path;  // what the peer opens (pty)
    int farEnd = -1;   // the far end of the device's pty pair (device)
    FloodLine* flood = nullptr;
    if (args.line == Line::Pty) {
        auto pty = std::make_unique<PtyLine>(clock);
        path = pty->path();
        line = std::move(pty);
    } else if (args.line == Line::Device) {
        farEnd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (farEnd < 0 || grantpt(farEnd) != 0 || unlockpt(farEnd) != 0 || ptsname_r(farEnd, name, sizeof name) != 0) {
            std::perror("pseudo-terminal pair");
            return 1;
        }
        termios raw{};
        tcgetattr(farEnd, &raw);
        cfmakeraw(&raw);
        tcsetattr(farEnd, TCSANOW, &raw);
        line = std::make_unique<DeviceLine>(clock, name);
    } else {
        auto f = std::make_unique<FloodLine>(clock);
        flood = f.get();
        line = std::move(f);
    }
    // Unlimited here, so the whole stream's cost is measured.
    std::unique_ptr<VcdWriter> vcd;
    if (!args.traceVcd.empty()) {
        VcdWriter::Settings trace;
        trace.limitBytes = std::uint64_t{1} << 40;
        vcd = std::make_unique<VcdWriter>(args.traceVcd, clock, trace);
    }
    auto tapped = std::make_unique<LineEndTap>(std::move(line));
    LineEndTap& lineTap = *tapped;
    EmulatedUart uart(clock, std::move(tapped), args.model, args.flow);
    TraceTap traceTap(vcd.get());
    uart.trace().setListener(&traceTap);
    ReaderTimes readerTimes;
    const UartBinding bound(&uart);
    SetLineObserver(&readerTimes);
    TheUart().farEndWaits = uart.farEndWaits();
    PrintedReport report;
    const long rssBeforeWindow = rssKb();

    int rc = 0;
    {
        TFormTarvix form(MakeEmulatedComm(uart), &report);
        form.FormCreate(std::nullopt);
        form.CheckBoxTimerIn->setChecked(args.timerIn);
        form.ComboBoxBaud->setCurrentIndex(k115200Index);
        form.ButtonSet->click();
        std::unique_ptr<LineLog> log;
        if (!args.log.empty()) {
            LineLog::Settings l;
            l.header = {"bench", UartKindName(args.model), "pty " + path, "", CurrentUtcIso8601(), true};
            l.divisor = ProgrammedDivisor();
            log = std::make_unique<LineLog>(LineLog::OpenLogFile(args.log), clock, l);
            traceTap.setNext(log.get());
        }
        form.show();
        QApplication::processEvents();
        if (report.count) {
            std::fprintf(stderr, "the window did not come up cleanly\n");
            return 1;
        }

        // Clicks posted by the monitor thread, handled in order on this thread.
        std::mutex clickLock;
        std::deque<Steady::time_point> clicksPosted;
        std::vector<double> clickWaitsMs;
        int stepChecks = 0, gapsInLines = 0, outOfStep = 0;
        QObject::connect(form.ButtonClear, &QPushButton::clicked, [&] {
            const auto now = Steady::now();
            std::lock_guard lock(clickLock);
            if (clicksPosted.empty()) return;
            clickWaitsMs.push_back(ms(now - clicksPosted.front()));
            clicksPosted.pop_front();
        });
        // Checked as each click reaches the button, before Clear empties the lines.
        QObject::connect(form.ButtonClear, &QPushButton::pressed, [&] {
            ++stepChecks;
            if (!linesConsecutive(form.display())) ++gapsInLines;
            if (!newestInStep(form.display())) ++outOfStep;
        });

        EventCounter counter;
        counter.form = &form;
        counter.label = form.LabelInHex;
        counter.display = &form.display();
        form.installEventFilter(&counter);
        form.LabelInHex->installEventFilter(&counter);

        const int fd = args.line == Line::Pty ? openPeer(path) : farEnd;
        std::atomic<bool> streaming{true};
        std::atomic<std::uint64_t> written{0};
        std::vector<Written> writes;       // the peer's own until it is joined
        std::vector<double> writeCallsMs;  // each write from its noted time to its return: the peer's own stalls
        writes.reserve(static_cast<std::size_t>(args.seconds) * 1100);
        writeCallsMs.reserve(writes.capacity());
        const auto start = Steady::now();
        const auto deadline = start + std::chrono::seconds(args.seconds);
        std::thread peer([&] {
            if (flood) {
                // The flood line talks on its own; the stream is what it sent until the deadline.
                while (Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                written = flood->sentCount();
                streaming = false;
                return;
            }
            // Bytes from k on, in writes as the kernel takes them, each noted with the time it was called.
            std::uint8_t block[256];
            std::uint64_t k = 0;
            const auto writeOut = [&](std::size_t count) {
                for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<std::uint8_t>(k + i);
                std::size_t off = 0;
                while (off < count) {
                    const std::int64_t at = clock.nowNs();
                    const ssize_t n = write(fd, block + off, count - off);
                    if (n <= 0) {
                        std::perror("peer write");
                        std::exit(1);
                    }
                    off += static_cast<std::size_t>(n);
                    writes.push_back({k + off, at});
                    writeCallsMs.push_back(static_cast<double>(clock.nowNs() - at) / 1e6);
                }
                k += count;
                written = k;
            };
            const std::int64_t c = uart.characterTimeNs();
            const std::int64_t t0 = clock.nowNs();
            auto tick = Steady::now();
            while (Steady::now() < deadline) {
                if (args.peer == Peer::Blocking) {
                    writeOut(sizeof block);
                    continue;
                }
                tick += args.peer == Peer::Answers ? std::chrono::milliseconds(args.answerEveryMs)
                                                   : std::chrono::milliseconds(1);
                std::this_thread::sleep_until(tick);
                if (args.peer == Peer::Answers) {
                    writeOut(kAnswerBytes);
                    continue;
                }
                // What a device at the line rate has sent by now, late ticks making larger writes.
                const auto due = static_cast<std::uint64_t>((clock.nowNs() - t0) * args.peerRatePct / (100 * c));
                while (k < due) writeOut(static_cast<std::size_t>(std::min<std::uint64_t>(due - k, sizeof block)));
            }
            streaming = false;
        });

        std::mutex rssLock;
        std::vector<long> rss{rssKb()};
        // Made here: the first call creates the device, a child of the application.
        const QPointingDevice* mouse = QPointingDevice::primaryPointingDevice();
        const QPoint centre = form.ButtonClear->rect().center();
        const QPoint globalCentre = form.ButtonClear->mapToGlobal(centre);
        // How far the peer ran ahead of the line: written, not yet in the receiver (the
        // kernel's buffer and the line end's queue).
        std::atomic<std::uint64_t> largestHoldBack{0};
        std::thread monitor([&] {
            auto nextRss = Steady::now() + kRssEvery;
            while (streaming) {
                std::this_thread::sleep_for(kClickEvery);
                if (!flood) {
                    const auto st = uart.stats();
                    const std::uint64_t in = st.received + st.overruns, wr = written.load();
                    if (wr > in && wr - in > largestHoldBack) largestHoldBack = wr - in;
                }
                {
                    std::lock_guard lock(clickLock);
                    clicksPosted.push_back(Steady::now());
                }
                QCoreApplication::postEvent(
                    form.ButtonClear, new QMouseEvent(QEvent::MouseButtonPress, centre, globalCentre, Qt::LeftButton,
                                                      Qt::LeftButton, Qt::NoModifier, mouse));
                QCoreApplication::postEvent(
                    form.ButtonClear, new QMouseEvent(QEvent::MouseButtonRelease, centre, globalCentre, Qt::LeftButton,
                                                      Qt::NoButton, Qt::NoModifier, mouse));
                if (Steady::now() >= nextRss) {
                    std::lock_guard lock(rssLock);
                    rss.push_back(rssKb());
                    nextRss += kRssEvery;
                }
            }
        });

        const double cpu0 = threadCpuSeconds();
        const auto threads0 = threadTimes();
        double streamWallS = 0, streamCpuS = 0;
        std::vector<std::pair<std::string, double>> threads1;
        auto streamEnd = start;
        // The end: the peer has stopped and every byte it wrote has reached the UART and then
        // the display (or been counted lost); a stream that stops moving ends it too.
        std::uint64_t lastSeen = 0;
        auto lastMove = Steady::now();
        QTimer finish;
        QObject::connect(&finish, &QTimer::timeout, [&] {
            const auto now = Steady::now();
            const auto st = uart.stats();
            const std::uint64_t shown = form.display().TotalAppended;
            if (shown != lastSeen) {
                lastSeen = shown;
                lastMove = now;
            }
            if (streaming) return;
            if (streamEnd == start) streamEnd = now;
            const bool allIn = st.received + st.overruns >= written && shown >= st.received && form.handOver().empty();
            if (flood || allIn || now - lastMove > std::chrono::seconds(5)) {
                streamWallS = std::chrono::duration<double>(now - start).count();
                streamCpuS = threadCpuSeconds() - cpu0;
                threads1 = threadTimes();
                QApplication::quit();
            }
        });
        finish.start(100);
        QApplication::exec();
        monitor.join();
        peer.join();

        // Clicks still queued when the stream ended are handled by now or never will be.
        QApplication::processEvents();

        // Each byte of the stream along its way: the peer's write, the line end's read, its stop bit
        // (the trace's RX), the reader's read, the window's paint.
        const std::int64_t charNs = uart.characterTimeNs();
        const std::uint64_t streamShown = form.display().TotalAppended;
        std::vector<LineEndTap::Read> lineReads = lineTap.reads();
        std::vector<Written> readEnds;
        for (std::uint64_t end = 0; const auto& r : lineReads) readEnds.push_back({end += r.count, r.atNs});
        const auto endOf = [](const auto& w) { return static_cast<std::size_t>(w.end); };
        const auto atOf = [](const auto& w) { return w.atNs; };
        const auto writeAt = perByte(writes, streamShown, endOf, atOf);
        const auto lineReadAt = perByte(readEnds, streamShown, endOf, atOf);
        const auto shownAt = perByte(
            counter.shown, streamShown, [](const EventCounter::Shown& p) { return static_cast<std::size_t>(p.total); },
            atOf);
        const auto wireAt = traceTap.stopBits.copy();
        const auto toldAt = traceTap.told.copy();
        const auto readerAt = readerTimes.reads.copy();
        // later - earlier, byte by byte, over the bytes both know.
        const auto leg = [](const std::vector<std::int64_t>& earlier, const std::vector<std::int64_t>& later) {
            std::vector<double> ms;
            for (std::size_t k = 0; k < std::min(earlier.size(), later.size()); ++k)
                ms.push_back((later[k] - earlier[k]) / 1e6);
            return spreadOf(ms);
        };
        // In the part from when it was there (on the far wire and read by the line end) to the reader's read.
        std::vector<double> inPartMs;
        std::uint64_t pastSlack = 0;
        const std::int64_t slackNs = static_cast<std::int64_t>(FifoDepth()) * charNs;
        for (std::size_t k = 0; k < std::min({wireAt.size(), lineReadAt.size(), readerAt.size()}); ++k) {
            const std::int64_t waited = readerAt[k] - std::max(wireAt[k], lineReadAt[k]);
            inPartMs.push_back(waited / 1e6);
            if (waited > slackNs) ++pastSlack;
        }
        // The reader's wake-up: from each read of the line end to the reader's read of its first byte.
        std::vector<double> wakeMs;
        for (std::size_t k = 0; const auto& r : lineReads) {
            if (k < wireAt.size() && k < readerAt.size())
                wakeMs.push_back((readerAt[k] - std::max(wireAt[k], r.atNs)) / 1e6);
            k += r.count;
        }
        std::vector<std::size_t> readSizes;
        for (const auto& r : lineReads) readSizes.push_back(r.count);
        std::sort(readSizes.begin(), readSizes.end());
        const auto holdSpans = traceTap.holdSpans();
        const auto st = uart.stats();
        const std::uint64_t shown = form.display().TotalAppended;
        const std::uint64_t w = written;
        const auto waits = sorted(clickWaitsMs);
        std::vector<long> samples;
        {
            std::lock_guard lock(rssLock);
            samples = rss;
        }
        samples.push_back(rssKb());

        // The line idle: what the reader costs while nothing comes.
        constexpr int kIdleSeconds = 5;
        finish.stop();
        const double readerBefore = cpuOf(threadTimes(), "tarvix-reader");
        const double processBefore = processCpuSeconds();
        const auto idleFrom = Steady::now();
        QTimer::singleShot(kIdleSeconds * 1000, [] { QApplication::quit(); });
        QApplication::exec();
        const double idleWall = std::chrono::duration<double>(Steady::now() - idleFrom).count();
        const double readerIdle = (cpuOf(threadTimes(), "tarvix-reader") - readerBefore) / idleWall;
        const double processIdle = (processCpuSeconds() - processBefore) / idleWall;

        // 20 Sends of a whole 500-byte frame (498 bytes and the CRC), the window live.
        std::string entry;
        for (int i = 0; i < 498; ++i) entry += "0123456789ABCDEF"[i % 16], entry += "0123456789ABCDEF"[(i * 7) % 16];
        form.EditHex->setText(QString::fromLatin1(entry.c_str()));
        form.ButtonHex->click();
        const std::int64_t c = charNs;
        std::vector<double> gapsUs, dtrLagsUs, wallsPct;
        int framesSplit = 0;  // a gap over 1.5 characters: a Modbus device would end the frame there
        for (int run = 0; run < 20; ++run) {
            uart.trace().enable(true);
            const std::int64_t t0 = clock.nowNs();
            form.ButtonSend->click();
            wallsPct.push_back(100.0 * static_cast<double>(clock.nowNs() - t0 - 500 * c) / (500.0 * c));
            std::int64_t lastEnd = -1, maxGap = 0, dtrDrop = 0;
            for (const auto& e : uart.trace().events()) {
                if (e.kind == TraceEvent::Kind::ByteStart && lastEnd >= 0)
                    maxGap = std::max(maxGap, e.timeNs - lastEnd);
                if (e.kind == TraceEvent::Kind::ByteEnd) lastEnd = e.timeNs;
                if (e.kind == TraceEvent::Kind::DtrDropped) dtrDrop = e.timeNs;
            }
            uart.trace().enable(false);
            gapsUs.push_back(maxGap / 1e3);
            dtrLagsUs.push_back((dtrDrop - lastEnd) / 1e3);
            if (maxGap * 2 > 3 * c) ++framesSplit;
            QApplication::processEvents();
        }
        const auto gaps = sorted(gapsUs), lags = sorted(dtrLagsUs), walls = sorted(wallsPct);
        const bool reader_rt = form.Reader && form.Reader->realTime();
        std::printf("window under load: %s at 115200 8N1, --line %s (%s), --load %d, %d s stream, %s\n",
                    UartKindName(args.model), lineName(args.line), uart.farEndWaits() ? "the far end waits" : "a wire",
                    args.load, args.seconds,
                    args.timerIn ? "reader thread and TimerIn both polling" : "reader thread polling");
        std::printf("  peer wrote %llu bytes (%.0f bytes/s; line 11520), drained after %.1f s\n",
                    static_cast<unsigned long long>(w), w / std::chrono::duration<double>(streamEnd - start).count(),
                    streamWallS);
        if (flood)
            std::printf("  flood line sent %llu bytes in the stream's time; UART received %llu, overruns %llu (lost)\n",
                        static_cast<unsigned long long>(w), static_cast<unsigned long long>(st.received),
                        static_cast<unsigned long long>(st.overruns));
        else
            std::printf("  UART received %llu, overruns %llu; display took %llu; lost %lld (%s)\n",
                        static_cast<unsigned long long>(st.received), static_cast<unsigned long long>(st.overruns),
                        static_cast<unsigned long long>(shown),
                        static_cast<long long>(w) - static_cast<long long>(shown),
                        w == shown ? "none" : "see overruns");
        if (!flood)
            std::printf("  largest hold-back of the peer: %llu bytes written and not yet in the receiver\n",
                        static_cast<unsigned long long>(largestHoldBack.load()));
        if (!flood) {
            std::printf("  peer: %s", peerName(args.peer));
            if (args.peer == Peer::Answers) std::printf(", %zu bytes every %d ms", kAnswerBytes, args.answerEveryMs);
            if (args.peer == Peer::LineRate && args.peerRatePct != 100)
                std::printf(" at %d %% of the line rate", args.peerRatePct);
            std::printf("; line end's reads %zu, bytes per read median %zu, largest %zu\n", readSizes.size(),
                        readSizes.empty() ? 0 : readSizes[readSizes.size() / 2],
                        readSizes.empty() ? 0 : readSizes.back());
            const std::size_t largestRead = readSizes.empty() ? 0 : readSizes.back();
            std::printf(
                "  part's hold-back (bytes due on the far wire waiting for room): %zu stretches, longest %.3f ms "
                "(%.1f characters; one FIFO plus the largest read: %zu + %zu characters, %.3f ms)\n",
                holdSpans.size(), traceTap.longestHoldNs() / 1e6,
                static_cast<double>(traceTap.longestHoldNs()) / static_cast<double>(charNs), FifoDepth(), largestRead,
                static_cast<double>((FifoDepth() + largestRead) * charNs) / 1e6);
            std::vector<double> spansMs;
            for (const std::int64_t ns : holdSpans) spansMs.push_back(ns / 1e6);
            printSpread("the part's hold-back, stretch by stretch", spreadOf(spansMs));
        }
        if (st.overruns == 0) {
            std::printf("  each byte's way (%llu bytes shown while streaming):\n",
                        static_cast<unsigned long long>(streamShown));
            printSpread("peer's write to the window", leg(writeAt, shownAt));
            printSpread("stop bit (the trace's RX) to the window", leg(wireAt, shownAt));
            printSpread("peer's write to the line end's read", leg(writeAt, lineReadAt));
            printSpread("peer's write to its stop bit (the trace's RX)", leg(writeAt, wireAt));
            printSpread("peer's write to the trace telling it", leg(writeAt, toldAt));
            // What a listener that waits for an answer's first byte (the exchange engine) must allow.
            std::vector<double> firstToldMs;
            for (std::uint64_t from = 0; const Written& wr : writes) {
                if (from < toldAt.size() && from < streamShown) firstToldMs.push_back((toldAt[from] - wr.atNs) / 1e6);
                from = wr.end;
            }
            printSpread("first byte of a write, to the trace telling it", spreadOf(firstToldMs));
            printSpread("the peer's write call, noted time to return", spreadOf(writeCallsMs));
            printSpread("in the part until the reader read it", spreadOf(inPartMs));
            printSpread("reader's read to the window", leg(readerAt, shownAt));
            printSpread("a read's first byte, in the part to the reader", spreadOf(wakeMs));
            // Whether the far wire keeps up with the peer or falls behind it for good: the largest lag
            // of a byte's stop bit behind its write, in each tenth of the stream by the time written.
            if (!writeAt.empty() && !wireAt.empty()) {
                constexpr int kTenths = 10;
                std::vector<double> worst(kTenths, 0);
                const std::int64_t from = writeAt.front(), span = std::max<std::int64_t>(1, writeAt.back() - from);
                for (std::size_t k = 0; k < std::min(writeAt.size(), wireAt.size()); ++k) {
                    const auto tenth = std::min<std::int64_t>(kTenths - 1, (writeAt[k] - from) * kTenths / span);
                    worst[tenth] = std::max(worst[tenth], (wireAt[k] - writeAt[k]) / 1e6);
                }
                std::printf("    peer's write to its stop bit, largest in each tenth of the stream:");
                for (const double ms : worst) std::printf(" %.1f", ms);
                std::printf(" ms\n");
            }
            if (!inPartMs.empty())
                std::printf(
                    "    read later than the FIFO's slack (%zu characters, %.2f ms) after it was there: %llu of %zu "
                    "(%.3f %%)\n",
                    FifoDepth(), slackNs / 1e6, static_cast<unsigned long long>(pastSlack), inPartMs.size(),
                    100.0 * static_cast<double>(pastSlack) / static_cast<double>(inPartMs.size()));
        }
        std::printf(
            "  at %d checks: lines with a gap %d, newest byte not the count so far %d (exact only with no loss)\n",
            stepChecks, gapsInLines, outOfStep);
        std::printf("  user-interface thread: %.2f s CPU over %.2f s wall = %.1f %% of a core\n", streamCpuS,
                    streamWallS, 100.0 * streamCpuS / streamWallS);
        std::printf("  queued calls to the window %.0f/s, paints of the hex line %.0f/s\n", counter.calls / streamWallS,
                    counter.paints / streamWallS);
        std::printf("  threads (CPU s during the run):");
        for (const auto& [name, t1] : threads1) {
            double t0 = 0;
            for (const auto& [n0, v0] : threads0)
                if (n0 == name) t0 = v0;
            if (t1 - t0 >= 0.05) std::printf(" [%s] %.1f", name.c_str(), t1 - t0);
        }
        std::printf("\n");
        if (!waits.empty())
            std::printf("  click wait: %zu clicks, median %.2f ms, 99th %.2f ms, max %.2f ms\n", waits.size(),
                        waits[waits.size() / 2], waits[waits.size() * 99 / 100], waits.back());
        std::printf("  RSS: before the window %ld kB, at stream start %ld kB, end %ld kB, max %ld kB (%zu samples)\n",
                    rssBeforeWindow, samples.front(), samples.back(), *std::max_element(samples.begin(), samples.end()),
                    samples.size());
        std::printf("  reader on the idle line: %.2f %% of a core over %d s (%s); whole process %.2f %%%s\n",
                    100.0 * readerIdle, kIdleSeconds,
                    reader_rt ? "paced, real-time priority" : (FifoDepth() > 1 ? "paced" : "spinning"),
                    100.0 * processIdle, flood ? " (the flood line never idles)" : "");
        if (form.Reader) {
            const auto t = form.Reader->timings();
            std::printf(
                "  reader's longest: gap between polls %.3f ms (the FIFO fills in %.3f ms), ReadByte %.3f ms, "
                "hand-over %.3f ms, pause overrun %.3f ms\n",
                t.pollGapNs / 1e6, FifoDepth() * c / 1e6, t.readNs / 1e6, t.pushNs / 1e6, t.pauseOverNs / 1e6);
        }
        std::printf(
            "  Send of 500 bytes, 20 times: largest stop-to-start gap median %.1f us, max %.1f us "
            "(half a character %.1f us, 1.5 characters %.1f us); frames with a gap over 1.5 characters %d\n",
            gaps[gaps.size() / 2], gaps.back(), c / 2e3, 1.5 * c / 1e3, framesSplit);
        std::printf(
            "  last stop bit to DTR low: median %.2f us, max %.2f us (one bit %.2f us); "
            "wall time over line time median %+.2f %%, max %+.2f %%\n",
            lags[lags.size() / 2], lags.back(), c / 10e3, walls[walls.size() / 2], walls.back());
        std::printf("  reports shown by the window: %d; load average at the end: %s\n", report.count,
                    loadAverage().c_str());
        if (vcd) {
            uart.trace().setListener(nullptr);
            vcd->close();
            std::printf("  line trace: %.1f MB in %.2f s = %.0f kB/s of dump\n", vcd->bytesWritten() / 1e6, streamWallS,
                        vcd->bytesWritten() / 1e3 / streamWallS);
        }
        if (log) {
            uart.trace().setListener(nullptr);
            log->close();
            double w0 = 0;
            for (const auto& [n0, v0] : threads0)
                if (n0 == "tarvix-log") w0 = v0;
            const double writer = cpuOf(threads1, "tarvix-log") - w0;
            std::printf(
                "  line log: writer %.3f s CPU over the %.2f s stream = %.2f %% of a core; %llu frames written "
                "(stream and sends), %llu events dropped from its queue\n",
                writer, streamWallS, 100.0 * writer / streamWallS,
                static_cast<unsigned long long>(log->framesWritten()),
                static_cast<unsigned long long>(log->droppedEvents()));
        }
        rc = ((flood || w == shown) && report.count == 0) ? 0 : 1;
        if (fd >= 0) close(fd);
        form.shutdown();
    }
    return rc;
}
