// view: the frame view, a window of its own beside the form: one row per frame and per Send's
// turnaround, live and bounded, the timing strip of the selected exchange, and a place for panels.
#pragma once

#include "trace/frame_log.h"
#include "trace/line_log.h"
#include "view/frame_feed.h"
#include "view/frame_rows.h"
#include "view/timing_strip.h"

#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFontMetrics;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableView;
class QTimer;

namespace tarvix {

// Hex bytes too wide for `room` pixels: the first and last ones with the count, as
// "11 03 14 … 09 CD 51, 25 bytes"; as many at each end as fit.
QString ElidedBytesText(const QString& hex, const QFontMetrics& metrics, int room);

class FrameView final : public QWidget {
public:
    using Dispatch = std::function<void(const std::function<void()>&)>;
    struct Settings {
        LogHeader header;  // a saved file's first line
        std::int64_t originNs = 0;
        std::size_t rowLimit = FrameRowModel::kRowLimit;
        // How often the window takes what the feed holds; zero: only drain() (tests).
        std::chrono::milliseconds drainEvery{50};
        // Where a handler's failure goes (the form's one wrapper); empty: it is not caught here.
        Dispatch dispatch;
        // Where the column widths the user set are kept between runs (QSettings); empty: not kept.
        QString widthsKey = QStringLiteral("FrameView/columnWidths");
    };

    // The feed outlives the view.
    FrameView(FrameFeed& feed, Settings settings, QWidget* parent = nullptr);

    // Takes everything the feed holds: into the rows, or held while paused.
    void drain();
    // Opens the window to the right of `form`, or brings it forward where it is open.
    void showBeside(const QWidget* form);
    // A later panel (a request, a sweep, plan steps) gets a tab of its own beside the table; returns its index.
    int addPanel(QWidget* panel, const QString& title);
    // A part across the whole view below the table and the tabs (the request panel's values).
    void addBelow(QWidget* part);
    // Called with the source row the user makes current or selects; not when rows come, go or are
    // filtered. A row may be told more than once.
    void whenRowSelected(std::function<void(int sourceRow)> handler);
    // Called with each batch the feed gives, paused or not, before it becomes rows.
    void whenItemsTaken(std::function<void(const std::vector<FeedItem>&)> handler);

    // The selected rows as the log's text lines, in row order; also put on the clipboard.
    std::string copySelected();
    // The rows shown (as filtered), with the log's header line, in the log's text or JSON lines. Throws Exception.
    void saveTo(const std::string& path, LogFormat format);
    void setPaused(bool paused);
    void clear();

    FrameRowModel& rows() { return model_; }
    FrameFilter& filter() { return filter_; }
    QTableView* table() const { return table_; }
    TimingStrip* strip() const { return strip_; }
    QTabWidget* panels() const { return panels_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* saveButton() const { return save_; }
    QComboBox* directionBox() const { return direction_; }
    QCheckBox* failuresBox() const { return failures_; }
    QLabel* statusLabel() const { return status_; }
    // The selected row whole: its bytes, reading, verdicts and values.
    QPlainTextEdit* detailPane() const { return detail_; }
    // Column widths from the rows' content, each within its share of the table's width.
    void fitColumns();
    ~FrameView() override;
    // Source rows of what the table shows, at the top and as the current row (-1 for none).
    int topSourceRow() const;
    int currentSourceRow() const;

private:
    void build();
    void run(const std::function<void()>& handler);
    void take(std::vector<FeedItem> items);
    void filterChanged();
    void useModel();
    void showStatus();
    void refreshStrip(bool force);
    void rowChosen(int sourceRow);
    void askToSave();
    int sourceRow(const QModelIndex& shown) const;
    QModelIndex shownIndex(int sourceRow) const;

    FrameFeed& feed_;
    Settings settings_;
    FrameRowModel model_;
    FrameFilter filter_;
    std::vector<FeedItem> held_;  // while paused
    std::size_t heldBytes_ = 0;   // their FeedItemBytes
    std::uint64_t heldLost_ = 0;
    std::uint64_t feedLostSeen_ = 0;
    bool paused_ = false;
    bool rowsMoving_ = false;  // the current row moves with the rows, not by the user
    std::vector<std::function<void(int)>> rowSelected_;
    std::vector<std::function<void(const std::vector<FeedItem>&)>> itemsTaken_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> drawn_;  // the first and last row on the strip

    QTableView* table_ = nullptr;
    TimingStrip* strip_ = nullptr;
    QTabWidget* panels_ = nullptr;
    QSplitter* below_ = nullptr;
    QPushButton *pause_ = nullptr, *clear_ = nullptr, *copy_ = nullptr, *save_ = nullptr;
    QComboBox* direction_ = nullptr;
    QCheckBox* failures_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer* timer_ = nullptr;
    QPlainTextEdit* detail_ = nullptr;
    bool fitted_ = false;      // the widths follow the first rows once, unless kept from before
    bool userWidths_ = false;  // the user dragged a column: kept at close
    bool settingWidths_ = false;
    void showDetail(int sourceRow);
    void restoreWidths();
};

}  // namespace tarvix
