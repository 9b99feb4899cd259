/*
 * Draws one StripExchange the way a logic analyser shows it: DTR, TX and RX lanes over one time
 * axis, with dimension lines and verdict text below them. setExchange stores the exchange, measure
 * finds the padded time range shown at zoom 1, and fit resets the zoom and offset. Every drawing
 * step maps a time to a pixel through xOf, which reads zoom_ and offsetNs_. The wheel, the keys
 * and a drag change only those two fields, through zoomBy and panBy, which clamp them so the view
 * stays inside the measured range and then ask for a repaint.
 */
#include "view/timing_strip.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tarvix {
namespace {

constexpr int kLabelWidth = 44;
constexpr int kMargin = 12;
constexpr int kLaneHeight = 22;
constexpr int kLaneGap = 14;
constexpr int kDtrTop = 22;
// Each lane sits one lane height and one gap below the lane above it, so TX starts at 58 px, RX at
// 94, the axis at 124 and the first dimension row at 158.
constexpr int kTxTop = kDtrTop + kLaneHeight + kLaneGap;
constexpr int kRxTop = kTxTop + kLaneHeight + kLaneGap;
constexpr int kAxisTop = kRxTop + kLaneHeight + 8;
constexpr int kAxisHeight = 22;
constexpr int kDimensionsTop = kAxisTop + kAxisHeight + 12;
// The least room between two ticks, so their labels don't run together; axisTicks turns this into
// a time step.
constexpr double kLeastTickPixels = 70;
constexpr int kDimensionStep = 16;
// The zoom ceiling: at most a millionth of the measured range can fill the plot.
constexpr double kMostZoom = 1e6;
// Each wheel notch or + key scales the zoom by this factor, so two notches give 1.5625.
constexpr double kWheelStep = 1.25;
// measure pads each side of the exchange by a fortieth of its length.
constexpr std::int64_t kPadShare = 40;
// A span narrower than this many pixels is drawn as a bare edge instead of a box.
constexpr double kNarrowPixels = 6;
// Above this many TX and RX spans together, paintEvent turns antialiasing off.
constexpr std::size_t kMostSmoothSpans = 128;

// The line of one signal: high or low between two pixel positions.
void DrawLevel(QPainter& p, double x0, double x1, int top, bool high) {
    // High is the lane's top edge and low is its bottom edge, as on a scope trace.
    const double y = high ? top : top + kLaneHeight;
    p.drawLine(QPointF(x0, y), QPointF(x1, y));
}

}  // namespace

TimingStrip::TimingStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TimingStrip"));
    setAccessibleName(QStringLiteral("Timing strip"));
    // Strong focus, so the zoom and pan keys reach the strip after a click or a Tab.
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QStringLiteral("The selected exchange: wheel or + and - to zoom, arrows or drag to move, 0 to fit"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    // Starts from a default StripExchange, so the range, height and zoom are set by the same path
    // as any later exchange.
    setExchange({});
}

QString TimingStrip::verdictText() const {
    std::string v;
    // Joins the verdicts with "; ". With no verdicts the result is an empty QString, so
    // neededHeight and paintEvent add nothing for them.
    for (const auto& s : x_.verdicts) v += (v.empty() ? "" : "; ") + s;
    return v.empty() ? QString() : QString::fromStdString("Verdicts: " + v);
}

int TimingStrip::neededHeight() const {
    // Room for the lanes, the axis and one row per dimension, plus the verdicts wrapped to the
    // strip's width less 8 px (never narrower than 100). For example, three dimensions and no
    // verdicts need 158 + 48 + 8 = 214 px.
    int h = kDimensionsTop + static_cast<int>(x_.dimensions.size()) * kDimensionStep;
    const QString v = verdictText();
    if (!v.isEmpty())
        h += fontMetrics().boundingRect(QRect(0, 0, std::max(100, width() - 8), 10000), Qt::TextWordWrap, v).height();
    return h + 8;
}

QSize TimingStrip::sizeHint() const {
    // Prefers room for at least four dimension rows (246 px), even when fewer are drawn.
    return {720, std::max(neededHeight(), kDimensionsTop + 4 * kDimensionStep + 24)};
}
QSize TimingStrip::minimumSizeHint() const { return {240, neededHeight()}; }

std::vector<TimingStrip::Tick> TimingStrip::axisTicks() const {
    std::vector<Tick> ticks;
    const double plot = std::max(1, width() - kLabelWidth - 2 * kMargin);
    // The time shown across the plot is the measured range divided by the zoom.
    const double span = static_cast<double>(lastNs() - firstNs()) / zoom_;
    if (span <= 0) return ticks;
    // The smallest 1-2-5 step that leaves room for its label.
    const double least = span * kLeastTickPixels / plot;
    double step = std::pow(10.0, std::floor(std::log10(least)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (step * m >= least) {
            step *= m;
            break;
        }
    // The step is never finer than one nanosecond, however far the zoom goes in.
    step = std::max(step, 1.0);
    const bool millis = step >= 1e5;  // 0.1 ms steps and up read in ms
    const double from = static_cast<double>(firstNs()) + offsetNs_;
    // Zero at the exchange's first edge; the labels' decimals as the step needs.
    const double unit = millis ? 1e6 : 1e3;
    // Enough decimals to show one step: 0.1 ms needs one and 50 µs needs none. The tiny
    // subtraction keeps a step that is an exact power of ten from gaining an extra decimal through
    // log10 rounding.
    const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step / unit) - 1e-9)));
    const double zero = static_cast<double>(edgeNs_);
    // Starts at the first step multiple at or after the left edge, counted from the first edge,
    // and runs to the right edge. Each tick's time is mapped back to pixels the same way as in
    // xOf.
    for (double t = std::ceil((from - zero) / step) * step; t <= from - zero + span; t += step)
        ticks.push_back(
            {kLabelWidth + kMargin + (t + zero - from) / span * plot,
             QString::number(t / unit, 'f', decimals) + (millis ? QStringLiteral(" ms") : QStringLiteral(" \u00b5s"))});
    return ticks;
}

void TimingStrip::setExchange(StripExchange exchange) {
    x_ = std::move(exchange);
    setAccessibleDescription(QString::fromStdString(x_.description()));
    // The range is set first, then the height, then fit's reset, so a zoom or pan from the
    // previous exchange is not carried over.
    measure();
    // Never squeezed below what it draws: the splitter keeps the rest for the table.
    setMinimumHeight(neededHeight());
    updateGeometry();
    fit();
}

void TimingStrip::measure() {
    // The earliest start and the latest end over both lanes' characters and the DTR edges. DTR up
    // can only lower the start, and DTR down can only raise the end.
    std::int64_t first = INT64_MAX, last = INT64_MIN;
    for (const auto* lane : {&x_.tx, &x_.rx})
        for (const auto& s : *lane) {
            first = std::min(first, s.startNs);
            last = std::max(last, s.endNs);
        }
    if (x_.dtrUpNs) first = std::min(first, *x_.dtrUpNs);
    if (x_.dtrDownNs) last = std::max(last, *x_.dtrDownNs);
    // Nothing to draw: a 0 to 1 ns range keeps every division by the span nonzero.
    if (first == INT64_MAX) {
        firstNs_ = 0;
        lastNs_ = 1;
        edgeNs_ = 0;
        return;
    }
    edgeNs_ = first;
    // A little idle line before and after, so the first and last edges show.
    const std::int64_t pad = (last - first) / kPadShare;
    firstNs_ = first - pad;
    // The +1 keeps the range nonzero when every edge falls on one instant.
    lastNs_ = std::max(last + pad, firstNs_ + 1);
}

void TimingStrip::fit() {
    zoom_ = 1;
    offsetNs_ = 0;
    update();
}

double TimingStrip::xOf(std::int64_t ns) const {
    const double plot = std::max(1, width() - kLabelWidth - 2 * kMargin);
    const double span = static_cast<double>(lastNs() - firstNs()) / zoom_;
    // A time's pixel is its distance from the left edge's time (firstNs plus offsetNs_), divided
    // by the shown span and multiplied by the plot width. Times outside the view map outside the
    // plot and are clipped in paintEvent.
    return kLabelWidth + kMargin + (static_cast<double>(ns - firstNs()) - offsetNs_) / span * plot;
}

void TimingStrip::zoomBy(double factor, double atX) {
    const double plot = std::max(1, width() - kLabelWidth - 2 * kMargin);
    const double whole = static_cast<double>(lastNs() - firstNs());
    // at is the time, from firstNs, under atX before the zoom. The new offset puts that same time
    // back under atX and is then clamped so the view stays inside the range. Zooming ×2 about the
    // plot's middle from zoom 1 gives an offset of whole/4, which shows the middle half.
    const double at = offsetNs_ + (atX - kLabelWidth - kMargin) / plot * whole / zoom_;
    zoom_ = std::clamp(zoom_ * factor, 1.0, kMostZoom);
    offsetNs_ = std::clamp(at - (atX - kLabelWidth - kMargin) / plot * whole / zoom_, 0.0, whole - whole / zoom_);
    update();
}

void TimingStrip::panBy(double pixels) {
    const double plot = std::max(1, width() - kLabelWidth - 2 * kMargin);
    const double whole = static_cast<double>(lastNs() - firstNs());
    // Positive pixels move the view later in time. At zoom 1 the upper bound whole - whole/zoom is
    // zero, so panning does nothing until the view is zoomed in.
    offsetNs_ = std::clamp(offsetNs_ + pixels / plot * whole / zoom_, 0.0, whole - whole / zoom_);
    update();
}

void TimingStrip::wheelEvent(QWheelEvent* event) {
    // One step per 120 units of angle, which is one wheel notch. Smaller deltas truncate to zero,
    // and the event is then left unaccepted.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0) return;
    // Zooms about the pointer; a negative step count divides the zoom, which zooms out.
    zoomBy(std::pow(kWheelStep, steps), event->position().x());
    event->accept();
}

void TimingStrip::keyPressEvent(QKeyEvent* event) {
    const double middle = width() / 2.0;
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal: zoomBy(kWheelStep, middle); break;
        case Qt::Key_Minus: zoomBy(1 / kWheelStep, middle); break;
        case Qt::Key_0: fit(); break;
        // The arrow keys pan by an eighth of the widget's width.
        case Qt::Key_Left: panBy(-width() / 8.0); break;
        case Qt::Key_Right: panBy(width() / 8.0); break;
        // Other keys go to QWidget's handler unaccepted, so they can reach the parent.
        default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void TimingStrip::mousePressEvent(QMouseEvent* event) {
    dragX_ = static_cast<int>(event->position().x());
    // Takes focus so the keys work after a click.
    setFocus(Qt::MouseFocusReason);
}

void TimingStrip::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const int x = static_cast<int>(event->position().x());
    // dragX_ - x is positive when the pointer moves left, which moves the view later in time, so
    // the trace follows the pointer.
    panBy(dragX_ - x);
    dragX_ = x;
}

void TimingStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Smooth edges where few characters show; a long frame's hundreds are drawn plain.
    p.setRenderHint(QPainter::Antialiasing, x_.tx.size() + x_.rx.size() <= kMostSmoothSpans);
    const QPalette& pal = palette();
    const QColor ink = pal.color(QPalette::Text);
    const QColor faint = pal.color(QPalette::Mid);
    p.setPen(ink);
    const QFontMetrics fm = p.fontMetrics();
    if (x_.empty()) {
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Select a frame or turnaround row to draw its exchange"));
        return;
    }
    const double left = kLabelWidth + kMargin, right = width() - kMargin;
    p.drawText(QRectF(4, 4, width() - 8, 16), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString("Exchange at " + TimeText(x_.atNs) +
                                      (x_.fromTrace ? ", from the line trace"
                                                    : ", from the reader's and SendBlock's times (no line trace)")));
    // DTR: high while up.
    p.drawText(QRectF(4, kDtrTop, kLabelWidth, kLaneHeight), Qt::AlignVCenter, QStringLiteral("DTR"));
    p.drawText(QRectF(4, kTxTop, kLabelWidth, kLaneHeight), Qt::AlignVCenter, QStringLiteral("TX"));
    p.drawText(QRectF(4, kRxTop, kLabelWidth, kLaneHeight), Qt::AlignVCenter, QStringLiteral("RX"));
    // Clips to the plot, so lines whose xOf falls beyond either edge don't cross the lane labels
    // or the margin.
    p.setClipRect(QRectF(left - 1, 0, right - left + 2, height()));
    QPen line(ink, 1.5);
    p.setPen(line);
    // DTR is drawn only when both its up and down times are known: low, a rising edge, high, a
    // falling edge, then low again.
    if (x_.dtrUpNs && x_.dtrDownNs) {
        const double up = xOf(*x_.dtrUpNs), down = xOf(*x_.dtrDownNs);
        DrawLevel(p, left, up, kDtrTop, false);
        p.drawLine(QPointF(up, kDtrTop), QPointF(up, kDtrTop + kLaneHeight));
        DrawLevel(p, up, down, kDtrTop, true);
        p.drawLine(QPointF(down, kDtrTop), QPointF(down, kDtrTop + kLaneHeight));
        DrawLevel(p, down, right, kDtrTop, false);
    } else {
        p.setPen(faint);
        p.drawText(QRectF(left, kDtrTop, right - left, kLaneHeight), Qt::AlignVCenter, QStringLiteral("(no Send)"));
        p.setPen(line);
    }

    // TX and RX: idle high; each character low from its start bit, a box to its stop bit's end.
    auto lane = [&](const std::vector<StripExchange::Span>& spans, int top) {
        // at is the x the lane's line has reached so far; the idle high line fills from there to
        // the next character's start.
        double at = left;
        for (const auto& s : spans) {
            const double x0 = xOf(s.startNs), x1 = xOf(s.endNs);
            // A character wholly outside the plot draws nothing.
            if (x1 < left || x0 > right) {
                at = std::max(at, x1);
                continue;
            }
            if (x0 > at) DrawLevel(p, at, x0, top, true);
            if (x1 - x0 < kNarrowPixels) {
                // Too narrow for a box and its label (a long frame seen whole): its start edge only.
                p.drawLine(QPointF(x0, top), QPointF(x0, top + kLaneHeight));
                DrawLevel(p, x0, x1, top, false);
                at = x1;
                continue;
            }
            // The box's pointed ends slope at most 3 px, and less on a narrow box so the two
            // points don't cross.
            const double slant = std::min(3.0, (x1 - x0) / 4);
            QPainterPath box;
            box.moveTo(x0, top + kLaneHeight / 2.0);
            box.lineTo(x0 + slant, top);
            box.lineTo(x1 - slant, top);
            box.lineTo(x1, top + kLaneHeight / 2.0);
            box.lineTo(x1 - slant, top + kLaneHeight);
            box.lineTo(x0 + slant, top + kLaneHeight);
            box.closeSubpath();
            using Mark = StripExchange::Span::Mark;
            // The fill follows the span's mark: reddish for BadCrc, light blue for Crc, and the
            // palette's alternate base otherwise.
            p.fillPath(box, s.mark == Mark::BadCrc ? QColor(0xF4, 0xB4, 0xB4)
                            : s.mark == Mark::Crc  ? QColor(0xD8, 0xE8, 0xF8)
                                                   : pal.color(QPalette::AlternateBase));
            p.drawPath(box);
            // The start bit's edge and the stop bit's end, as ticks above the lane.
            p.drawLine(QPointF(x0, top - 4), QPointF(x0, top));
            p.drawLine(QPointF(x1, top - 4), QPointF(x1, top));
            const QString label = QString::fromStdString(s.label);
            // The label is shown only when it fits inside the box with 4 px to spare.
            if (fm.horizontalAdvance(label) + 4 < x1 - x0)
                p.drawText(QRectF(x0, top, x1 - x0, kLaneHeight), Qt::AlignCenter, label);
            at = x1;
        }
        // Idle high from the last character drawn to the plot's right edge.
        if (at < right) DrawLevel(p, at, right, top, true);
    };
    lane(x_.tx, kTxTop);
    lane(x_.rx, kRxTop);

    // The time scale, following the zoom.
    p.setPen(QPen(ink, 1));
    p.drawLine(QPointF(left, kAxisTop), QPointF(right, kAxisTop));
    for (const Tick& t : axisTicks()) {
        p.drawLine(QPointF(t.x, kAxisTop), QPointF(t.x, kAxisTop + 4));
        const double w = fm.horizontalAdvance(t.label);
        // Each label is centred on its tick but kept inside the plot.
        p.drawText(QPointF(std::clamp(t.x - w / 2, left, right - w), kAxisTop + 6 + fm.ascent()), t.label);
    }

    // The figures as dimension lines: arrows between the two times, the value beside them.
    int y = kDimensionsTop;
    // One row per dimension, 16 px apart from kDimensionsTop, with dashed guides running up from
    // each of the two times to the top of the DTR lane.
    for (const auto& d : x_.dimensions) {
        const double x0 = xOf(d.fromNs), x1 = xOf(d.toNs);
        p.setPen(QPen(faint, 1, Qt::DashLine));
        p.drawLine(QPointF(x0, kDtrTop), QPointF(x0, y));
        p.drawLine(QPointF(x1, kDtrTop), QPointF(x1, y));
        p.setPen(QPen(ink, 1));
        p.drawLine(QPointF(x0, y), QPointF(x1, y));
        // Arrowheads are at most 4 px long and never more than half the line, with their tips at
        // the two times. dir flips them when toNs comes before fromNs.
        const double head = std::min(4.0, std::abs(x1 - x0) / 2);
        const double dir = x1 >= x0 ? 1 : -1;
        p.drawLine(QPointF(x0, y), QPointF(x0 + dir * head, y - 3));
        p.drawLine(QPointF(x0, y), QPointF(x0 + dir * head, y + 3));
        p.drawLine(QPointF(x1, y), QPointF(x1 - dir * head, y - 3));
        p.drawLine(QPointF(x1, y), QPointF(x1 - dir * head, y + 3));
        const QString label = QString::fromStdString(d.label);
        // Beside the line's right end, or its left where the strip ends first.
        const double w = fm.horizontalAdvance(label);
        double textX = std::max(x0, x1) + 6;
        if (textX + w > right) textX = std::max(left, std::min(x0, x1) - 6 - w);
        p.drawText(QPointF(textX, y + fm.ascent() / 2.0 - 1), label);
        y += kDimensionStep;
    }
    // Clipping goes off so the verdicts can use the whole width below the last dimension row.
    p.setClipping(false);
    if (const QString v = verdictText(); !v.isEmpty())
        p.drawText(QRectF(4, y, width() - 8, height() - y), Qt::TextWordWrap, v);
}

}  // namespace tarvix
