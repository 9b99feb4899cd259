/*
 * Runs the sweep without the window. start() takes the window's current line as the starting
 * point, prints the plan and routes scan events to standard output (text or JSON lines) and
 * standard error. It then runs the ScanRunner on its own thread. That thread waits for the line to
 * be ready, sweeps, prints a summary and asks the event loop to exit with 0 when a station
 * answered, else 1. stop() stops runner, engine and sender before joining.
 */
#include "app/headless_scan.h"

#include "app/form_tarvix.h"
#include "app/signals.h"
#include "platform/clock.h"
#include "uart/uart.h"

#include <QApplication>
#include <QComboBox>
#include <QMetaObject>

#include <iostream>

namespace tarvix {
namespace {

// Progress on standard error: at each setting's start, and within one this often.
constexpr std::int64_t kProgressEveryNs = 5'000'000'000;

}  // namespace

LineFormat WindowLine(const TFormTarvix& form) {
    return ScanLine(form.ComboBoxBaud->currentText().toUInt(), ProgrammedLineFormat());
}

HeadlessScan::HeadlessScan(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Settings settings)
    : form_(form),
      report_(report),
      clock_(clock),
      settings_(std::move(settings)),
      sender_(form),
      engine_(clock, sender_, {}) {}

// Joins the sweep thread before the members it uses go.
HeadlessScan::~HeadlessScan() { stop(); }

void HeadlessScan::start() {
    if (report_.shown() > 0) {
        // Start-up or Set failed, and said why: nothing can be asked.
        finish(1);
        return;
    }
    // Read here, on the event loop's thread, as WindowLine needs.
    settings_.scan.startLine = WindowLine(form_);
    std::cerr << "tarvix: " << ScanPlanText(settings_.scan) << std::endl;
    ScanEvents events;
    events.progress = [this](const ScanProgress& p) { progress(p); };
    events.found = [this](const ScanFind& f) {
        WriteStandardOutput((settings_.jsonl ? ScanFindJson(f) : ScanFindText(f)) + "\n");
    };
    events.noted = [this](const ScanNote& n) {
        WriteStandardOutput((settings_.jsonl ? ScanNoteJson(n) : ScanNoteText(n)) + "\n");
    };
    events.refused = [](const LineFormat& l) {
        std::cerr << "tarvix: Set refused " << ScanLineText(l) << "; the sweep ends there" << std::endl;
    };
    // Built before the thread starts, so run() always finds it.
    runner_ = std::make_unique<ScanRunner>(engine_, sender_, clock_, settings_.scan, events);
    thread_ = std::thread([this] { run(); });
}

void HeadlessScan::stop() {
    // Set first, so run() skips its summary and exit once its waits return.
    stopping_ = true;
    if (runner_) runner_->stop();
    engine_.stop();
    // Releases a wait on a step the window's thread has not started, so the join can finish.
    sender_.stop();
    if (thread_.joinable()) thread_.join();
}

void HeadlessScan::progress(const ScanProgress& p) {
    const std::int64_t now = clock_.nowNs();
    // Each setting when first reached in a pass (the likely order comes back to them), else this often.
    const bool reached =
        p.pass != lastPass_ || lastSetting_ == static_cast<std::size_t>(-1) || p.setting > lastSetting_;
    if (!reached && now - lastProgressNs_ < kProgressEveryNs) return;
    // A new pass forgets the furthest setting, so its first setting is told.
    if (p.pass != lastPass_) lastSetting_ = static_cast<std::size_t>(-1);
    lastPass_ = p.pass;
    if (reached) lastSetting_ = p.setting;
    lastProgressNs_ = now;
    std::cerr << "tarvix: sweep: " << ScanProgressText(p) << std::endl;
}

void HeadlessScan::run() {
    // A false wait with no stop means the line never became ready.
    if (!WaitForLine(clock_, settings_.lineReady, stopping_)) {
        if (!stopping_) finish(1);
        return;
    }
    const ScanResult r = runner_->run();
    if (stopping_) return;
    std::cerr << "tarvix: sweep: " << ScanEndText(r, runner_->settings()) << std::endl;
    WriteStandardOutput(settings_.jsonl ? ScanSummaryJson(r) + "\n" : ScanSummaryText(r, runner_->settings()));
    // An empty list of finds means no station answered: exit 1.
    finish(r.finds.empty() ? 1 : 0);
}

void HeadlessScan::finish(int code) {
    QMetaObject::invokeMethod(
        qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace tarvix
