// app: program entry: options, port rights, the port-I/O backend, the comm control, the window.
#include "app/backend.h"
#include "app/form_send.h"
#include "app/form_tarvix.h"
#include "app/headless.h"
#include "app/headless_scan.h"
#include "app/options.h"
#include "app/plan_run.h"
#include "app/qt_messages.h"
#include "app/signals.h"
#include "app/startup_time.h"
#include "app/window_exchange.h"
#include "commctl/ms_comm.h"
#include "platform/byte_text.h"
#include "platform/clock.h"
#include "portio/privilege.h"
#include "trace/frame_log.h"
#include "trace/line_log.h"
#include "uart/registers.h"
#include "uart/uart.h"
#include "view/frame_feed.h"
#include "view/frame_view.h"
#include "view/plan_panel.h"
#include "view/request_panel.h"
#include "view/scan_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

using namespace tarvix;

namespace {

// The exit code when the run ends with the command line: help, version, or options refused.
std::optional<int> readOptions(int argc, char** argv, Options& options) {
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << e.what() << "\nTry 'tarvix --help'.\n";
        return 2;
    }
    for (const std::string& warning : options.warnings) std::cerr << "tarvix: " << warning << "\n";
    if (options.help) return WriteStandardOutput(UsageText()) ? 0 : 1;
    if (options.version) return WriteStandardOutput("tarvix " TARVIX_VERSION "\n") ? 0 : 1;
    return std::nullopt;
}

// The ports this process may use, its other rights given up; nothing when it may not go on.
std::optional<PortGrant> settlePortRights(const Options& options) {
    try {
        PrivilegeCalls sys = SystemPrivilegeCalls();
        Environment env = ProcessEnvironment();
        ScrubPrivilegedEnvironment(sys, env, std::cerr);
        return SettlePortRights(options.uart == Options::Uart::Direct, options.allowIo, sys, ReadIoports(),
                                SerialBasesFromSysfs("/sys/class/tty"));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
        return std::nullopt;
    }
}

std::unique_ptr<Backend> openBackend(const Options& options, const PortGrant& grant) {
    try {
        return std::make_unique<Backend>(options, grant);
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
        return nullptr;
    }
}

std::unique_ptr<TMSComm> makeComm(const Backend& backend, const Options& options) {
    try {
        return backend.makeComm(options);
    } catch (const std::exception& e) {
        std::cerr << "tarvix: the comm control could not be created: " << ShownBytes(e.what()) << std::endl;
        return nullptr;
    }
}

// --baud: the rate set as the Set button sets it. False for a rate the window does not offer.
// Where FormCreate's Set failed already (no port I/O), it would only fail again the same way.
bool applyBaud(TFormTarvix& form, const std::optional<std::string>& baud) {
    if (!baud) return true;
    const int index = form.ComboBoxBaud->findText(QString::fromStdString(*baud));
    if (index < 0) {
        std::cerr << "tarvix: --baud takes one of the window's rates, not '" << *baud << "'\n";
        return false;
    }
    form.ComboBoxBaud->setCurrentIndex(index);
    if (form.ReportsShown() == 0) form.ButtonSet->click();
    return true;
}

// --send: sent once a device program listens on the pty: into the void it would only be lost.
void sendOnceHeard(QTimer& timer, TFormTarvix& form, const Backend& backend, const std::string& hex) {
    QObject::connect(&timer, &QTimer::timeout, &form, [&timer, &form, &backend, hex] {
        if (!backend.peerListening()) return;
        timer.stop();
        TakeHexAndSend(form, hex);
    });
    timer.start(10);
}

// --log or --no-window: the log file opened before the line, so a path it refuses stops the start.
// -1 for none; nothing when the start cannot go on.
std::optional<int> openLogFile(const Options& options) {
    // The sweep's standard output is its findings; its frames go there only when --log - asks.
    if (!options.log && (!options.noWindow || options.scan)) return -1;
    try {
        return LineLog::OpenLogFile(options.log.value_or("-"));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
        return std::nullopt;
    }
}

// The window's notes while its loop runs, standard error before and after (a loss told at close).
std::function<void(const std::string&)> windowNote(TFormTarvix& form, const std::shared_ptr<std::atomic<bool>>& open) {
    return [sink = form.NoteSink(), open](const std::string& text) {
        if (open->load())
            sink(text);
        else
            std::fprintf(stderr, "tarvix: %s\n", text.c_str());
    };
}

// Where Set could not reach the part (no port I/O), the header names it as the window has it.
std::uint32_t headerDivisor(const TFormTarvix& form) {
    if (ProgrammedDivisor() != 0) return ProgrammedDivisor();
    const std::uint32_t baud = WindowLine(form).baud;
    return baud ? (reg::kDivisorClock + baud / 2) / baud : 0;
}

LogHeader logHeader(const Options& options, const Backend& backend, const TFormTarvix& form) {
    LogHeader h;
    h.version = TARVIX_VERSION;
    h.part = backend.partName(options);
    bool hex = false;
    const unsigned base = form.EditIO->text().toUInt(&hex, 16);
    if (PortBase.load() == 0 && options.uart == Options::Uart::Direct && hex) {
        char text[48];
        std::snprintf(text, sizeof text, "the UART at 0x%X", base);
        h.part = text;
    }
    h.line = backend.lineName(options);
    h.startUtcIso8601 = CurrentUtcIso8601();
    h.traced = backend.traced();
    return h;
}

// Opened once the line is set, so its header names the rate Set programmed. With the window it
// also feeds the frame view (fd -1: the view alone, no file).
std::unique_ptr<LineLog> startLog(int fd, const Options& options, const Backend& backend, const TFormTarvix& form,
                                  std::function<void(const std::string&)> note, FrameFeed* feed) {
    LineLog::Settings l;
    l.format = options.logJsonl ? LogFormat::Jsonl : LogFormat::Text;
    l.frameGap = options.frameGap;
    l.values = options.values;
    l.header = logHeader(options, backend, form);
    l.divisor = headerDivisor(form);
    l.lcr = ProgrammedLineControl();
    if (options.replyTimeoutMs) l.replyTimeoutNs = std::int64_t{*options.replyTimeoutMs} * 1'000'000;
    l.note = std::move(note);
    if (feed) {
        l.onFrame = [feed](const LoggedFrame& f) { feed->frame(f); };
        l.onTurnaround = [feed](const SendTurnaroundFigures& t) { feed->turnaround(t); };
    }
    return std::make_unique<LineLog>(fd, SteadyClock::instance(), l);
}

// Built with the window and kept while it runs, shown by --frames or Ctrl+F on the form.
std::unique_ptr<FrameView> openFrameView(TFormTarvix& form, FrameFeed& feed, const LineLog& log, const Options& options,
                                         const Backend& backend) {
    FrameView::Settings v;
    v.header = logHeader(options, backend, form);
    v.header.rateAndFormat = RateAndFormatText(headerDivisor(form), ProgrammedLineControl());
    v.originNs = log.originNs();
    v.dispatch = [&form](const std::function<void()>& handler) { form.dispatch(handler); };
    auto view = std::make_unique<FrameView>(feed, v);
    AddRequestPanel(*view,
                    {[&form](const std::string& hex) { TakeHexAndSend(form, hex); }, v.dispatch, options.values});
    auto* key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), &form);
    FrameView* shown = view.get();
    QObject::connect(key, &QShortcut::activated, &form,
                     [&form, shown] { form.dispatch([&form, shown] { shown->showBeside(&form); }); });
    return view;
}

// The frame view's Sweep tab, on the window's engine.
void addScanPanel(FrameView& view, TFormTarvix& form, WindowExchange& exchange) {
    ScanPanel::Settings s;
    s.engine = &exchange.engine();
    s.sender = &exchange.sender();
    s.clock = &SteadyClock::instance();
    s.currentLine = [&form] { return WindowLine(form); };
    s.dispatch = [&form](const std::function<void()>& handler) { form.dispatch(handler); };
    view.addPanel(new ScanPanel(s), QStringLiteral("Sweep"));
}

std::unique_ptr<HeadlessRun> makeHeadless(TFormTarvix& form, StandardErrorReport& report, const Backend& backend,
                                          const Options& options, HeadlessPlan* plan) {
    if (!options.noWindow) return nullptr;
    if (options.scan) {
        HeadlessScan::Settings s;
        s.scan = options.scanSettings;
        s.jsonl = options.logJsonl;
        s.lineReady = [&backend] { return backend.peerListening(); };
        return std::make_unique<HeadlessScan>(form, report, SteadyClock::instance(), s);
    }
    HeadlessExchange::Settings h;
    h.hex = options.send.value_or("");
    if (plan)
        h.steps = [plan](ExchangeEngine& engine, ExchangeSender& sender, const std::atomic<bool>& stopping) {
            return plan->run(engine, sender, stopping);
        };
    h.repeat = options.repeat;
    h.interval = std::chrono::milliseconds(options.intervalMs);
    if (options.replyTimeoutMs) h.replyTimeout = std::chrono::milliseconds(*options.replyTimeoutMs);
    h.lineReady = [&backend] { return backend.peerListening(); };
    return std::make_unique<HeadlessExchange>(form, report, SteadyClock::instance(), h);
}

// --plan: read before anything starts, so a plan that cannot be run ends the start with exit 2;
// --report: its file checked and made as the log's is.
struct PlanStart {
    std::optional<Plan> plan;
    std::unique_ptr<ReportFile> report;
};
std::optional<int> readPlan(const Options& options, PlanStart& start) {
    if (!options.plan) return std::nullopt;
    try {
        start.plan = LoadPlan(*options.plan);
    } catch (const EPlan& e) {
        std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
        return 2;
    }
    if (!options.report) return std::nullopt;
    try {
        start.report = std::make_unique<ReportFile>(*options.report);
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
        return 2;
    }
    return std::nullopt;
}

std::unique_ptr<PlanWindow> makePlanWindow(TFormTarvix& form, CountedBoxReport& report, PlanStart& start,
                                           const Options& options) {
    if (!start.plan || options.noWindow) return nullptr;
    PlanWindow::Settings p;
    p.path = *options.plan;
    if (options.replyTimeoutMs) p.replyTimeoutNs = std::int64_t{*options.replyTimeoutMs} * 1'000'000;
    return std::make_unique<PlanWindow>(form, report.counted(), SteadyClock::instance(), *start.plan, p);
}

}  // namespace

int main(int argc, char** argv) {
    const auto mainStarted = std::chrono::steady_clock::now();
    KeepStandardStreamsOpen();
    Options options;
    if (const std::optional<int> done = readOptions(argc, argv, options)) return *done;
    // Before Qt says anything: its own chatter stays off standard error, where scripts read ours.
    InstallQtMessageFilter();

    // Headless needs no display: the window is built but never shown.
    if (options.noWindow) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    SignalQuit quitOnSignal;
    // Before any Qt code: nothing Qt loads may run with the right to port I/O.
    const std::optional<PortGrant> grant = settlePortRights(options);
    if (!grant) return 1;
    PlanStart planStart;
    if (const std::optional<int> done = readPlan(options, planStart)) return *done;

    // Qt's own options (-platformpluginpath, -style...) are not ours to take from the command line.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    quitOnSignal.watch();
    QApplication::setApplicationName(QStringLiteral("Tarvix"));

    // A log or report path that cannot be used is the command line's fault: nothing was sent.
    const std::optional<int> logFd = openLogFile(options);
    if (!logFd) return 2;
    // Before the window, so it outlives the window and its reader.
    const std::unique_ptr<Backend> backend = openBackend(options, *grant);
    if (!backend) return 1;
    std::unique_ptr<TMSComm> comm = makeComm(*backend, options);
    if (!comm) return 1;

    int rc = 0;
    StandardErrorReport headlessReport;
    CountedBoxReport planBoxReport;
    std::unique_ptr<HeadlessPlan> headlessPlan;
    if (planStart.plan && options.noWindow)
        headlessPlan = std::make_unique<HeadlessPlan>(*planStart.plan, *options.plan, std::move(planStart.report),
                                                      SteadyClock::instance());
    {
        const bool planInWindow = planStart.plan && !options.noWindow;
        ErrorReport* const report = options.noWindow ? &headlessReport
                                    : planInWindow   ? static_cast<ErrorReport*>(&planBoxReport)
                                                     : nullptr;
        TFormTarvix form(std::move(comm), report);
        planBoxReport.setParent(&form);
        FirstPaint firstPaint(mainStarted);
        if (options.startupTime) form.installEventFilter(&firstPaint);
        // What the device line has to say is a note, never a failure.
        backend->setNoteHandler(form.NoteSink());
        form.setShapeAfterSet(options.format);
        form.FormCreate(options.port);
        if (!applyBaud(form, options.baud)) return 2;
        const std::unique_ptr<HeadlessRun> headless =
            makeHeadless(form, headlessReport, *backend, options, headlessPlan.get());
        const std::unique_ptr<PlanWindow> planWindow = makePlanWindow(form, planBoxReport, planStart, options);
        // With the window, the frame view's panels ask through one engine: the plan's where there is one.
        const std::unique_ptr<WindowExchange> windowExchange =
            headless ? nullptr
                     : std::make_unique<WindowExchange>(form, SteadyClock::instance(),
                                                        planWindow ? &planWindow->engine() : nullptr);
        ExchangeEngine* const engine = headless ? &headless->engine() : &windowExchange->engine();
        if (options.broadcastDelayMs) engine->setBroadcastDelayNs(std::int64_t{*options.broadcastDelayMs} * 1'000'000);
        // Headless, a log that cannot be written says so on standard error (the note's default).
        const auto windowOpen = std::make_shared<std::atomic<bool>>(!options.noWindow);
        auto logNote = options.noWindow ? nullptr : windowNote(form, windowOpen);
        // The frame view's inbox outlives the log that fills it.
        FrameFeed feed;
        FrameFeed* const viewFeed = headless ? nullptr : &feed;
        const std::unique_ptr<LineLog> log =
            *logFd >= 0 || viewFeed ? startLog(*logFd, options, *backend, form, std::move(logNote), viewFeed) : nullptr;
        if (log || engine) backend->attachListeners(log.get(), engine);
        if (headlessPlan) headlessPlan->setLog(log.get());
        if (planWindow) planWindow->setLog(log.get());
        std::unique_ptr<FrameView> frames;
        if (viewFeed) frames = openFrameView(form, feed, *log, options, *backend);
        if (planWindow) frames->addPanel(planWindow->panel(), QStringLiteral("Plan"));
        if (frames) addScanPanel(*frames, form, *windowExchange);
        QTimer sendTimer;
        if (headless) {
            headless->start();
        } else {
            form.show();
            if (options.frames) frames->showBeside(&form);
            if (options.send) sendOnceHeard(sendTimer, form, *backend, *options.send);
        }
        rc = quitOnSignal.run();
        windowOpen->store(false);
        if (headless) headless->stop();
        if (planWindow) planWindow->stop();
        if (windowExchange) windowExchange->stop();
        backend->setNoteHandler({});
        form.shutdown();
        if (log || engine) backend->detachListeners();
        if (log) {
            log->close();
            // Headless, the log on standard output is the run's record: lost, the run failed.
            if (options.noWindow && log->writeFailed() && rc == 0) rc = 1;
        }
        // As a send's own end does: a transmitter-enable left raised would block the bus.
        if (PortBase.load() != 0) {
            try {
                DtrFrame(DtrFrame::kAdopt).end();
            } catch (const std::exception& e) {
                std::cerr << "tarvix: dropping DTR at the end: " << e.what() << std::endl;
            }
        }
    }
    backend->finish();
    if (*logFd > STDERR_FILENO) ::close(*logFd);
    return rc;
}
