// The real window on the emulated UART under a continuous stream at 115200, run by hand:
// bytes lost, how far the peer was held back, the time from a byte's stop bit to its
// showing in the window, the user-interface thread's share of a core, how long a click
// waits, memory; then the reader's and the whole process's share of a core on an idle
// line, and 20 Sends of a 500-byte frame: the largest stop-to-start gap inside each and
// how soon DTR drops after the last stop bit.
//
//   window_load_bench [--seconds N] [--timer-in] [--uart-model 16450|16550a|16750] [--load N]
//                     [--line pty|device|flood] [--line-flow hold|none] [--trace-vcd FILE] [--log FILE]
//
// --load N: N busy threads in another process for the whole run.
// --log FILE: the line log on, as the program writes it; its writer's share of a core and its queue's losses.
// The peer is a thread that writes a counting stream (byte k is k mod 256) with blocking
// writes: into the pseudo-terminal (--line pty), or into the far end of a pseudo-terminal
// pair whose device side the device line opens (--line device). The emulator takes it at
// the line rate. --line flood has no peer: the flood line talks on its own, as a wire.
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

enum class Line { Pty, Device, Flood };

struct Args {
    int seconds = 60;
    bool timerIn = false;
    UartKind model = UartKind::U16550A;
    int load = 0;
    Line line = Line::Pty;
    LineFlow flow = LineFlow::Hold;
    std::string traceVcd;  // the line trace on, written here
    std::string log;       // the line log on, written here
};

const char* lineName(Line l) { return l == Line::Pty ? "pty" : l == Line::Device ? "device" : "flood"; }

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
        } else if (arg == "--log" && i + 1 < argc) {
            a.log = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: window_load_bench [--seconds N] [--timer-in] [--uart-model 16450|16550a|16750] "
                "[--load N] [--line pty|device|flood] [--line-flow hold|none] [--trace-vcd FILE | --log FILE]\n");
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

// When each received byte's stop bit ended, in the order the receiver took them.
class StopBits final : public TraceListener {
public:
    void traceEvent(const TraceEvent& e) override {
        if (e.kind != TraceEvent::Kind::ByteReceived) return;
        std::lock_guard g(m_);
        ends_.push_back(e.timeNs);
    }
    bool at(std::uint64_t k, std::int64_t& ns) const {
        std::lock_guard g(m_);
        if (k >= ends_.size()) return false;
        ns = ends_[k];
        return true;
    }

private:
    mutable std::mutex m_;
    std::vector<std::int64_t> ends_;
};

// Counts the queued calls the window gets (the hand-over's drains) and the paints of its hex
// line; at each paint, the bytes newly shown give their time from stop bit to the window.
class EventCounter final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MetaCall && watched == form) ++calls;
        if (event->type() == QEvent::Paint && watched == label) {
            ++paints;
            if (stopBits && display) {
                const std::int64_t now = SteadyClock::instance().nowNs();
                std::int64_t end = 0;
                for (; shownUpTo < display->TotalAppended && stopBits->at(shownUpTo, end); ++shownUpTo)
                    latenciesMs.push_back((now - end) / 1e6);
            }
        }
        return false;
    }
    QObject* form = nullptr;
    QObject* label = nullptr;
    const StopBits* stopBits = nullptr;
    const ReceiveDisplay* display = nullptr;
    std::uint64_t shownUpTo = 0;
    std::vector<double> latenciesMs;
    std::uint64_t calls = 0, paints = 0;
};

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
    EmulatedUart uart(clock, std::move(line), args.model, args.flow);
    StopBits stopBits;
    uart.trace().setListener(vcd ? static_cast<TraceListener*>(vcd.get()) : &stopBits);
    const UartBinding bound(&uart);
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
            uart.trace().setListener(log.get());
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
        if (!vcd) counter.stopBits = &stopBits;
        counter.display = &form.display();
        form.installEventFilter(&counter);
        form.LabelInHex->installEventFilter(&counter);

        const int fd = args.line == Line::Pty ? openPeer(path) : farEnd;
        std::atomic<bool> streaming{true};
        std::atomic<std::uint64_t> written{0};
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
            std::uint8_t block[256];
            std::uint64_t k = 0;
            while (Steady::now() < deadline) {
                for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(k + i);
                std::size_t off = 0;
                while (off < sizeof block) {
                    const ssize_t n = write(fd, block + off, sizeof block - off);
                    if (n <= 0) {
                        std::perror("peer write");
                        std::exit(1);
                    }
                    off += static_cast<std::size_t>(n);
                }
                k += sizeof block;
                written = k;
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
        const std::int64_t c = uart.characterTimeNs();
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
        const auto latencies = sorted(counter.latenciesMs);
        if (!latencies.empty() && st.overruns == 0)
            std::printf("  stop bit to the window: %zu bytes, median %.2f ms, 99th %.2f ms, max %.2f ms\n",
                        latencies.size(), latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
                        latencies.back());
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
