// app: program entry: options, the port-I/O backend, the comm control, the window.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "app/headless.h"
#include "app/options.h"
#include "app/privilege.h"
#include "app/signals.h"
#include "commctl/ms_comm.h"
#include "emulator/device_line.h"
#include "emulator/emulated_uart.h"
#include "emulator/flood_line.h"
#include "emulator/pty_line.h"
#include "emulator/vcd_writer.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "trace/frame_log.h"
#include "trace/line_log.h"
#include "uart/direct_port_io.h"
#include "uart/uart.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

using namespace tarvix;

namespace {

// Milliseconds since the kernel started this process: its start time in /proc/self/stat
// (clock ticks since boot, 10 ms steps) against the boot-time clock. Negative if unreadable.
double msSinceProcessStart() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int n = 3; n <= 22 && rest >> field; ++n)
        if (n == 22) {
            timespec now{};
            clock_gettime(CLOCK_BOOTTIME, &now);
            const double startS = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
            return (now.tv_sec + now.tv_nsec / 1e9 - startS) * 1e3;
        }
    return -1;
}

// For --startup-time: on the window's first paint, reports and ends the event loop.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(std::chrono::steady_clock::time_point mainStarted) : mainStarted_(mainStarted) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // Queued, so the paint and its flush to the screen finish first.
            QTimer::singleShot(0, [this] {
                const double sinceMain =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mainStarted_).count();
                char text[160];
                std::snprintf(text, sizeof text,
                              "tarvix: window shown after %.0f ms (process start, /proc/self/stat; "
                              "%.1f ms since main)\n",
                              msSinceProcessStart(), sinceMain);
                WriteStandardOutput(text);
                QApplication::exit(0);
            });
        }
        return false;
    }

private:
    std::chrono::steady_clock::time_point mainStarted_;
    bool seen_ = false;
};

// The line trace tells one listener: the dump and the log both hear it through this.
class TraceTee final : public TraceListener {
public:
    TraceTee(TraceListener* a, TraceListener* b) : a_(a), b_(b) {}
    void traceEvent(const TraceEvent& event) override {
        if (a_) a_->traceEvent(event);
        if (b_) b_->traceEvent(event);
    }

private:
    TraceListener* a_;
    TraceListener* b_;
};

std::string partName(const Options& options, bool emulated) {
    if (emulated) return std::string("emulated ") + UartKindName(options.uartModel);
    char text[48];
    std::snprintf(text, sizeof text, "the UART at 0x%X", static_cast<unsigned>(PortBase.load()));
    return text;
}

std::string lineName(const Options& options, const PtyLine* pty) {
    if (options.uart != Options::Uart::Emulated) return "direct port I/O";
    switch (options.line) {
        case Options::Line::Pty: return "pty " + (pty ? pty->path() : std::string());
        case Options::Line::Loopback: return "loopback";
        case Options::Line::Flood: return "flood";
        case Options::Line::Device: return "device " + options.lineDevice;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const auto mainStarted = std::chrono::steady_clock::now();
    KeepStandardStreamsOpen();
    Options options;
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << e.what() << "\nTry 'tarvix --help'.\n";
        return 2;
    }
    if (options.help) return WriteStandardOutput(UsageText()) ? 0 : 1;
    if (options.version) return WriteStandardOutput("tarvix " TARVIX_VERSION "\n") ? 0 : 1;

    // Headless needs no display: the window is built but never shown.
    if (options.noWindow) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Where the log is standard output, the program's own words go to standard error.
    const bool logOnStdout = options.noWindow || (options.log && *options.log == "-");

    SignalQuit quitOnSignal;
    // Before any Qt code: nothing Qt loads may run with the right to port I/O.
    PortGrant grant;
    try {
        PrivilegeCalls sys = SystemPrivilegeCalls();
        Environment env = ProcessEnvironment();
        ScrubPrivilegedEnvironment(sys, env, std::cerr);
        grant = SettlePortRights(options, sys, ReadIoports(), SerialBasesFromSysfs("/sys/class/tty"));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << e.what() << std::endl;
        return 1;
    }

    // Qt's own options (-platformpluginpath, -style...) are not ours to take from the command line.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    quitOnSignal.watch();
    QApplication::setApplicationName(QStringLiteral("Tarvix"));

    // Declared before the window so they outlive it and its reader; the dump before
    // the UART, so it outlives the trace that tells it.
    std::unique_ptr<VcdWriter> vcd;
    int logFd = -1;
    std::unique_ptr<LineLog> log;
    std::unique_ptr<TraceTee> tee;
    std::unique_ptr<DirectPortIo> direct;
    std::unique_ptr<EmulatedUart> emulated;
    PtyLine* pty = nullptr;  // owned by `emulated`
    DeviceLine* device = nullptr;
    try {
        if (options.log || options.noWindow) logFd = LineLog::OpenLogFile(options.log.value_or("-"));
        if (options.uart == Options::Uart::Emulated) {
            if (options.traceVcd) {
                VcdWriter::Settings trace;
                trace.limitBytes = options.traceLimit;
                vcd = std::make_unique<VcdWriter>(*options.traceVcd, SteadyClock::instance(), trace);
            }
            std::unique_ptr<LineEnd> line;
            if (options.line == Options::Line::Pty) {
                auto ptyLine = std::make_unique<PtyLine>(SteadyClock::instance());
                if (!options.lineLink.empty()) ptyLine->linkAt(options.lineLink);
                const std::string where = "tarvix: the emulated UART's line is " + ptyLine->path() + "\n";
                if (logOnStdout)
                    std::cerr << where << std::flush;
                else
                    WriteStandardOutput(where);
                pty = ptyLine.get();
                line = std::move(ptyLine);
            } else if (options.line == Options::Line::Device) {
                auto d = std::make_unique<DeviceLine>(SteadyClock::instance(), options.lineDevice);
                device = d.get();
                line = std::move(d);
            } else if (options.line == Options::Line::Flood) {
                line = std::make_unique<FloodLine>(SteadyClock::instance());
            } else {
                line = std::make_unique<LoopbackLine>();
            }
            emulated = std::make_unique<EmulatedUart>(SteadyClock::instance(), std::move(line), options.uartModel);
            if (options.fault == Options::Fault::Absent) emulated->setFault(UartFault::Absent);
            if (options.fault == Options::Fault::StuckTransmitter) emulated->setFault(UartFault::StuckTransmitter);
            if (vcd) emulated->trace().setListener(vcd.get());
            SetPortIo(emulated.get());
        } else {
            direct = std::make_unique<DirectPortIo>(grant);
            SetPortIo(direct.get());
        }
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << e.what() << std::endl;
        return 1;
    }

    std::unique_ptr<TMSComm> comm;
    try {
        comm = emulated ? MakeEmulatedComm(*emulated) : MakeSerialComm(options.commDevices);
    } catch (const std::exception& e) {
        std::cerr << "tarvix: the comm control could not be created: " << e.what() << std::endl;
        return 1;
    }

    int rc = 0;
    StandardErrorReport headlessReport;
    {
        TFormTarvix form(std::move(comm), options.noWindow ? &headlessReport : nullptr);
        FirstPaint firstPaint(mainStarted);
        if (options.startupTime) form.installEventFilter(&firstPaint);
        // What the device line has to say also reaches the window's error report, on its own thread.
        if (device)
            device->setNoticeHandler([&form](const std::string& text) {
                QMetaObject::invokeMethod(
                    &form, [&form, text] { form.dispatch([&] { throw Exception(text); }); }, Qt::QueuedConnection);
            });
        form.FormCreate(options.port);
        if (options.baud) {
            const int index = form.ComboBoxBaud->findText(QString::fromStdString(*options.baud));
            if (index < 0) {
                std::cerr << "tarvix: --baud takes one of the window's rates, not '" << *options.baud << "'\n";
                return 2;
            }
            form.ComboBoxBaud->setCurrentIndex(index);
            form.ButtonSet->click();
        }
        std::unique_ptr<HeadlessExchange> headless;
        if (options.noWindow) {
            HeadlessExchange::Settings h;
            h.hex = *options.send;
            h.repeat = options.repeat;
            h.interval = std::chrono::milliseconds(options.intervalMs);
            if (options.replyTimeoutMs) h.replyTimeout = std::chrono::milliseconds(*options.replyTimeoutMs);
            if (pty) h.lineReady = [pty] { return pty->peerPresent(); };
            headless = std::make_unique<HeadlessExchange>(form, headlessReport, SteadyClock::instance(), h);
        }
        if (logFd >= 0) {
            // Opened once the line is set, so its header names the rate Set programmed.
            LineLog::Settings l;
            l.format = options.logJsonl ? LogFormat::Jsonl : LogFormat::Text;
            l.frameGap = options.frameGap;
            l.header.version = TARVIX_VERSION;
            l.header.part = partName(options, emulated != nullptr);
            l.header.line = lineName(options, pty);
            l.header.startUtcIso8601 = CurrentUtcIso8601();
            l.header.traced = emulated != nullptr;
            l.divisor = ProgrammedDivisor();
            if (headless) l.onFrame = [h = headless.get()](const LoggedFrame& f) { h->frameLogged(f); };
            log = std::make_unique<LineLog>(logFd, SteadyClock::instance(), l);
            if (emulated) {
                tee = std::make_unique<TraceTee>(vcd.get(), log.get());
                emulated->trace().setListener(tee.get());
            } else {
                SetLineObserver(log.get());
            }
        }
        if (headless)
            headless->start();
        else
            form.show();
        // Sent once a device program listens on the pty: into the void it would only be lost.
        QTimer sendWhenHeard;
        if (options.send && !headless) {
            QObject::connect(&sendWhenHeard, &QTimer::timeout, &form, [&] {
                if (pty && !pty->peerPresent()) return;
                sendWhenHeard.stop();
                form.EditHex->setText(QString::fromStdString(*options.send));
                form.ButtonHex->click();
                form.ButtonSend->click();
            });
            sendWhenHeard.start(10);
        }
        rc = QApplication::exec();
        if (device) device->setNoticeHandler({});
        form.shutdown();
        // The log's last frames, before the exchange it tells goes.
        if (log) {
            SetLineObserver(nullptr);
            if (emulated) {
                emulated->advance();
                emulated->trace().setListener(vcd.get());
            }
            log->close();
        }
        // As a send's own end does: a transmitter-enable left raised would block the bus.
        if (PortBase.load() != 0) {
            try {
                DtrOff();
            } catch (const std::exception& e) {
                std::cerr << "tarvix: dropping DTR at the end: " << e.what() << std::endl;
            }
        }
    }
    SetPortIo(nullptr);
    if (vcd) {
        emulated->advance();
        emulated->trace().setListener(nullptr);
        vcd->close();
        std::cerr << FormatTurnarounds(vcd->turnarounds()) << std::flush;
    }
    if (logFd > STDERR_FILENO) ::close(logFd);
    return rc;
}
