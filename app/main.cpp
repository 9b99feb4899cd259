// app: program entry: options, port rights, the port-I/O backend, the comm control, the window.
#include "app/backend.h"
#include "app/form_send.h"
#include "app/form_tarvix.h"
#include "app/headless.h"
#include "app/options.h"
#include "app/plan_run.h"
#include "app/port_run.h"
#include "app/qt_messages.h"
#include "app/signals.h"
#include "app/startup_time.h"
#include "commctl/ms_comm.h"
#include "exchange/jobs.h"
#include "exchange/junit.h"
#include "exchange/poll_values.h"
#include "frame/modbus_request.h"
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
#include "view/trend_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include <unistd.h>

#include <csignal>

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
    return baud ? DivisorOfRate(baud) : 0;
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
                                         const Backend& backend, ExchangeHost& host) {
    FrameView::Settings v;
    v.header = logHeader(options, backend, form);
    v.header.rateAndFormat = RateAndFormatText(headerDivisor(form), ProgrammedLineControl());
    v.originNs = log.originNs();
    v.dispatch = [&form](const std::function<void()>& handler) { form.dispatch(handler); };
    auto view = std::make_unique<FrameView>(feed, v);
    // A send of the panel's shares the line with no job: refused while one runs.
    const auto send = [&form, &host](const std::string& hex) {
        host.refuseWhileBusy("a send");
        TakeHexAndSend(form, hex);
    };
    RequestPanel* request = AddRequestPanel(*view, {send, v.dispatch, options.values, &host});
    if (options.request) {
        const std::vector<std::uint8_t> frame = ModbusRequestFrame(ParseModbusRequest(*options.request));
        request->fillFrom(frame, QStringLiteral("Read from --request"));
        // --poll in the window: the Trend tab polls the request, drawing the --values named first.
        if (options.pollMs) {
            TrendPanel* trend = TrendPanelOf(*view);
            trend->startPolling(frame, *options.pollMs);
            if (!options.valueChoices.empty()) trend->choose(options.valueChoices[0]);
        }
    }
    auto* key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), &form);
    FrameView* shown = view.get();
    QObject::connect(key, &QShortcut::activated, &form,
                     [&form, shown] { form.dispatch([&form, shown] { shown->showBeside(&form); }); });
    return view;
}

// --plan: read before anything starts, so a plan that cannot be run ends the start with exit 2;
// --report and --csv: their files checked and made as the log's is.
struct PlanStart {
    std::optional<Plan> plan;
    std::unique_ptr<ReportFile> report;
    std::unique_ptr<PollCsvFile> csv;
};
std::optional<int> openCsv(const Options& options, PlanStart& start) {
    if (!options.csv) return std::nullopt;
    const ModbusRequest req = ParseModbusRequest(*options.request);
    const std::vector<ValueChoice> choices =
        options.valueChoices.empty() ? std::vector<ValueChoice>{{ValueType::Uint16, ""}} : options.valueChoices;
    try {
        start.csv =
            std::make_unique<PollCsvFile>(*options.csv, PollCsv(PolledValuesOf(req.address, req.count, choices)));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
        return 2;
    }
    return std::nullopt;
}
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

ExchangeEngine::Settings engineSettings(const Options& options) {
    ExchangeEngine::Settings e;
    if (options.replyTimeoutMs) e.replyTimeoutNs = std::int64_t{*options.replyTimeoutMs} * 1'000'000;
    if (options.broadcastDelayMs) e.broadcastDelayNs = std::int64_t{*options.broadcastDelayMs} * 1'000'000;
    return e;
}

// What every mode stands on: the form over the comm control, its line's exchange host, the log.
// Built in this order, and ended by end() in the order things must stop.
struct Session {
    Session(const Options& o, Backend& b, std::unique_ptr<TMSComm> comm, ErrorReport* report,
            std::chrono::steady_clock::time_point started)
        : options(o), backend(b), form(std::move(comm), report), firstPaint(started) {
        if (options.startupTime) form.installEventFilter(&firstPaint);
        // What the device line has to say is a note, never a failure.
        backend.setNoteHandler(form.NoteSink());
        form.setShapeAfterSet(options.format);
        form.FormCreate(options.port);
    }
    // The host (told when the line can carry a frame, headless) and the log with the window's
    // note and feed where it has them; -1: no log file.
    void open(int logFd, ExchangeHost::Settings host, std::function<void(const std::string&)> note, FrameFeed* feed) {
        host.note = NoteOnStandardError;
        exchange = std::make_unique<FormExchange>(form, SteadyClock::instance(), engineSettings(options), host);
        if (logFd >= 0 || feed) log = startLog(logFd, options, backend, form, std::move(note), feed);
        backend.attachListeners(log.get(), &exchange->engine);
    }
    int end(int rc) {
        if (exchange) exchange->host.close();
        backend.setNoteHandler({});
        form.shutdown();
        if (exchange) backend.detachListeners();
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
        return rc;
    }
    const Options& options;
    Backend& backend;
    TFormTarvix form;
    FirstPaint firstPaint;
    std::unique_ptr<FormExchange> exchange;
    std::unique_ptr<LineLog> log;
};

// --send (and --request) headless, --repeat times --interval apart; --poll every MS until
// stopped (or --repeat times), each answer's values a row of the --csv file.
HostJob sendJob(const Options& options, PollCsvFile* csv) {
    SendJobSettings s;
    s.hex = options.send.value_or("");
    s.repeat = options.pollMs && !options.repeatGiven ? 0 : options.repeat;
    s.intervalNs = std::int64_t{options.pollMs.value_or(options.intervalMs)} * 1'000'000;
    if (!csv) return SendJob(std::move(s));
    const std::int64_t startNs = SteadyClock::instance().nowNs();
    s.outcome = [csv, startNs](int, const ExchangeOutcome& outcome) {
        const bool wasFailed = csv->failed();
        if (!csv->write(SteadyClock::instance().nowNs() - startNs, outcome) && !wasFailed)
            NoteOnStandardError("the CSV file '" + ShownBytes(csv->path()) +
                                "' cannot be written; the poll goes on, its answers in the log");
    };
    HostJob job = SendJob(std::move(s));
    // A CSV that lost rows fails the run, as a lost log does.
    job.run = [run = std::move(job.run), csv](const JobContext& c) {
        const int code = run(c);
        return csv->failed() ? 1 : code;
    };
    return job;
}

// --scan: each station found on standard output, the progress on standard error.
HostJob sweepJob(const TFormTarvix& form, const Options& options) {
    ScanJobSettings s;
    s.scan = options.scanSettings;
    s.scan.startLine = WindowLine(form);
    std::cerr << "tarvix: " << ScanPlanText(s.scan) << std::endl;
    const bool jsonl = options.logJsonl;
    s.events.progress =
        ScanProgressTold([](const std::string& text) { std::cerr << "tarvix: sweep: " << text << std::endl; });
    s.events.found = [jsonl](const ScanFind& f) {
        WriteStandardOutput((jsonl ? ScanFindJson(f) : ScanFindText(f)) + "\n");
    };
    s.events.noted = [jsonl](const ScanNote& n) {
        WriteStandardOutput((jsonl ? ScanNoteJson(n) : ScanNoteText(n)) + "\n");
    };
    s.events.untaken = [jsonl](const ScanUntaken& u) {
        WriteStandardOutput((jsonl ? ScanUntakenJson(u) : ScanUntakenText(u)) + "\n");
    };
    s.events.refused = [](const LineFormat& l) {
        std::cerr << "tarvix: Set refused " << ScanLineText(l) << "; the sweep ends there" << std::endl;
    };
    s.done = [jsonl](const ScanResult& r, const ScanSettings& swept) {
        // Stopped only as the program ends: the summary says so, and what was found by then.
        if (!r.stopped) std::cerr << "tarvix: sweep: " << ScanEndText(r, swept) << std::endl;
        WriteStandardOutput(jsonl ? ScanSummaryJson(r) + "\n" : ScanSummaryText(r, swept));
    };
    return ScanJob(std::move(s));
}

// --plan headless: each step's outcome on standard error and in the log, the report as they end.
HostJob planJob(PlanStart& start, const Options& options, LineLog* log, const SignalQuit& quit) {
    PlanJobSettings s;
    s.plan = std::make_shared<const Plan>(std::move(*start.plan));
    s.source = *options.plan;
    s.log = log;
    s.report = start.report.get();
    s.stopCause = [&quit] {
        const int signo = quit.caught();
        return signo ? "stopped by " + SignalName(signo) : std::string();
    };
    return PlanJob(std::move(s));
}

// A report still unwritten as the program ends: the plan never ran, and the report says so rather
// than leave the last run's in its place.
void ReportNotRun(PlanStart& start, const Options& options, const std::string& plan) {
    if (!start.report || start.report->written()) return;
    try {
        // The window runs steps by hand and writes no report.
        const char* why = options.noWindow ? "not run: tarvix could not start the plan; its standard error says why"
                                           : "not run: the plan was shown in the window, which writes no report";
        start.report->write(JunitNotRunXml(plan, options.plan.value_or(""), why));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
    }
}

// --no-window: one job on the host, its end the exit code.
int runHeadless(const Options& options, Backend& backend, std::unique_ptr<TMSComm> comm, int logFd, PlanStart& plan,
                SignalQuit& quit, std::chrono::steady_clock::time_point started) {
    StandardErrorReport report;
    Session session(options, backend, std::move(comm), &report, started);
    if (!applyBaud(session.form, options.baud)) return session.end(2);
    session.open(logFd, {[&backend] { return backend.peerListening(); }, {}}, nullptr, nullptr);
    HeadlessRun run(report, session.exchange->host);
    run.start([&] {
        return options.scan ? sweepJob(session.form, options)
               : plan.plan  ? planJob(plan, options, session.log.get(), quit)
                            : sendJob(options, plan.csv.get());
    });
    return session.end(quit.run());
}

// The window, with the frame view and its panels posting jobs on the one host.
int runWindow(const Options& options, Backend& backend, std::unique_ptr<TMSComm> comm, int logFd, PlanStart& plan,
              SignalQuit& quit, std::chrono::steady_clock::time_point started) {
    CountedBoxReport planBoxReport;
    // The frame view's inbox outlives the log that fills it.
    FrameFeed feed;
    Session session(options, backend, std::move(comm), plan.plan ? &planBoxReport : nullptr, started);
    TFormTarvix& form = session.form;
    planBoxReport.setParent(&form);
    if (!applyBaud(form, options.baud)) return session.end(2);
    const auto windowOpen = std::make_shared<std::atomic<bool>>(true);
    session.open(logFd, {}, windowNote(form, windowOpen), &feed);
    ExchangeHost& host = session.exchange->host;
    std::unique_ptr<FrameView> frames = openFrameView(form, feed, *session.log, options, backend, host);
    // The line's lasting notes (no modem lines, no error counters) stand in the status line, and once in the log.
    form.whenLastingNote([log = session.log.get()](const std::string& text) { log->lineNote(text); });
    std::unique_ptr<PlanWindow> planWindow;
    if (plan.plan) {
        planWindow = std::make_unique<PlanWindow>(form, host, *plan.plan, PlanWindow::Settings{*options.plan});
        planWindow->setLog(session.log.get());
        frames->addPanel(planWindow->panel(), QStringLiteral("Plan"));
        // A step's failure ("no answer", "answer from station 25") marks the rows of its frames too.
        planWindow->whenStepTold([shown = frames.get()](const StepResult& r) {
            if (!r.passed && !r.skipped) shown->rows().markSpan(r.startNs, r.endNs, r.reason);
        });
    }
    ScanPanel::Settings s{&host, [&form] { return WindowLine(form); },
                          [&form](const std::function<void()>& handler) { form.dispatch(handler); }};
    frames->addPanel(new ScanPanel(s), QStringLiteral("Sweep"));
    QTimer sendTimer;
    form.show();
    if (options.frames) frames->showBeside(&form);
    // A poll sends the request itself, from its first tick.
    if (options.send && !options.pollMs) sendOnceHeard(sendTimer, form, backend, *options.send);
    const int rc = quit.run();
    windowOpen->store(false);
    return session.end(rc);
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
    const std::string planName = planStart.plan ? planStart.plan->name : "";
    struct NotRun {
        PlanStart& start;
        const Options& options;
        const std::string& name;
        ~NotRun() { ReportNotRun(start, options, name); }
    } notRun{planStart, options, planName};
    if (const std::optional<int> done = openCsv(options, planStart)) return *done;

    // Qt's own options (-platformpluginpath, -style...) are not ours to take from the command line.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    quitOnSignal.watch();
    QApplication::setApplicationName(QStringLiteral("Tarvix"));

    // Several ports: each its own part, line and job, the report and exit code one.
    if (!options.ports.empty())
        return RunPorts(options, *grant, planStart.plan ? &*planStart.plan : nullptr, planStart.report.get(),
                        quitOnSignal);
    // A log or report path that cannot be used is the command line's fault: nothing was sent.
    const std::optional<int> logFd = openLogFile(options);
    if (!logFd) return 2;
    // Before the window, so it outlives the window and its reader.
    const std::unique_ptr<Backend> backend = openBackend(options, *grant);
    if (!backend) return 1;
    std::unique_ptr<TMSComm> comm = makeComm(*backend, options);
    if (!comm) return 1;

    const auto mode = options.noWindow ? runHeadless : runWindow;
    const int rc = mode(options, *backend, std::move(comm), *logFd, planStart, quitOnSignal, mainStarted);
    backend->finish();
    if (*logFd > STDERR_FILENO) ::close(*logFd);
    return rc;
}
