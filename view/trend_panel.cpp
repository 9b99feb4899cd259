/*
 * Polls one Modbus register read at an interval and charts each polled value over time as line
 * series, with red squares where a poll failed. startPolling checks the request, then either posts
 * a repeating send job to the ExchangeHost, whose outcomes come back queued to takeOutcome, or,
 * with no host, starts a timer whose pollOnce sends through settings_.send and whose answers
 * arrive from the frame view's feed in take. Both paths end in addPoint, which keeps at most
 * pointLimit rows, each numbered by a running serial, and schedules a batched redraw. That redraw
 * removes dropped points from the oldest segments and appends every row from drawnSerial_ on. A
 * change of type, byte order or request clears the rows and rebuilds every series through
 * choiceChanged.
 */
#include "view/trend_panel.h"

#include "exchange/jobs.h"
#include "frame/modbus_reading.h"
#include "frame/modbus_request.h"
#include "platform/errors.h"
#include "view/frame_view.h"
#include "view/save_file.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegend>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace tarvix {
namespace {

// The Modbus CRC's two trailing bytes, which are stripped before a request is decoded or sent as
// hex.
constexpr std::size_t kCrcBytes = 2;
constexpr int kDefaultPollMs = 1000;
constexpr int kLeastPollMs = 10;
// Times on the chart are seconds counted from settings_.originNs.
constexpr double kNsPerSecond = 1e9;
// At most one redraw per 100 ms, because addPoint starts the single-shot timer only when it isn't
// already pending.
constexpr int kRedrawEveryMs = 100;

QPushButton* button(QWidget* parent, const char* name, const char* caption, const char* description) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromLatin1(name));
    // The accessible name drops the & that marks the caption's shortcut key.
    b->setAccessibleName(QString::fromUtf8(caption).remove(QLatin1Char('&')));
    b->setAccessibleDescription(QString::fromLatin1(description));
    return b;
}

// A value is drawn only when it is present and finite. A missing, NaN or infinite value breaks its
// line in redraw.
bool Drawable(const std::optional<RegisterValue>& v) { return v && std::isfinite(PolledNumber(*v)); }

}  // namespace

TrendPanel::TrendPanel(Settings settings, QWidget* parent) : QWidget(parent), settings_(std::move(settings)) {
    build();
}

TrendPanel::~TrendPanel() {
    // With no host there is no job, and job_ stays 0 until one is posted. Otherwise the panel
    // waits for its last posted job to end before it goes.
    if (!settings_.host || job_ == 0) return;
    settings_.host->stopAndWait(job_);
}

void TrendPanel::run(const std::function<void()>& handler) {
    // Every signal connection in build goes through here: the handler runs through
    // settings_.dispatch when that is set, and directly otherwise.
    if (settings_.dispatch)
        settings_.dispatch(handler);
    else
        handler();
}

void TrendPanel::build() {
    setObjectName(QStringLiteral("TrendPanel"));
    setAccessibleName(QStringLiteral("Trend"));
    type_ = new QComboBox(this);
    type_->setObjectName(QStringLiteral("ComboBoxTrendType"));
    type_->setAccessibleName(QStringLiteral("Value type"));
    // Each item keeps its ValueType as int data, which chosen and choose map back.
    for (const ValueType t : {ValueType::Uint16, ValueType::Int16, ValueType::Uint32, ValueType::Int32,
                              ValueType::Float32, ValueType::Uint64, ValueType::Int64, ValueType::Float64})
        type_->addItem(QString::fromUtf8(ValueTypeName(t).data()), static_cast<int>(t));
    order_ = new QComboBox(this);
    order_->setObjectName(QStringLiteral("ComboBoxTrendOrder"));
    order_->setAccessibleName(QStringLiteral("Byte order"));
    interval_ = new QSpinBox(this);
    interval_->setObjectName(QStringLiteral("SpinBoxPollInterval"));
    interval_->setAccessibleName(QStringLiteral("Poll interval"));
    // The poll interval ranges from 10 ms to one hour.
    interval_->setRange(kLeastPollMs, 3'600'000);
    interval_->setValue(kDefaultPollMs);
    interval_->setSuffix(QStringLiteral(" ms"));
    poll_ = button(this, "ButtonPoll", "P&oll", "Send the request panel's read at the interval and draw its values");
    poll_->setCheckable(true);
    pause_ = button(this, "ButtonPauseTrend", "Pa&use chart",
                    "Keep the chart still; the polls go on and are drawn on resume");
    pause_->setCheckable(true);
    resetZoom_ = button(this, "ButtonResetZoom", "&Whole chart", "Undo the zoom: show every point kept");
    export_ = button(this, "ButtonExportTrend", "E&xport CSV\u2026", "Save the time and values of each poll as CSV");
    cursor_ = new QLabel(this);
    cursor_->setObjectName(QStringLiteral("LabelTrendCursor"));
    cursor_->setAccessibleName(QStringLiteral("Point read"));
    cursor_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("LabelTrendStatus"));
    status_->setAccessibleName(QStringLiteral("Polls"));

    // The chart is created without a parent; the QChartView below takes ownership of it.
    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignBottom);
    timeAxis_ = new QValueAxis(chart_);
    timeAxis_->setTitleText(QStringLiteral("s"));
    valueAxis_ = new QValueAxis(chart_);
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(valueAxis_, Qt::AlignLeft);
    // The failed-poll marks live in one scatter series shared by every value; it survives rebuilds
    // and is only cleared by rebuildSeries.
    failures_ = new QScatterSeries(chart_);
    failures_->setName(QStringLiteral("failed poll"));
    failures_->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
    failures_->setMarkerSize(8);
    failures_->setColor(Qt::red);
    chart_->addSeries(failures_);
    failures_->attachAxis(timeAxis_);
    failures_->attachAxis(valueAxis_);
    view_ = new QChartView(chart_, this);
    view_->setObjectName(QStringLiteral("ChartTrend"));
    view_->setAccessibleName(QStringLiteral("Trend chart"));
    view_->setAccessibleDescription(QStringLiteral("The polled values over time; drag to zoom"));
    view_->setRubberBand(QChartView::RectangleRubberBand);
    view_->setRenderHint(QPainter::Antialiasing);

    auto* typeLabel = new QLabel(QStringLiteral("T&ype:"), this);
    typeLabel->setBuddy(type_);
    auto* orderLabel = new QLabel(QStringLiteral("O&rder:"), this);
    orderLabel->setBuddy(order_);
    auto* top = new QHBoxLayout;
    top->addWidget(typeLabel);
    top->addWidget(type_);
    top->addWidget(orderLabel);
    top->addWidget(order_);
    top->addWidget(interval_);
    top->addWidget(poll_);
    top->addStretch(1);
    auto* bottom = new QHBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{pause_, resetZoom_, export_}) bottom->addWidget(w);
    bottom->addWidget(cursor_, 1);
    bottom->addWidget(status_);
    auto* whole = new QVBoxLayout(this);
    whole->addLayout(top);
    whole->addWidget(view_, 1);
    whole->addLayout(bottom);

    // Single-shot: addPoint starts it and redraw stops it, so a burst of polls costs one redraw.
    redrawTimer_ = new QTimer(this);
    redrawTimer_->setSingleShot(true);
    redrawTimer_->setInterval(kRedrawEveryMs);
    connect(redrawTimer_, &QTimer::timeout, this, [this] { run([this] { redraw(); }); });
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { run([this] { pollOnce(); }); });
    connect(poll_, &QPushButton::toggled, this, [this] { run([this] { pollClicked(); }); });
    connect(pause_, &QPushButton::toggled, this, [this](bool on) { run([this, on] { setPaused(on); }); });
    connect(resetZoom_, &QPushButton::clicked, this, [this] { run([this] { fitAxes(); }); });
    connect(export_, &QPushButton::clicked, this, [this] { run([this] { askToExport(); }); });
    // A new type may allow different byte orders, so the order list is refilled before the choice
    // is read.
    connect(type_, &QComboBox::currentIndexChanged, this, [this] {
        run([this] {
            fillOrders();
            choiceChanged();
        });
    });
    connect(order_, &QComboBox::currentIndexChanged, this, [this] { run([this] { choiceChanged(); }); });
    // Fills the orders for the first type without running choiceChanged, since there is no request
    // yet.
    fillOrders();
    showStatus();
}

void TrendPanel::fillOrders() {
    // Blocks order_'s signals so that clearing and refilling the box doesn't run choiceChanged
    // once per item.
    const QSignalBlocker quiet(order_);
    order_->clear();
    const auto type = static_cast<ValueType>(type_->currentData().toInt());
    for (const std::string_view o : OrdersOf(type))
        if (!o.empty()) order_->addItem(QString::fromLatin1(o.data(), static_cast<qsizetype>(o.size())));
    order_->setEnabled(order_->count() > 0);
}

ValueChoice TrendPanel::chosen() const {
    const auto type = static_cast<ValueType>(type_->currentData().toInt());
    const auto order = FindValueOrder(type, order_->currentText().toStdString());
    // An order text that isn't found for the type gives an empty order.
    return {type, order.value_or("")};
}

void TrendPanel::choose(ValueChoice choice) {
    {
        // The type box's signals are blocked so its handler doesn't refill the orders and rebuild
        // on its own; choiceChanged runs after the blocker is gone.
        const QSignalBlocker quietType(type_);
        const int at = type_->findData(static_cast<int>(choice.type));
        // An unknown type leaves the current one selected.
        if (at >= 0) type_->setCurrentIndex(at);
        fillOrders();
        if (!choice.order.empty()) order_->setCurrentText(QString::fromLatin1(choice.order.data()));
    }
    choiceChanged();
}

void TrendPanel::choiceChanged() {
    // The values read from the current register range as the chosen type. With no request yet,
    // count_ is 0 and nothing is watched.
    watched_ = count_ ? PolledValuesOf(first_, count_, {chosen()}) : std::vector<PolledValue>{};
    rows_.clear();
    // Serials only count up: setting firstSerial_ to nextSerial_ leaves no rows kept, and old
    // serials are never reused.
    firstSerial_ = nextSerial_;
    failed_ = 0;
    rebuildSeries();
    showStatus();
}

void TrendPanel::rebuildSeries() {
    // Every segment's series is taken off the chart and deleted; the failures series stays.
    for (auto& segments : segments_)
        for (QLineSeries* series : segments) {
            chart_->removeSeries(series);
            delete series;
        }
    segments_.assign(watched_.size(), {});
    // broken_ starts true, so each value's first drawable point opens a new segment.
    broken_.assign(watched_.size(), true);
    droppedPoints_.assign(watched_.size(), 0);
    droppedMarks_ = 0;
    failures_->clear();
    low_.reset();
    high_.reset();
    // Setting drawnSerial_ to firstSerial_ makes redraw draw every kept row.
    drawnSerial_ = firstSerial_;
    redraw();
}

void TrendPanel::startPolling(std::vector<std::uint8_t> request, int ms) {
    std::variant<ModbusRequest, RequestMisfit> asked = RequestMisfit{};
    // A request must hold more than its 2 CRC bytes and have a good CRC before the rest is
    // decoded. Anything else stays a misfit and is refused below.
    if (request.size() > kCrcBytes && CrcGood(request))
        asked = ModbusRequestFromBytes(std::span(request).first(request.size() - kCrcBytes));
    const ModbusRequest* r = std::get_if<ModbusRequest>(&asked);
    // Only an addressed register read is polled: function 3, 4 or 23, and not a raw request.
    if (!r || r->raw || (r->function != 3 && r->function != 4 && r->function != 23))
        throw Exception("the Trend tab polls a register read: read-holding, read-input or read-write");
    // With a host, the job is posted before any state changes, so an EHostBusy leaves the panel as
    // it was.
    if (settings_.host) postJob(request, ms);
    const bool same = request == request_;
    request_ = std::move(request);
    first_ = r->address;
    count_ = r->count;
    // The same request with values already watched keeps the rows and the chart, so a restart
    // continues the trend; otherwise they are cleared.
    if (!same || watched_.empty()) choiceChanged();
    intervalNs_ = static_cast<std::int64_t>(ms) * 1'000'000;
    awaiting_ = false;
    {
        // Signals are blocked so that setting the button doesn't run pollClicked again.
        const QSignalBlocker quiet(poll_);
        poll_->setChecked(true);
    }
    interval_->setValue(ms);
    // With no host, the panel drives the polls itself through timer_ and pollOnce.
    if (!settings_.host) timer_->start(ms);
    showStatus();
}

void TrendPanel::postJob(const std::vector<std::uint8_t>& request, int ms) {
    // One job per panel: EHostBusy is thrown before anything is posted.
    if (jobRuns_) throw EHostBusy("the Trend tab polls already: nothing started");
    SendJobSettings send;
    // The job gets the request's hex without its last 2 bytes, the CRC.
    send.hex = HexPairs(std::span(request).first(request.size() - kCrcBytes));
    send.repeat = 0;
    send.intervalNs = static_cast<std::int64_t>(ms) * 1'000'000;
    // Told on the window's thread; a call queued for a panel gone is dropped with it.
    send.outcome = [this](int, const ExchangeOutcome& o) {
        // The outcome is captured by value into the queued call, and takeOutcome then runs on the
        // window's thread through run.
        QMetaObject::invokeMethod(
            this, [this, o] { run([this, o] { takeOutcome(o); }); }, Qt::QueuedConnection);
    };
    HostJob job = SendJob(std::move(send));
    job.name = "the Trend tab's poll";
    // The id is shared through an atomic because ended is set up before post returns the id. The
    // queued jobEnded reads it only when the window's thread runs that call.
    auto id = std::make_shared<std::atomic<ExchangeHost::JobId>>(0);
    job.ended = [this, id](int, bool) {
        QMetaObject::invokeMethod(
            this, [this, id] { jobEnded(id->load()); }, Qt::QueuedConnection);
    };
    job_ = settings_.host->post(std::move(job));
    id->store(job_);
    jobRuns_ = true;
}

void TrendPanel::jobEnded(ExchangeHost::JobId id) {
    // A later poll's job runs on: this end is an older one's.
    if (!jobRuns_ || id != job_) return;
    // Reached only when the job ends while still marked running, since stopPolling clears jobRuns_
    // first. The button then goes up without running pollClicked.
    jobRuns_ = false;
    const QSignalBlocker quiet(poll_);
    poll_->setChecked(false);
    showStatus();
}

void TrendPanel::takeOutcome(const ExchangeOutcome& o) {
    // Outcomes that arrive after the request was cleared, or that come from the stop itself, add
    // nothing.
    if (request_.empty() || o.stopped) return;
    // A right outcome whose answer ReadAnswerData accepts for the request becomes a point at the
    // answer's start time.
    if (o.right && o.answer && ReadAnswerData(request_, o.answer->bytes))
        return addPoint(o.answer->startNs, ReadPolledValues(o, watched_));
    // A gap, marked where the request ended (or a poll's time on from the last).
    ++failed_;
    // When requestEndNs tests false, the gap goes one interval past the last row, or at the origin
    // when there are no rows. For example, with the last row 5 s after the origin and 1,000 ms
    // polls, it goes at 6 s.
    const std::int64_t at = o.requestEndNs  ? o.requestEndNs
                            : rows_.empty() ? settings_.originNs
                                            : rows_.back().atNs + intervalNs_;
    // A row with every value empty counts as a failed poll and draws a red mark.
    addPoint(at, std::vector<std::optional<RegisterValue>>(watched_.size()));
}

void TrendPanel::stopPolling() {
    timer_->stop();
    if (jobRuns_) {
        // Stops the job without waiting for its end; the later jobEnded then sees jobRuns_ false
        // and does nothing.
        settings_.host->stop(job_);
        jobRuns_ = false;
    }
    awaiting_ = false;
    const QSignalBlocker quiet(poll_);
    poll_->setChecked(false);
    showStatus();
}

bool TrendPanel::polling() const { return jobRuns_ || timer_->isActive(); }

void TrendPanel::pollClicked() {
    // Unchecked means stop. Checked means start with the request panel's current bytes, which are
    // empty when there is no currentRequest, and startPolling refuses an empty request.
    if (!poll_->isChecked()) return stopPolling();
    const std::vector<std::uint8_t> request =
        settings_.currentRequest ? settings_.currentRequest() : std::vector<std::uint8_t>{};
    try {
        startPolling(request, interval_->value());
    } catch (...) {
        const QSignalBlocker quiet(poll_);
        poll_->setChecked(false);
        throw;
    }
}

void TrendPanel::pollOnce() {
    // Only timer-driven polls send from here; with a host the job sends, so this returns at once.
    if (request_.empty() || !settings_.send || settings_.host) return;
    if (awaiting_) {
        // No answer before the next poll is due: a gap, marked where the request went out.
        const std::int64_t at =
            requestAtNs_.value_or(rows_.empty() ? settings_.originNs : rows_.back().atNs + intervalNs_);
        ++failed_;
        addPoint(at, std::vector<std::optional<RegisterValue>>(watched_.size()));
    }
    awaiting_ = true;
    requestAtNs_.reset();
    // settings_.send gets the hex without the CRC bytes, while take matches the outgoing frame
    // against request_ with them.
    settings_.send(HexPairs(std::span(request_).first(request_.size() - kCrcBytes)));
}

void TrendPanel::take(const std::vector<FeedItem>& items) {
    if (request_.empty()) return;
    for (const FeedItem& item : items) {
        const LoggedFrame* f = std::get_if<LoggedFrame>(&item);
        // Nothing is taken while no poll awaits an answer. That is always so with a host, because
        // only pollOnce sets awaiting_.
        if (!f || !awaiting_) continue;
        // The request's own outgoing frame gives the time at which a later gap is marked.
        if (f->dir == FrameDirection::Out && f->bytes == request_) {
            requestAtNs_ = f->startNs;
            continue;
        }
        if (f->dir != FrameDirection::In || !ReadAnswerData(request_, f->bytes)) continue;
        ExchangeOutcome o;
        o.right = true;
        o.request = request_;
        o.answer = *f;
        // The first matching answer ends the wait, so later answers before the next poll are
        // skipped.
        awaiting_ = false;
        addPoint(f->startNs, ReadPolledValues(o, watched_));
    }
}

void TrendPanel::addPoint(std::int64_t atNs, const std::vector<std::optional<RegisterValue>>& values) {
    rows_.push_back({atNs, values});
    // values is padded with empties or cut to one entry per watched value, so every row indexes
    // the same way.
    rows_.back().values.resize(watched_.size());
    // After this the new row's serial is nextSerial_ - 1 and the oldest row's serial is
    // firstSerial_; rows beyond settings_.pointLimit are then dropped from the front.
    ++nextSerial_;
    while (rows_.size() > settings_.pointLimit) dropOldest();
    // Drawn in batches: a series of 100,000 points redrawn per poll would cost the window its time.
    if (!paused_ && !redrawTimer_->isActive()) redrawTimer_->start();
    showStatus();
}

void TrendPanel::dropOldest() {
    const Row& row = rows_.front();
    // Only a row that has already been drawn has points on the chart to take off; a row not yet
    // drawn simply goes.
    if (firstSerial_ < drawnSerial_) {
        bool failed = true;
        for (std::size_t i = 0; i < watched_.size(); ++i) {
            // A row counts as failed only when no value is present at all. A value that is present
            // but not finite makes neither a point nor a mark.
            if (row.values[i]) failed = false;
            if (Drawable(row.values[i])) ++droppedPoints_[i];
        }
        if (failed && !watched_.empty()) ++droppedMarks_;
    }
    rows_.pop_front();
    ++firstSerial_;
}

void TrendPanel::redraw() {
    // Stopped first, so a direct call such as the one from setPaused cancels a redraw that is
    // still pending.
    redrawTimer_->stop();
    // While paused, rows collect and the dropped counts add up; resuming draws them all together.
    if (paused_) return;
    // What went past the bound, from the oldest segments.
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        std::size_t k = std::exchange(droppedPoints_[i], 0);
        while (k > 0 && !segments_[i].empty()) {
            QLineSeries* oldest = segments_[i].front();
            // Points leave the oldest segment first, at most as many as it holds, and the rest
            // come from the next segment.
            const auto take = std::min<std::size_t>(k, static_cast<std::size_t>(oldest->count()));
            oldest->removePoints(0, static_cast<int>(take));
            k -= take;
            // An emptied segment is deleted unless it is the value's last. The new first segment's
            // legend marker is then shown, because only a value's first marker is visible.
            if (oldest->count() > 0 || segments_[i].size() == 1) continue;
            chart_->removeSeries(oldest);
            delete oldest;
            segments_[i].erase(segments_[i].begin());
            for (QLegendMarker* m : chart_->legend()->markers(segments_[i].front())) m->setVisible(true);
        }
    }
    if (const int marks = static_cast<int>(std::exchange(droppedMarks_, 0)); marks > 0)
        failures_->removePoints(0, std::min(marks, failures_->count()));
    // What came since, a list per segment.
    std::vector<std::pair<QLineSeries*, QList<QPointF>>> added;
    QList<QPointF> marks;
    // Rows dropped before they were drawn are skipped: drawing starts at the oldest kept row or
    // the first undrawn one, whichever is later.
    const std::uint64_t from = std::max(drawnSerial_, firstSerial_);
    for (std::uint64_t serial = from; serial < nextSerial_; ++serial) {
        // A serial's row sits at its distance from firstSerial_ in rows_.
        const Row& row = rows_[static_cast<std::size_t>(serial - firstSerial_)];
        const double x = static_cast<double>(row.atNs - settings_.originNs) / kNsPerSecond;
        bool failed = true;
        for (std::size_t i = 0; i < watched_.size(); ++i) {
            const auto& v = row.values[i];
            if (v) failed = false;
            if (!Drawable(v)) {
                // A missing or non-finite value breaks the line, so the value's next drawable
                // point opens a new segment and leaves a gap.
                broken_[i] = true;
                continue;
            }
            const double y = PolledNumber(*v);
            // The value range grows with every point drawn and does not shrink when rows are
            // dropped; only a rebuild resets it.
            low_ = std::min(low_.value_or(y), y);
            high_ = std::max(high_.value_or(y), y);
            if (broken_[i] || segments_[i].empty()) {
                segments_[i].push_back(newSegment(i));
                broken_[i] = false;
            }
            QLineSeries* series = segments_[i].back();
            // Points are gathered per series. Consecutive points often go to the series touched
            // last, so the search runs only when the series changes.
            if (added.empty() || added.back().first != series) {
                auto it =
                    std::find_if(added.begin(), added.end(), [series](const auto& a) { return a.first == series; });
                if (it == added.end()) {
                    added.push_back({series, {}});
                    it = added.end() - 1;
                }
                it->second.push_back({x, y});
                continue;
            }
            added.back().second.push_back({x, y});
        }
        // A failed row's mark sits at the lowest value drawn so far, or at 0 before any value is
        // drawn.
        if (failed && !watched_.empty()) marks.push_back({x, low_.value_or(0)});
    }
    // One replace each: Qt Charts redraws a whole series for every point appended.
    for (auto& [series, points] : added) series->replace(series->points() + points);
    if (!marks.isEmpty()) failures_->replace(failures_->points() + marks);
    drawnSerial_ = nextSerial_;
    // The axes are refitted after every redraw, so a rubber-band zoom lasts only until the next
    // batch is drawn.
    fitAxes();
}

QLineSeries* TrendPanel::newSegment(std::size_t watched) {
    auto* series = new QLineSeries(chart_);
    series->setName(QString::fromStdString(watched_[watched].name()));
    // A value's later segments take its first segment's colour, so the value still reads as one
    // line.
    const bool later = !segments_[watched].empty();
    if (later) series->setColor(segments_[watched].front()->color());
    chart_->addSeries(series);
    series->attachAxis(timeAxis_);
    series->attachAxis(valueAxis_);
    // One legend entry per value, not per run between failures.
    if (later)
        for (QLegendMarker* m : chart_->legend()->markers(series)) m->setVisible(false);
    // Hovering over a line writes the point nearest to the pointer into the cursor label.
    connect(series, &QLineSeries::hovered, this, [this](const QPointF& p, bool on) {
        if (on) readPoint(p.x(), p.y());
    });
    return series;
}

void TrendPanel::fitAxes() {
    if (rows_.empty()) {
        timeAxis_->setRange(0, 1);
        valueAxis_->setRange(0, 1);
        return;
    }
    const double from = static_cast<double>(rows_.front().atNs - settings_.originNs) / kNsPerSecond;
    const double to = static_cast<double>(rows_.back().atNs - settings_.originNs) / kNsPerSecond;
    // Time runs from the oldest kept row to the newest and spans at least 1 ms, so a single row
    // still gets a range.
    timeAxis_->setRange(from, std::max(to, from + 1e-3));
    const double low = low_.value_or(0), high = high_.value_or(1);
    // A 5% margin on each side. A flat trend gets |high|/20 but at least 1, so 50 shows as 47.5 to
    // 52.5 and 0 as −1 to 1.
    const double margin = high > low ? (high - low) / 20 : std::max(1.0, std::fabs(high) / 20);
    valueAxis_->setRange(low - margin, high + margin);
}

void TrendPanel::setPaused(bool paused) {
    // Syncs the button when the call comes from code, with signals blocked so toggled doesn't call
    // back.
    if (pause_->isChecked() != paused) {
        const QSignalBlocker quiet(pause_);
        pause_->setChecked(paused);
    }
    if (paused_ == paused) return;
    paused_ = paused;
    // Resuming draws everything that came while the chart was paused.
    if (!paused) redraw();
    showStatus();
}

std::vector<QLineSeries*> TrendPanel::segmentsOf(std::size_t watched) const {
    return watched < segments_.size() ? segments_[watched] : std::vector<QLineSeries*>{};
}

std::string TrendPanel::csv() const {
    const PollCsv out(watched_);
    std::string text = out.header() + "\n";
    for (const Row& row : rows_) text += PollCsv::row(row.atNs - settings_.originNs, row.values) + "\n";
    return text;
}

void TrendPanel::exportTo(const std::string& path) const { SaveRowsFile(path, csv()); }

void TrendPanel::askToExport() {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export the polls"), QString(),
                                                      QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty()) exportTo(path.toStdString());
}

void TrendPanel::readPoint(double seconds, double value) {
    std::optional<std::pair<std::size_t, QPointF>> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    // The spans are floored at 1e-9 so a zero-height axis doesn't cause a division by zero.
    const double xSpan = std::max(timeAxis_->max() - timeAxis_->min(), 1e-9);
    const double ySpan = std::max(valueAxis_->max() - valueAxis_->min(), 1e-9);
    for (std::size_t i = 0; i < segments_.size(); ++i)
        for (const QLineSeries* s : segments_[i])
            for (const QPointF& p : s->points()) {
                // The distance is measured in shares of each axis's shown span, so time and value
                // weigh by how far apart they look on screen. Every point of every segment is
                // checked.
                const double d = std::hypot((p.x() - seconds) / xSpan, (p.y() - value) / ySpan);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = {i, p};
                }
            }
    if (!best) {
        cursor_->clear();
        return;
    }
    // Time is shown to 3 decimals and the value to 9 significant digits.
    cursor_->setText(QStringLiteral("%1 at %2 s: %3")
                         .arg(QString::fromStdString(watched_[best->first].name()))
                         .arg(best->second.x(), 0, 'f', 3)
                         .arg(best->second.y(), 0, 'g', 9));
}

void TrendPanel::showStatus() {
    QString s = QStringLiteral("%1 polls kept, %2 failed").arg(rows_.size()).arg(failed_);
    // The interval is shown in whole ms.
    if (polling()) s += QStringLiteral(", polling every %1 ms").arg(intervalNs_ / 1'000'000);
    if (paused_) s += QStringLiteral(", chart paused");
    status_->setText(s);
}

TrendPanel* AddTrendPanel(FrameView& view, TrendPanel::Settings settings) {
    // Created without a parent; addPanel places it as the Trend tab.
    auto* panel = new TrendPanel(std::move(settings));
    view.addPanel(panel, QStringLiteral("&Trend"));
    // Every feed batch the view takes goes to take, which uses it only while a timer poll is
    // waiting for its answer.
    view.whenItemsTaken([panel](const std::vector<FeedItem>& items) { panel->take(items); });
    return panel;
}

TrendPanel* TrendPanelOf(const FrameView& view) {
    // Returns the first Trend panel among the view's tabs, or nullptr when there is none.
    for (int i = 0; i < view.panels()->count(); ++i)
        if (auto* trend = dynamic_cast<TrendPanel*>(view.panels()->widget(i))) return trend;
    return nullptr;
}

}  // namespace tarvix
