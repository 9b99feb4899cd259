// The frame view open on the flood line at 115200, run by hand: how long a click on the form
// waits, the window thread's and the log writer's share of a core, and the bytes the reader
// lost, first with the form alone and then with the line log feeding the view; memory while
// the view sits at its row limit (filled before the second stream, so every new row pushes
// out an old one).
//
//   frame_view_bench [--seconds N] [--rows N] [--load N]
//
// --seconds: each stream's length (default 60); --rows: the view's row limit (default 100000);
// --load N: N busy threads in another process for the whole run.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "bench/support/background_load.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "line/flood_line.h"
#include "platform/clock.h"
#include "trace/line_log.h"
#include "uart/uart.h"
#include "view/frame_feed.h"
#include "view/frame_view.h"

#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QTimer>

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// The clicker thread posts one press and release pair per interval, and samples memory on the same
// thread on the coarser kRssEvery grid.
constexpr auto kClickEvery = std::chrono::milliseconds(100);
constexpr auto kRssEvery = std::chrono::seconds(2);

// Defaults give 60-second streams and the row model's own limit; load is the count of busy threads
// handed to BackgroundLoad.
struct Args {
    int seconds = 60;
    std::size_t rows = FrameRowModel::kRowLimit;
    int load = 0;
};

// Any unknown flag, or a flag missing its value, prints usage and exits with status 2. A
// non-numeric or too-small --seconds or --rows becomes 1, since atoi gives 0 and max lifts it;
// --load is taken as given.
Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            a.seconds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--rows" && i + 1 < argc) {
            a.rows = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--load" && i + 1 < argc) {
            a.load = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: frame_view_bench [--seconds N] [--rows N] [--load N]\n");
            std::exit(2);
        }
    }
    return a;
}

// Resident set size in kB from the VmRSS line; atol skips the spaces after the colon and stops at
// the unit. Returns -1 if the line is not found.
long rssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// CPU seconds of the threads whose name holds `name` (on the processor, from schedstat).
double threadCpu(const std::string& name) {
    double total = 0;
    DIR* dir = opendir("/proc/self/task");
    // An unreadable task directory gives 0, which the caller subtracts like any other reading.
    if (!dir) return 0;
    // Matches by substring, so every thread whose name contains the text is summed; the dot
    // entries are skipped.
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string n;
        std::getline(comm, n);
        if (n.find(name) == std::string::npos) continue;
        std::ifstream sched(task + "/schedstat");
        double ns = 0;
        sched >> ns;
        total += ns / 1e9;
    }
    closedir(dir);
    return total;
}

// The main thread's task id equals the process id, so this reads the window thread's own
// schedstat, in seconds.
double mainThreadCpu() {
    std::ifstream sched("/proc/self/task/" + std::to_string(getpid()) + "/schedstat");
    double ns = 0;
    sched >> ns;
    return ns / 1e9;
}

// Sends the form's error reports to stderr, so failures show in a run where the window is
// offscreen.
class PrintedReport final : public ErrorReport {
public:
    void show(const std::string& message) override { std::fprintf(stderr, "window report: %s\n", message.c_str()); }
};

// Measurements of one stream: each click's wait, wall and CPU seconds as differences across the
// stream, byte counts as deltas of the UART's and the flood's counters, and memory samples.
struct Phase {
    std::vector<double> clickWaitsMs;
    double wallS = 0, mainCpuS = 0, logCpuS = 0, readerCpuS = 0;
    std::uint64_t received = 0, overruns = 0, flooded = 0;
    std::vector<long> rss;
};

// Nearest-rank percentile over a sorted copy: index p/100 times the count, clamped to the last.
// With 200 waits, p50 takes index 100, p99 index 198, and p100 gives 200, clamped to 199, the
// maximum.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// One stream of `seconds`, clicking Clear on the form every 100 ms from another thread.
Phase stream(int seconds, TFormTarvix& form, EmulatedUart& uart, const FloodLine& flood) {
    Phase ph;
    std::mutex lock;
    // Stamps of clicks posted but not yet handled, oldest first; the clicker pushes and the
    // clicked handler pops, both under lock. Posted events reach the button in posting order, so
    // the front is the click being handled.
    std::deque<Steady::time_point> posted;
    // Runs on the window thread when the release completes a click; the wait runs from posting to
    // handling, so it shows how long the event loop was busy. A click with no posted stamp is
    // ignored.
    const auto handled = QObject::connect(form.ButtonClear, &QPushButton::clicked, [&] {
        const auto now = Steady::now();
        std::lock_guard g(lock);
        if (posted.empty()) return;
        ph.clickWaitsMs.push_back(std::chrono::duration<double, std::milli>(now - posted.front()).count());
        posted.pop_front();
    });
    const QPointingDevice* mouse = QPointingDevice::primaryPointingDevice();
    // Press and release are aimed at the button's centre, in local and screen coordinates, so the
    // button sees a click inside itself.
    const QPoint centre = form.ButtonClear->rect().center();
    const QPoint global = form.ButtonClear->mapToGlobal(centre);
    // Starting readings; every figure in the Phase is a difference from these, so work done before
    // the stream is not counted.
    const auto st0 = uart.stats();
    const std::uint64_t flood0 = flood.sentCount();
    const double main0 = mainThreadCpu(), log0 = threadCpu("tarvix-log"), reader0 = threadCpu("tarvix-reader");
    const auto start = Steady::now();
    std::atomic<bool> going{true};
    std::thread clicker([&] {
        // Memory is sampled at once and then on a fixed grid; adding to nextRss rather than
        // resetting it keeps the grid from drifting with click timing.
        auto nextRss = Steady::now();
        while (going) {
            std::this_thread::sleep_for(kClickEvery);
            {
                // The stamp goes in before the events are posted, so the handler never runs ahead
                // of its stamp.
                std::lock_guard g(lock);
                posted.push_back(Steady::now());
            }
            QCoreApplication::postEvent(form.ButtonClear,
                                        new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier, mouse));
            QCoreApplication::postEvent(form.ButtonClear,
                                        new QMouseEvent(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                                                        Qt::NoButton, Qt::NoModifier, mouse));
            if (Steady::now() >= nextRss) {
                // The lock also guards ph.rss, which is read only after the clicker has joined.
                std::lock_guard g(lock);
                ph.rss.push_back(rssKb());
                nextRss += kRssEvery;
            }
        }
    });
    // exec blocks for the whole stream and returns when this timer quits it; clicks are handled
    // inside it.
    QTimer::singleShot(seconds * 1000, [] { QApplication::quit(); });
    QApplication::exec();
    // The clicker is joined before the last event pass, so no click is posted after the queue is
    // emptied, and the handler is disconnected only after its pending clicks are handled.
    going = false;
    clicker.join();
    QApplication::processEvents();
    QObject::disconnect(handled);
    // Wall time includes the join and the last event pass, the same span over which CPU is read.
    ph.wallS = std::chrono::duration<double>(Steady::now() - start).count();
    ph.mainCpuS = mainThreadCpu() - main0;
    ph.logCpuS = threadCpu("tarvix-log") - log0;
    ph.readerCpuS = threadCpu("tarvix-reader") - reader0;
    const auto st1 = uart.stats();
    ph.received = st1.received - st0.received;
    ph.overruns = st1.overruns - st0.overruns;
    ph.flooded = flood.sentCount() - flood0;
    return ph;
}

// Percentages are shares of one core, CPU seconds over wall seconds: 0.5 s of CPU in a 60 s stream
// prints 0.83 %. The max is pct at 100.
void print(const char* name, const Phase& p) {
    std::printf("%s: %.1f s, clicks %zu: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", name, p.wallS, p.clickWaitsMs.size(),
                pct(p.clickWaitsMs, 50), pct(p.clickWaitsMs, 99), pct(p.clickWaitsMs, 100));
    std::printf("  window thread %.2f %% of a core, log writer %.2f %%, reader %.2f %%\n", 100 * p.mainCpuS / p.wallS,
                100 * p.logCpuS / p.wallS, 100 * p.readerCpuS / p.wallS);
    std::printf("  flood sent %llu bytes, received %llu, lost to overrun %llu\n",
                static_cast<unsigned long long>(p.flooded), static_cast<unsigned long long>(p.received),
                static_cast<unsigned long long>(p.overruns));
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    const tarvix::bench::BackgroundLoad load(args.load);
    // Offscreen unless the caller chose a platform, so the bench runs without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Clock& clock = SteadyClock::instance();
    auto floodLine = std::make_unique<FloodLine>(clock);
    const FloodLine& flood = *floodLine;
    EmulatedUart uart(clock, std::move(floodLine));
    const UartBinding bound(&uart);
    TheUart().farEndWaits = uart.farEndWaits();
    PrintedReport report;
    FrameFeed feed;
    {
        // The form lives in this block so it is destroyed before the report, feed and UART
        // declared above it, which it was given.
        TFormTarvix form(MakeEmulatedComm(uart), &report);
        form.FormCreate(std::nullopt);
        // Selects the baud in the combo and presses Set so the form programs the UART before any
        // stream.
        form.ComboBoxBaud->setCurrentIndex(k115200Index);
        form.ButtonSet->click();
        // Shown and given one event pass so the Clear button has its geometry before stream maps
        // its centre to the screen.
        form.show();
        QApplication::processEvents();
        std::printf("frame view bench: flood line at 115200, %d s a stream, row limit %zu, load %d, %u cores\n",
                    args.seconds, args.rows, args.load, std::thread::hardware_concurrency());

        // First stream with no listener on the UART's trace, the baseline for the view's added
        // cost.
        const Phase alone = stream(args.seconds, form, uart, flood);
        print("form alone", alone);

        LineLog::Settings l;
        l.header = {"bench", "emulated 16550A", "flood", "", CurrentUtcIso8601(), true};
        // The log's divisor is read back from the UART as Set programmed it.
        l.divisor = ProgrammedDivisor();
        // The log's frames and turnaround figures go to the feed, and the view is built on the
        // same feed.
        l.onFrame = [&feed](const LoggedFrame& f) { feed.frame(f); };
        l.onTurnaround = [&feed](const SendTurnaroundFigures& t) { feed.turnaround(t); };
        LineLog log(-1, clock, l);
        FrameView::Settings v;
        v.header = l.header;
        // The view shares the log's origin, so its row times and the log's agree.
        v.originNs = log.originNs();
        v.rowLimit = args.rows;
        FrameView view(feed, v);
        // At the limit before the stream: flood-long frames, so every row the stream brings pushes one out.
        const long rssBeforeFill = rssKb();
        {
            // One frame of FrameSplitter::kMaxFrameBytes bytes, copied once per row with times one
            // nanosecond apart from the origin and appended as one batch; the memory readings on
            // each side measure the filled rows alone.
            LoggedFrame f{FrameDirection::In, 0, 0, std::vector<std::uint8_t>(FrameSplitter::kMaxFrameBytes), {}, true};
            std::vector<FeedItem> batch;
            for (std::size_t i = 0; i < args.rows; ++i) {
                f.startNs = f.endNs = log.originNs() + static_cast<std::int64_t>(i);
                batch.emplace_back(f);
            }
            view.rows().append(std::move(batch));
        }
        const long rssFilled = rssKb();
        view.showBeside(&form);
        QApplication::processEvents();
        // The listener is attached only for the second stream, and removed before the log is
        // closed and the view drained.
        uart.trace().setListener(&log);
        const Phase withView = stream(args.seconds, form, uart, flood);
        uart.trace().setListener(nullptr);
        log.close();
        view.drain();
        print("with the frame view", withView);
        std::printf("  rows %zu, dropped %llu; the log dropped %llu events\n", view.rows().size(),
                    static_cast<unsigned long long>(view.rows().dropped()),
                    static_cast<unsigned long long>(log.droppedEvents()));
        // minmax_element on an empty list gives end iterators, so each use below is guarded by the
        // empty check.
        const auto [lo, hi] = std::minmax_element(withView.rss.begin(), withView.rss.end());
        std::printf(
            "  memory: %ld kB before the rows, %ld kB at the limit, during the stream %ld..%ld kB "
            "(first %ld, last %ld)\n",
            rssBeforeFill, rssFilled, withView.rss.empty() ? 0 : *lo, withView.rss.empty() ? 0 : *hi,
            withView.rss.empty() ? 0 : withView.rss.front(), withView.rss.empty() ? 0 : withView.rss.back());
        // The window thread's figure is the difference between the two streams' shares of a core;
        // the writer's is its whole share in the second stream, since the first ran with no log
        // attached.
        std::printf("  the view and its log add %.2f %% of a core on the window thread and %.2f %% on the writer\n",
                    100 * (withView.mainCpuS / withView.wallS - alone.mainCpuS / alone.wallS),
                    100 * withView.logCpuS / withView.wallS);
        // Runs while the UART and the view are still alive, before the view, the log and the form
        // are destroyed in reverse order at the block's end.
        form.shutdown();
    }
    return 0;
}
