// view: the Trend tab: a register read polled at an interval, a send job on the line's host (so no
// other job shares the line while it polls), the chosen values drawn over time with Qt Charts (a failed poll a gap and
// a mark), with pause, zoom, a cursor that reads a point, and CSV export.
#pragma once

#include "exchange/host.h"
#include "exchange/poll_values.h"
#include "frame/register_values.h"
#include "view/frame_feed.h"

#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QChart;
class QChartView;
class QComboBox;
class QLabel;
class QLineSeries;
class QPushButton;
class QScatterSeries;
class QSpinBox;
class QTimer;
class QValueAxis;

namespace tarvix {

class FrameView;

class TrendPanel final : public QWidget {
public:
    static constexpr std::size_t kPointLimit = 100'000;  // per series: the oldest go first
    using Send = std::function<void(const std::string& hex)>;
    using Dispatch = std::function<void(const std::function<void()>&)>;
    struct Settings {
        Send send;  // the frame's hex pairs without the CRC, as the request panel sends them
        Dispatch dispatch;
        // The request panel's frame (CRC included), polled when Poll is pressed; empty: none.
        std::function<std::vector<std::uint8_t>()> currentRequest;
        std::int64_t originNs = 0;  // time 0 of the chart, on the line's clock
        std::size_t pointLimit = kPointLimit;
        // Where the poll runs as a job; it outlives the panel. Null: the poll is `send` on a timer
        // and its answers are matched in what the line brought.
        ExchangeHost* host = nullptr;
    };

    explicit TrendPanel(Settings settings, QWidget* parent = nullptr);
    // Stops a running poll job and waits for its end.
    ~TrendPanel() override;

    // Polls the read (CRC included) every `ms` with its values as chosen; a poll whose answer has
    // not come when the next is due is a failure. Throws Exception for a frame that is no register
    // read, and EHostBusy (changing nothing) while another job runs on the host.
    void startPolling(std::vector<std::uint8_t> request, int ms);
    void stopPolling();
    bool polling() const;
    // One poll now: the timer's tick, or a test's.
    void pollOnce();
    // What the line brought (the frame view's feed, paused or not): the poll's request and its answer.
    void take(const std::vector<FeedItem>& items);
    // One exchange of the host's poll job, on the window's thread: its values, or a gap and a mark.
    void takeOutcome(const ExchangeOutcome& outcome);
    // One poll's values at a time on the line's clock; nothing for each value a failed poll lacks.
    void addPoint(std::int64_t atNs, const std::vector<std::optional<RegisterValue>>& values);
    // What is drawn: a type and order of every register (pair, quadruple) the read asks. Clears the chart.
    void choose(ValueChoice choice);

    // Draws what came since the last time (the window does so at most every 100 ms).
    void redraw();
    void setPaused(bool paused);
    // The kept polls as CSV, the header first; each line ends in a newline.
    std::string csv() const;
    void exportTo(const std::string& path) const;
    // The point nearest `at` (chart values) of the nearest series, in words on the cursor label.
    void readPoint(double seconds, double value);

    const std::vector<PolledValue>& watched() const { return watched_; }
    // The series drawn for a watched value: one per run of answers between failures.
    std::vector<QLineSeries*> segmentsOf(std::size_t watched) const;
    QScatterSeries* failureMarks() const { return failures_; }
    QChartView* chartView() const { return view_; }
    QValueAxis* timeAxis() const { return timeAxis_; }
    QValueAxis* valueAxis() const { return valueAxis_; }
    QComboBox* typeBox() const { return type_; }
    QComboBox* orderBox() const { return order_; }
    QSpinBox* intervalBox() const { return interval_; }
    QPushButton* pollButton() const { return poll_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* resetZoomButton() const { return resetZoom_; }
    QPushButton* exportButton() const { return export_; }
    QLabel* cursorLabel() const { return cursor_; }
    QLabel* statusLabel() const { return status_; }

private:
    struct Row {
        std::int64_t atNs;
        std::vector<std::optional<RegisterValue>> values;
    };
    void build();
    void run(const std::function<void()>& handler);
    void pollClicked();
    void choiceChanged();
    void fillOrders();
    void rebuildSeries();
    QLineSeries* newSegment(std::size_t watched);
    void dropOldest();
    void fitAxes();
    void askToExport();
    void showStatus();
    ValueChoice chosen() const;
    void postJob(const std::vector<std::uint8_t>& request, int ms);
    void jobEnded(ExchangeHost::JobId id);

    Settings settings_;
    std::vector<std::uint8_t> request_;  // what is polled, CRC included
    std::uint32_t first_ = 0, count_ = 0;
    std::vector<PolledValue> watched_;
    std::deque<Row> rows_;
    bool awaiting_ = false;
    std::optional<std::int64_t> requestAtNs_;  // the last poll's request on the line
    std::int64_t intervalNs_ = 0;
    std::uint64_t failed_ = 0;
    bool paused_ = false;
    std::vector<std::vector<QLineSeries*>> segments_;  // by watched value
    std::vector<bool> broken_;                         // the next point starts a new segment
    std::uint64_t firstSerial_ = 0, nextSerial_ = 0;   // of rows_.front() and of the next row
    std::uint64_t drawnSerial_ = 0;                    // rows before it are on the chart
    std::vector<std::size_t> droppedPoints_;           // drawn points gone past the bound, by watched value
    std::size_t droppedMarks_ = 0;
    std::optional<double> low_, high_;
    // The host's poll job; the window's thread only.
    bool jobRuns_ = false;
    ExchangeHost::JobId job_ = 0;

    QChart* chart_ = nullptr;
    QChartView* view_ = nullptr;
    QValueAxis* timeAxis_ = nullptr;
    QValueAxis* valueAxis_ = nullptr;
    QScatterSeries* failures_ = nullptr;
    QComboBox* type_ = nullptr;
    QComboBox* order_ = nullptr;
    QSpinBox* interval_ = nullptr;
    QPushButton *poll_ = nullptr, *pause_ = nullptr, *resetZoom_ = nullptr, *export_ = nullptr;
    QLabel* cursor_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer* timer_ = nullptr;
    QTimer* redrawTimer_ = nullptr;
};

// A Trend tab in the view beside the request panel, fed what the view is fed.
TrendPanel* AddTrendPanel(FrameView& view, TrendPanel::Settings settings);
// The view's Trend tab (AddRequestPanel adds one), for a poll asked at start; null where none.
TrendPanel* TrendPanelOf(const FrameView& view);

}  // namespace tarvix
