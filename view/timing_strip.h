// view: the timing strip: one exchange drawn as a logic analyser shows it, DTR, TX and RX
// against time, each character from its start to its stop, the turnaround as dimension lines.
#pragma once

#include "view/frame_rows.h"

#include <QString>
#include <QWidget>

#include <vector>

namespace tarvix {

class TimingStrip final : public QWidget {
public:
    explicit TimingStrip(QWidget* parent = nullptr);

    // Drawn whole at first; its figures become the accessible description.
    void setExchange(StripExchange exchange);
    const StripExchange& exchange() const { return x_; }
    // Shown span, nanoseconds per pixel; zoom() > 1 is closer in.
    double zoom() const { return zoom_; }
    void zoomBy(double factor, double atX);
    void fit();

    // The time scale under the lanes for the span shown: each tick's x and its label ("250 µs",
    // "1.5 ms"), on 1, 2 or 5 steps that follow the zoom.
    struct Tick {
        double x;
        QString label;
    };
    std::vector<Tick> axisTicks() const;
    // The height that shows every lane, the scale, every dimension and the verdicts whole.
    int neededHeight() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    std::int64_t firstNs() const { return firstNs_; }
    std::int64_t lastNs() const { return lastNs_; }
    void measure();
    double xOf(std::int64_t ns) const;
    void panBy(double pixels);
    QString verdictText() const;

    StripExchange x_;
    std::int64_t firstNs_ = 0, lastNs_ = 1;  // the span drawn at zoom 1
    std::int64_t edgeNs_ = 0;                // the exchange's first edge: the scale's zero
    double zoom_ = 1;
    double offsetNs_ = 0;  // the time at the left edge, from firstNs()
    int dragX_ = 0;
};

}  // namespace tarvix
