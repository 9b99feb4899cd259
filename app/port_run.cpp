/*
 * Runs one job per port at once, without a window, and ends with one exit code and a summary on
 * standard error. RunPorts builds a Port for each entry and lets each one make its log and report
 * files before anything is sent. Then it starts them all and runs the Qt loop until the last Port
 * to end queues an exit. Each Port owns its UART state, backend, reader, engine and ExchangeHost.
 * The host's worker first opens the line, then runs the plan, send or sweep job with that port's
 * UART bound. Shared holds the options, one copy of the plan, the standard-output lock and the
 * count of ports still running; after the loop every port is stopped, shut down in turn, and the
 * joined report is written.
 */
#include "app/port_run.h"

#include "app/backend.h"
#include "app/error_report.h"
#include "app/headless.h"
#include "app/options.h"
#include "app/signals.h"
#include "exchange/jobs.h"
#include "exchange/junit.h"
#include "frame/hex_entry.h"
#include "line/device_line.h"
#include "line/fd_line.h"
#include "platform/byte_text.h"
#include "platform/clock.h"
#include "portio/port_rights.h"
#include "receive/hand_over.h"
#include "receive/reader.h"
#include "trace/frame_log.h"
#include "trace/line_log.h"
#include "uart/uart.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvix {
namespace {

// Each line whole, whichever port's thread says it.
std::mutex gErrorLock;

// Builds the whole line, newline included, before taking the lock, so a single fwrite puts it out.
// Lines from several port threads therefore never interleave, and the flush makes each one visible
// at once.
void SayLine(const std::string& line) {
    const std::string text = line + "\n";
    std::lock_guard g(gErrorLock);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// What a port's handlers would have said in the window's report, on standard error with its name.
class PortReport final : public ErrorReport {
public:
    explicit PortReport(std::function<void(const std::string&)> say) : say_(std::move(say)) {}
    // Counts each message and keeps the last one, so openLine can tell that its set-up raised any
    // report and use the last message as the port's reason. The text itself goes out through say_.
    void show(const std::string& message) override {
        ++shown_;
        last_ = message;
        say_(ReportText(message));
    }
    // Atomic because show may run on a worker thread while the count is read elsewhere.
    int shown() const { return shown_.load(); }
    std::string last() const { return last_; }

private:
    std::function<void(const std::string&)> say_;
    std::atomic<int> shown_{0};
    std::string last_;  // the worker's
};

// The form's TakeHex, Send and Set as a port without a window runs them: on its host's worker,
// with its own UART bound, so no port waits for another's send on the window's thread.
class PortSender final : public ExchangeSender {
public:
    PortSender(PortReport& report, std::function<void(const std::string&)> say)
        : report_(report), say_(std::move(say)) {}
    // The form's decode, CRC append and send run inside DispatchEvent against this port's report.
    // If the lambda does not reach its end, sent stays empty and the caller gets nullopt. The
    // bytes sent and returned start at index 1 of the buffer and run for count bytes.
    std::optional<std::vector<std::uint8_t>> send(const std::string& hex) override {
        std::optional<std::vector<std::uint8_t>> sent;
        DispatchEvent(report_, [&] {
            SendBufferArray buffer{};
            std::int32_t count = 0;
            DecodeHexEntry(hex, buffer, count);
            AppendBufferCrc(buffer, count);
            SendBlock(&buffer[1], count);
            sent.emplace(buffer.begin() + 1, buffer.begin() + 1 + count);
        });
        return sent;
    }
    // Refuses a rate outside the window's list before touching the UART, and says so on this
    // port's stream. Otherwise set becomes true only if both SetBaudRate and SetFrameShape
    // returned inside DispatchEvent.
    bool setLine(const LineFormat& format) override {
        if (!IsWindowRate(format.baud)) {
            say_("the window offers no rate of " + std::to_string(format.baud) + " baud");
            return false;
        }
        bool set = false;
        DispatchEvent(report_, [&] {
            SetBaudRate(format.baud);
            SetFrameShape(format);
            set = true;
        });
        return set;
    }

private:
    PortReport& report_;
    std::function<void(const std::string&)> say_;
};

// What the ports share: the run's options and plan, standard output, and who ends the loop.
struct Shared {
    Shared(const Options& o, std::shared_ptr<const Plan> p, const SignalQuit& q)
        : options(o), plan(std::move(p)), quit(q) {}
    const Options& options;
    std::shared_ptr<const Plan> plan;
    const SignalQuit& quit;
    std::mutex standardOutput;
    // Set by RunPorts to the number of ports before any port starts; each port's end lowers it
    // exactly once through portEnded.
    std::atomic<std::size_t> running{0};

    // fetch_sub returns the value before the decrement, so only the port that takes the count from
    // 1 to 0 ends the loop; with 3 ports, the third end sees 1. The exit is queued onto the
    // application's loop, so the call may come from any thread.
    void portEnded() {
        if (running.fetch_sub(1) == 1)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
};

// Only options that were given override the engine's defaults. Milliseconds become nanoseconds in
// int64: a 250 ms reply timeout becomes 250000000 ns.
ExchangeEngine::Settings EngineSettings(const Options& options) {
    ExchangeEngine::Settings e;
    if (options.replyTimeoutMs) e.replyTimeoutNs = std::int64_t{*options.replyTimeoutMs} * 1'000'000;
    if (options.broadcastDelayMs) e.broadcastDelayNs = std::int64_t{*options.broadcastDelayMs} * 1'000'000;
    return e;
}

// Adds a slash only when dir lacks one, so 'logs' and 'logs/' both give 'logs/x.log'. dir must not
// be empty, since back() is read.
std::string InDirectory(const std::string& dir, const std::string& file) {
    return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// One port's whole run. It is built and prepared on the loop's thread; its line is opened and its
// job run by host_'s worker. Then it is stopped and shut down on the loop's thread, after which
// passed and summary are read.
class Port {
public:
    // Members are built in declaration order, so report_, sender_ and engine_ exist before host_,
    // which is declared last. The host's first callback lets a step go on while no backend exists
    // yet, or while its peer is listening.
    Port(const PortEntry& entry, const PortGrant& grant, Shared& shared)
        : entry_(entry),
          options_(shared.options),
          grant_(grant),
          shared_(shared),
          report_([this](const std::string& text) { say(text); }),
          sender_(report_, [this](const std::string& text) { say(text); }),
          engine_(SteadyClock::instance(), sender_, EngineSettings(shared.options)),
          host_(engine_, sender_, SteadyClock::instance(),
                {[this] { return !backend_ || backend_->peerListening(); },
                 [this](const std::string& text) { say(text); }}) {
        // Line kinds that need an address take this entry's WHERE as lineAddress, the others as
        // lineDevice. Clearing ports leaves the copy describing this port alone.
        const LineKindRow& kind = LineKindOf(options_.line);
        (kind.needsAddress ? options_.lineAddress : options_.lineDevice) = entry.where;
        options_.ports.clear();
    }
    // shutdown returns at once after RunPorts has already called it, so the destructor's call does
    // nothing then.
    ~Port() { shutdown(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    const std::string& name() const { return entry_.name; }
    // "[meter-3] ": what begins each line this port says.
    std::string who() const { return "[" + entry_.name + "] "; }
    void say(const std::string& text) const { SayLine(who() + text); }

    // The files this port writes, made before anything is sent; why not, or empty.
    std::string prepare(ReportFile* joined) {
        // Per-port logs go to DIR/STEM.log. Otherwise a log, or any run that is not a sweep, goes
        // to standard output, and a sweep without --log keeps no line log. Reports go to
        // DIR/STEM.xml with --report-dir, or into a spool the joined report gathers. Any exception
        // is returned as its text.
        try {
            const Options& o = options_;
            if (o.logPerPort) {
                logFd_ = LineLog::OpenLogFile(InDirectory(*o.log, PortFileStem(entry_.name) + ".log"));
            } else if (o.log || !o.scan) {
                logFd_ = STDOUT_FILENO;
            }
            if (o.plan && o.reportDir) {
                file_ = std::make_unique<ReportFile>(InDirectory(*o.reportDir, PortFileStem(entry_.name) + ".xml"));
            } else if (o.plan && joined) {
                spool_ = std::make_unique<SuiteSpool>(joined->path());
            }
        } catch (const std::exception& e) {
            return ShownBytes(e.what());
        }
        return {};
    }

    void start() {
        // The open job is posted first, and the real job is posted only from its ended handler.
        // The job is therefore never posted when the open failed or the host was stopped; a post
        // that throws is taken as a stop before the first step.
        HostJob open;
        open.name = "opening the port";
        // bound makes the open run with this port's UART state bound on the worker.
        open.run = bound([this](const JobContext&) { return openLine() ? 0 : 1; });
        open.ended = [this](int code, bool stopped) {
            // A failed open gives openError_ as the reason; a stop gives the signal's name, when
            // one was caught.
            if (code != 0 || stopped)
                return notRun("not run: " + (stopped ? stopCause() + " before its first step" : openError_));
            try {
                host_.post(job());
            } catch (const std::exception&) {
                notRun("not run: " + stopCause() + " before its first step");
            }
        };
        host_.post(std::move(open));
    }

    // Any thread: whatever runs stops at once.
    void stop() { host_.stop(); }

    // On the loop's thread once every port has ended or the run was stopped; safe twice.
    void shutdown() {
        if (down_) return;
        down_ = true;
        // Closes in order: the host, then the reader thread (stopped and joined), then the
        // hand-over it writes to, then the notifier that watched it. Each part's users are thus
        // gone before that part is.
        host_.close();
        if (reader_) {
            reader_->requestStop();
            reader_->join();
        }
        handOver_.close();
        drain_.reset();
        // Binds this port's UART to the loop thread for the rest of shutdown, so the calls below
        // that use the thread's UART reach this port's state.
        const ThreadUartBinding b(&uart_);
        if (backend_) backend_->detachListeners();
        if (log_) {
            log_->close();
            // A log that failed a write fails the port even when every step passed.
            if (log_->writeFailed()) failed_ = true;
        }
        // As a send's own end does: a transmitter-enable left raised would block the bus.
        if (backend_ && PortBase.load() != 0) {
            try {
                DtrFrame(DtrFrame::kAdopt).end();
            } catch (const std::exception& e) {
                say(std::string("dropping DTR at the end: ") + e.what());
            }
        }
        if (backend_) backend_->finish();
        backend_.reset();
        // Closes only a descriptor this port opened: -1 and the standard streams 0 to 2 are left
        // alone.
        if (logFd_ > STDERR_FILENO) ::close(logFd_);
        logFd_ = -1;
    }

    // A port passes only if its job ended with 0, its log wrote every line, and its line opened.
    bool passed() const { return code_.load() == 0 && !failed_ && openError_.empty(); }
    const SuiteSpool* spool() const { return spool_.get(); }
    // "pass: 6 passed, 0 failed"; "not run: REASON".
    std::string summary() const {
        // A sweep reports its finds, other jobs their step counts, and stopped takes precedence
        // over pass and fail. With 4 passed, 2 failed and 1 skipped, a port that did not pass
        // gives 'fail: 4 passed, 2 failed, 1 not run'.
        if (!openError_.empty()) return "not run: " + ShownBytes(openError_);
        std::string counts;
        if (finds_)
            counts = *finds_ ? std::to_string(*finds_) + (*finds_ == 1 ? " station" : " stations") + " found"
                             : "no station found";
        else
            counts = std::to_string(passedCount_) + " passed, " + std::to_string(failedCount_) + " failed" +
                     (skippedCount_ ? ", " + std::to_string(skippedCount_) + " not run" : "");
        return std::string(stopped_ ? "stopped" : passed() ? "pass" : "fail") + ": " + counts;
    }

private:
    using Run = std::function<int(const JobContext&)>;
    // Wraps a job's run so that, on whatever worker thread calls it, this port's UART state is
    // bound for the length of the call.
    Run bound(Run run) {
        return [this, run = std::move(run)](const JobContext& c) {
            const ThreadUartBinding b(&uart_);
            return run(c);
        };
    }

    // The line and part, line set-up as the form's Set does it, the reader, the log: on the worker.
    bool openLine() {
        std::string warning;
        // The port option picks an index into kStandardBases.
        const std::uint16_t base = kStandardBases[PortIndexFromArgument(options_.port, warning)];
        // Without --baud the line starts at 9600. RunPorts has already checked that a given rate
        // is one the window offers.
        const auto baud = static_cast<std::uint32_t>(std::stoul(options_.baud.value_or("9600")));
        try {
            const LineNotes::Speaker speaker(who());
            backend_ = std::make_unique<Backend>(options_, grant_, who());
        } catch (const std::exception& e) {
            // The backend's message becomes openError_, which start's ended handler reports as the
            // reason the port was not run.
            openError_ = e.what();
            return false;
        }
        // A fault the line tells (a device gone) stays the reason beside each failing step until
        // the line brings a frame in again.
        backend_->setNoteHandler([this](const std::string& text) {
            if (log_) log_->lineNote(text);
            // Lasting device notes still reach the log, but they do not replace the step fault.
            if (IsLastingDeviceNote(text)) return;
            std::lock_guard g(faultLock_);
            fault_ = text;
            // The time lets onFrame in startLog clear the fault only for an incoming frame that
            // began after it.
            faultAtNs_ = SteadyClock::instance().nowNs();
        });
        // Set-up runs as the form's Set does. Any message shown through report_ during it marks
        // the open as failed, and the last message becomes the reason.
        DispatchEvent(report_, [&] {
            SetPortBase(base);
            SetBaudRate(baud);
            if (options_.format) SetFrameShape(*options_.format);
            CheckUartAnswers();
        });
        if (report_.shown() > 0) {
            openError_ = report_.last();
            return false;
        }
        // Bytes left in the hand-over from earlier are dropped before the reader starts.
        handOver_.discardBytes();
        reader_ = std::make_unique<cLueRS>(handOver_);
        reader_->start();
        // The notifier belongs on the loop's thread, so watchHandOver is queued on context_, which
        // lives there. It does nothing if shutdown has already run.
        QMetaObject::invokeMethod(
            &context_, [this] { watchHandOver(); }, Qt::QueuedConnection);
        // Records the rate and the frame the UART now holds; a sweep starts from this line.
        startLine_ = ScanLine(baud, ProgrammedLineFormat());
        // A sweep without --log has no descriptor and keeps no LineLog, so attachListeners then
        // gets null for the log.
        if (logFd_ >= 0) log_ = startLog();
        backend_->attachListeners(log_.get(), &engine_);
        return true;
    }

    // The divisor and line control are read back from the UART as programmed, so this has to run
    // after the set-up in openLine.
    std::unique_ptr<LineLog> startLog() {
        LineLog::Settings l;
        l.format = options_.logJsonl ? LogFormat::Jsonl : LogFormat::Text;
        l.frameGap = options_.frameGap;
        l.values = options_.values;
        l.header.version = TARVIX_VERSION;
        l.header.part = backend_->partName(options_);
        l.header.line = backend_->lineName(options_);
        l.header.startUtcIso8601 = CurrentUtcIso8601();
        l.header.traced = backend_->traced();
        l.divisor = ProgrammedDivisor();
        l.lcr = ProgrammedLineControl();
        if (options_.replyTimeoutMs) l.replyTimeoutNs = std::int64_t{*options_.replyTimeoutMs} * 1'000'000;
        l.note = [this](const std::string& text) { say(text); };
        l.port = entry_.name;
        // Ports that all write to standard output share one lock, so their log lines do not
        // interleave.
        if (logFd_ == STDOUT_FILENO) l.sharedWrite = &shared_.standardOutput;
        // An incoming frame that began after the last fault clears it: the line is bringing frames
        // in again.
        l.onFrame = [this](const LoggedFrame& f) {
            if (f.dir != FrameDirection::In) return;
            std::lock_guard g(faultLock_);
            if (f.startNs > faultAtNs_) fault_.clear();
        };
        return std::make_unique<LineLog>(logFd_, SteadyClock::instance(), l);
    }

    // The reader's bytes have no window to go to and are let go as read; only its end is told.
    void watchHandOver() {
        // Each wake is acknowledged so it is not reported twice. Only a reader failure is said;
        // the bytes themselves are not shown.
        if (down_) return;
        drain_ = std::make_unique<QSocketNotifier>(handOver_.wakeFd(), QSocketNotifier::Read);
        QObject::connect(drain_.get(), &QSocketNotifier::activated, &context_, [this] {
            handOver_.acknowledgeWake();
            if (const auto failure = handOver_.takeFailure()) say("the reader stopped: " + *failure);
        });
    }

    std::string stopCause() const {
        // caught() is 0 while no signal has come, which gives the bare 'stopped'.
        const int signo = shared_.quit.caught();
        return signo ? "stopped by " + SignalName(signo) : std::string("stopped");
    }

    // Picks the job from the options in order: a plan, else a sweep, else a send. Then it wraps
    // run and ended so every job runs with this port's UART bound, and every end records the code
    // and the stop before counting the port out of Shared.
    HostJob job() {
        const Options& o = options_;
        HostJob job;
        if (o.plan) {
            PlanJobSettings s;
            s.plan = shared_.plan;
            s.source = *o.plan;
            s.log = log_.get();
            s.report = file_ ? static_cast<ReportSink*>(file_.get()) : spool_.get();
            s.reportForm = {entry_.name, spool_ != nullptr};
            // Gives an empty cause until a signal has been caught.
            s.stopCause = [this] { return shared_.quit.caught() ? stopCause() : std::string(); };
            s.lineFault = [this] {
                // Notes arrive on the line's thread, so the fault is read under the same lock the
                // note handler writes it under.
                std::lock_guard g(faultLock_);
                return fault_;
            };
            s.told = [this](const StepResult& r) {
                if (r.skipped)
                    ++skippedCount_;
                else
                    ++(r.passed ? passedCount_ : failedCount_);
            };
            s.done = [this](const PlanResult& r) {
                ran_ = true;
                if (spool_) spool_->tally = r.tally;
            };
            job = PlanJob(std::move(s));
        } else if (o.scan) {
            job = scanJob();
        } else {
            SendJobSettings s;
            s.hex = o.send.value_or("");
            // repeat is 0 when a poll period is given without an explicit --repeat, and the
            // options' repeat otherwise. The poll period, or else the interval, becomes the gap:
            // 500 ms gives 500000000 ns.
            s.repeat = o.pollMs && !o.repeatGiven ? 0 : o.repeat;
            s.intervalNs = std::int64_t{o.pollMs.value_or(o.intervalMs)} * 1'000'000;
            s.outcome = [this](int, const ExchangeOutcome& outcome) {
                ++(outcome.right ? passedCount_ : failedCount_);
            };
            job = SendJob(std::move(s));
        }
        job.run = bound(std::move(job.run));
        // The job's own ended runs first, then the port's bookkeeping. A spooled plan that never
        // reached done gets a tally of {1, 0, 0} and one error, as notRun gives it.
        job.ended = [this, ended = std::move(job.ended)](int code, bool stopped) {
            if (ended) ended(code, stopped);
            code_ = code;
            stopped_ = stopped;
            if (spool_ && !ran_) {
                spool_->tally = {1, 0, 0};
                spool_->errors = 1;
            }
            shared_.portEnded();
        };
        return job;
    }

    HostJob scanJob() {
        // The sweep starts at the line openLine programmed and says its plan first. Finds, notes
        // and untaken results go to standard output as text or JSON lines, following --log-jsonl;
        // progress and refusals go to standard error.
        ScanJobSettings s;
        s.scan = options_.scanSettings;
        s.scan.startLine = startLine_;
        say(ScanPlanText(s.scan));
        const bool jsonl = options_.logJsonl;
        s.events.found = [this, jsonl](const ScanFind& f) { out(jsonl ? ScanFindJson(f) : ScanFindText(f)); };
        s.events.noted = [this, jsonl](const ScanNote& n) { out(jsonl ? ScanNoteJson(n) : ScanNoteText(n)); };
        s.events.untaken = [this, jsonl](const ScanUntaken& u) {
            out(jsonl ? ScanUntakenJson(u) : ScanUntakenText(u));
        };
        s.events.progress = ScanProgressTold([this](const std::string& text) { say("sweep: " + text); });
        s.events.refused = [this](const LineFormat& l) {
            say("Set refused " + ScanLineText(l) + "; the sweep ends there");
        };
        s.done = [this, jsonl](const ScanResult& r, const ScanSettings& swept) {
            // Setting finds_, even to 0, makes summary report this port as a sweep.
            finds_ = r.finds.size();
            if (!r.stopped) say("sweep: " + ScanEndText(r, swept));
            out(jsonl ? ScanSummaryJson(r) : ScanSummaryText(r, swept));
        };
        return ScanJob(std::move(s));
    }

    // A sweep's findings on standard output, each line naming the port.
    void out(std::string text) {
        // Empty text writes nothing. Otherwise the text is ended with a newline ('x' becomes
        // 'x\n') and tagged, and the shared lock keeps this port's write whole among the others.
        if (text.empty()) return;
        if (text.back() != '\n') text += '\n';
        const std::string tagged = PortTagged(text, entry_.name, options_.logJsonl);
        std::lock_guard g(shared_.standardOutput);
        WriteStandardOutput(tagged);
    }

    // A port that never ran its job: its suite says why; the others go on.
    void notRun(const std::string& reason) {
        // The port counts as stopped only if a signal was caught.
        stopped_ = shared_.quit.caught() != 0;
        if (!openError_.empty()) say("not run: " + ShownBytes(openError_));
        ReportSink* sink = file_ ? static_cast<ReportSink*>(file_.get()) : spool_.get();
        // A suite is written only for a plan, and only if the sink holds none yet. With a spool it
        // is one suite for the joined report; otherwise it is a whole report file for this port.
        if (sink && !sink->written() && options_.plan) {
            try {
                sink->write(spool_ ? JunitNotRunSuite(entry_.name, *options_.plan, reason)
                                   : JunitNotRunXml(shared_.plan->name, *options_.plan, reason, entry_.name));
            } catch (const std::exception& e) {
                say(ShownBytes(e.what()));
            }
        }
        if (spool_) {
            spool_->tally = {1, 0, 0};
            spool_->errors = 1;
        }
        // Every path here sets code_ to 1 and calls portEnded, so the loop still ends when this
        // was the last port running.
        code_ = 1;
        shared_.portEnded();
    }

    PortEntry entry_;
    Options options_;  // the run's, with this port's line
    const PortGrant& grant_;
    Shared& shared_;
    // This port's own UART state, bound to whichever thread is doing its work at the time.
    UartState uart_;
    PortReport report_;
    PortSender sender_;
    ExchangeEngine engine_;
    std::unique_ptr<Backend> backend_;
    ByteHandOver handOver_;
    std::unique_ptr<cLueRS> reader_;
    int logFd_ = -1;
    std::unique_ptr<LineLog> log_;
    std::unique_ptr<ReportFile> file_;   // --report-dir
    std::unique_ptr<SuiteSpool> spool_;  // --report: this port's suite until the report takes it
    QObject context_;                    // the loop thread's: what the worker hands it dies with the port
    std::unique_ptr<QSocketNotifier> drain_;
    LineFormat startLine_;
    std::string openError_;
    std::mutex faultLock_;  // leaf: the line's thread and the worker
    std::string fault_;
    std::int64_t faultAtNs_ = 0;
    // The worker's until the port ends; read on the loop's thread after.
    std::atomic<int> code_{1};
    // down_ makes shutdown run once; ran_ is set when a plan reaches done.
    bool stopped_ = false, failed_ = false, ran_ = false, down_ = false;
    std::int64_t passedCount_ = 0, failedCount_ = 0, skippedCount_ = 0;
    // Set only by a sweep's done; it stays empty for a plan or a send.
    std::optional<std::size_t> finds_;
    ExchangeHost host_;  // last: its worker reaches everything above
};

}  // namespace

int RunPorts(const Options& options, const PortGrant& grant, const Plan* plan, ReportFile* report, SignalQuit& quit) {
    // Checks --baud once, before any port is built, and exits with 2 for a rate the window does
    // not offer.
    if (options.baud && !IsWindowRate(static_cast<std::uint32_t>(std::stoul(*options.baud)))) {
        std::cerr << "tarvix: --baud takes one of the window's rates, not '" << *options.baud << "'\n";
        return 2;
    }
    const std::int64_t startNs = SteadyClock::instance().nowNs();
    // The plan is copied once into a shared_ptr that every port's plan job holds.
    Shared shared(options, plan ? std::make_shared<const Plan>(*plan) : nullptr, quit);
    std::vector<std::unique_ptr<Port>> ports;
    for (const PortEntry& entry : options.ports) {
        ports.push_back(std::make_unique<Port>(entry, grant, shared));
        // A report or log that cannot be made is the command line's fault: nothing was sent.
        if (const std::string refused = ports.back()->prepare(report); !refused.empty()) {
            std::cerr << "tarvix: " << refused << std::endl;
            return 2;
        }
    }
    // Set before any start, since a port may end, and count itself down, before the last port has
    // started.
    shared.running = ports.size();
    for (const auto& p : ports) p->start();
    // Runs the loop until the last port's queued exit or a signal; its code is kept as rc.
    int rc = quit.run();
    // Every port stops at once, then each ends in the order things must stop.
    for (const auto& p : ports) p->stop();
    for (const auto& p : ports) p->shutdown();
    if (report) {
        std::vector<const SuiteSpool*> suites;
        for (const auto& p : ports)
            if (p->spool()) suites.push_back(p->spool());
        try {
            // Only ports holding a spool go into the joined report; its time is the run's time
            // measured from startNs.
            WriteJoinedReport(*report, plan->name, SteadyClock::instance().nowNs() - startNs, suites);
        } catch (const std::exception& e) {
            std::cerr << "tarvix: " << ShownBytes(e.what()) << std::endl;
            // A report that cannot be written fails a run that would otherwise have passed.
            if (rc == 0) rc = 1;
        }
    }
    std::size_t passed = 0;
    for (const auto& p : ports) passed += p->passed();
    // For example: 'tarvix: 3 ports: 2 passed, 1 failed'.
    SayLine("tarvix: " + std::to_string(ports.size()) + (ports.size() == 1 ? " port: " : " ports: ") +
            std::to_string(passed) + " passed, " + std::to_string(ports.size() - passed) + " failed");
    for (const auto& p : ports) SayLine("tarvix:   " + p->name() + ": " + p->summary());
    // A non-zero code from the loop takes precedence over the ports' results.
    if (rc != 0) return rc;
    return passed == ports.size() ? 0 : 1;
}

}  // namespace tarvix
