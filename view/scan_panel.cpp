/*
 * Runs a line sweep from a tab: rates, formats, stations, latency and a stop-at-first option are
 * parsed into ScanSettings, and start posts a ScanJob to settings_.host. The job's events arrive
 * off the window's thread and are re-posted through post as queued calls. Widgets are touched only
 * on the panel's thread. The job's done callback stores the result in a shared Swept, and its
 * ended callback posts finished, which reads that result, clears running_ and unlocks the
 * controls. Only one sweep runs at a time, and the destructor waits for a running one to end.
 */
#include "view/scan_panel.h"

#include "exchange/jobs.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <string>

namespace tarvix {
namespace {

// Upper bound of the latency box: 10 seconds.
constexpr int kLongestLatencyMs = 10'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// Joins the default rates with commas and no spaces; rates 9600 and 19200 would give "9600,19200".
std::string ratesText() {
    std::string out;
    for (const std::uint32_t r : ScanDefaultRates()) out += (out.empty() ? "" : ",") + std::to_string(r);
    return out;
}

QLineEdit* field(QWidget* parent, const char* name, const std::string& text, const char* description) {
    auto* e = new QLineEdit(QString::fromStdString(text), parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setAccessibleDescription(QString::fromLatin1(description));
    return e;
}

}  // namespace

ScanPanel::ScanPanel(Settings settings, QWidget* parent) : QWidget(parent), settings_(std::move(settings)) { build(); }

// Waits on the host for a running job to end, because the job's callbacks capture this.
ScanPanel::~ScanPanel() {
    if (!running_) return;
    settings_.host->stopAndWait(job_);
}

void ScanPanel::build() {
    setObjectName(QStringLiteral("ScanPanel"));
    setAccessibleName(QStringLiteral("Sweep"));
    rates_ = field(this, "EditScanRates", ratesText(), "The baud rates to try, apart by commas, most likely first");
    formats_ = field(this, "EditScanFormats", "8N1,8E1,8O1,8N2", "The frame shapes to try at each rate");
    stations_ = field(this, "EditScanStations", "1-247",
                      "The stations to ask, such as 1-247 or 10-20,100; 0 and 248 to 255 when named");
    latency_ = new QSpinBox(this);
    latency_->setObjectName(QStringLiteral("SpinScanLatency"));
    latency_->setRange(0, kLongestLatencyMs);
    // The default latency is converted from nanoseconds to whole milliseconds by integer division.
    latency_->setValue(static_cast<int>(kScanDefaultLatencyNs / kNsPerMs));
    latency_->setSuffix(QStringLiteral(" ms"));
    latency_->setAccessibleDescription(QString::fromStdString(
        "How long a device may take to begin its answer after the line's silence, in the full "
        "pass after a quick one at " +
        std::to_string(kScanQuickLatencyNs / kNsPerMs) + " ms; the likely settings and low stations come first"));
    first_ = new QCheckBox(QStringLiteral("Sta&y at the first station found"), this);
    first_->setObjectName(QStringLiteral("CheckBoxScanFirst"));
    first_->setAccessibleDescription(
        QStringLiteral("End the sweep at the first station that answers and leave the line at its rate and format"));

    auto* form = new QFormLayout;
    const auto row = [&](const char* caption, QWidget* w) {
        auto* label = new QLabel(QString::fromUtf8(caption), this);
        label->setBuddy(w);
        form->addRow(label, w);
    };
    row("&Rates:", rates_);
    row("For&mats:", formats_);
    row("Sta&tions:", stations_);
    row("L&atency:", latency_);
    form->addRow(first_);

    start_ = new QPushButton(QStringLiteral("S&weep"), this);
    start_->setObjectName(QStringLiteral("ButtonScanStart"));
    start_->setAccessibleDescription(QStringLiteral(
        "Ask every station at every rate and format for one register, the likely settings first, a quick pass "
        "and then one at the latency"));
    stop_ = new QPushButton(QStringLiteral("St&op"), this);
    stop_->setObjectName(QStringLiteral("ButtonScanStop"));
    stop_->setAccessibleDescription(QStringLiteral("End the sweep now; the line goes back to the window's rate"));
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("ScanProgress"));
    progress_->setAccessibleName(QStringLiteral("Sweep progress"));
    // A placeholder range until start sets it to the planned number of probes.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("LabelScanStatus"));
    status_->setAccessibleName(QStringLiteral("Sweep status"));
    status_->setWordWrap(true);
    results_ = new QPlainTextEdit(this);
    results_->setObjectName(QStringLiteral("ScanResults"));
    results_->setAccessibleName(QStringLiteral("Stations found"));
    results_->setReadOnly(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addWidget(progress_, 1);
    auto* all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addLayout(buttons);
    all->addWidget(status_);
    all->addWidget(results_, 1);

    connect(start_, &QPushButton::clicked, this, [this] { run([this] { start(); }); });
    connect(stop_, &QPushButton::clicked, this, [this] { run([this] { stop(); }); });
    // The panel starts idle: Sweep on, Stop off, settings editable.
    showRunning(false);
}

void ScanPanel::run(const std::function<void()>& handler) {
    if (settings_.dispatch)
        settings_.dispatch(handler);
    else
        handler();
}

// Queued to this object's thread, so host-side callbacks never touch widgets directly.
void ScanPanel::post(std::function<void()> call) {
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void ScanPanel::showRunning(bool running) {
    start_->setEnabled(!running);
    stop_->setEnabled(running);
    for (QWidget* w : {static_cast<QWidget*>(rates_), static_cast<QWidget*>(formats_), static_cast<QWidget*>(stations_),
                       static_cast<QWidget*>(latency_), static_cast<QWidget*>(first_)})
        w->setEnabled(!running);
}

void ScanPanel::start() {
    // A second Start while a job runs does nothing.
    if (running()) return;
    ScanSettings s;
    s.rates = ParseScanRates(rates_->text().toStdString());
    s.shapes = ParseScanShapes(formats_->text().toStdString());
    s.stations = ParseScanStations(stations_->text().toStdString());
    // Milliseconds to nanoseconds: 250 ms becomes 250,000,000 ns.
    s.latencyNs = latency_->value() * kNsPerMs;
    s.firstOnly = first_->isChecked();
    // The line's current setting is passed along only when a currentLine callback is set.
    if (settings_.currentLine) s.startLine = settings_.currentLine();
    // Counted before posting, so the progress bar's maximum matches the plan.
    const std::size_t probes = ScanPlannedProbes(s);

    ScanEvents events;
    // Each event copies its data into the posted call, since the original belongs to the host's
    // thread.
    events.progress = [this](const ScanProgress& p) {
        post([this, p] {
            progress_->setValue(static_cast<int>(p.probesDone));
            status_->setText(QString::fromStdString(ScanProgressText(p)));
        });
    };
    events.found = [this](const ScanFind& f) {
        post([this, line = ScanFindText(f)] { results_->appendPlainText(QString::fromStdString(line)); });
    };
    events.noted = [this](const ScanNote& n) {
        post([this, line = ScanNoteText(n)] { results_->appendPlainText(QString::fromStdString(line)); });
    };
    events.refused = [this](const LineFormat& l) {
        post([this, line = "Set refused " + ScanLineText(l)] {
            results_->appendPlainText(QString::fromStdString(line));
        });
    };
    // Told once the host takes jobs again, so the next Start is not refused.
    struct Swept {
        ScanResult result;
        ScanSettings settings;
    };
    // Shared by the done and ended callbacks: done stores the result, and ended posts finished,
    // which reads it.
    auto swept = std::make_shared<Swept>();
    ScanJobSettings job;
    job.scan = s;
    job.events = events;
    job.done = [swept](const ScanResult& r, const ScanSettings& settings) { *swept = {r, settings}; };
    HostJob hosted = ScanJob(std::move(job));
    // ended's arguments are ignored; finished takes its result from swept.
    hosted.ended = [this, swept](int, bool) { post([this, swept] { finished(swept->result, swept->settings); }); };
    // The id is kept for stop and for the destructor's stopAndWait.
    job_ = settings_.host->post(std::move(hosted));
    running_ = true;
    results_->clear();
    // The bar counts probes, so it fills once every planned probe is done.
    progress_->setRange(0, static_cast<int>(probes));
    progress_->setValue(0);
    status_->setText(QString::fromStdString(ScanPlanText(s)));
    showRunning(true);
}

// Only asks the host to stop; running_ stays true and Sweep stays off until finished runs.
void ScanPanel::stop() {
    if (running_) settings_.host->stop(job_);
}

void ScanPanel::finished(const ScanResult& r, const ScanSettings& swept) {
    running_ = false;
    // A stopped sweep leaves the bar where it stopped; a completed one fills it.
    if (!r.stopped) progress_->setValue(progress_->maximum());
    results_->appendPlainText(QString::fromStdString(ScanSummaryText(r, swept)).trimmed());
    status_->setText(QString::fromStdString(ScanEndText(r, swept)));
    showRunning(false);
}

}  // namespace tarvix
