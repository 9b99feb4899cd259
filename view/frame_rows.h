// view: the frame view's rows (each frame and each Send's turnaround, bounded), the filter over
// them, and one exchange's timing taken from them for the strip.
#pragma once

#include "trace/exchange_verdicts.h"
#include "trace/frame_log.h"
#include "trace/frame_splitter.h"
#include "trace/line_log.h"
#include "view/frame_feed.h"

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvix {

struct FrameRow {
    enum class Kind { Frame, Turnaround };
    Kind kind = Kind::Frame;
    // Every row ever taken is counted, so a row is found again after older ones went.
    std::uint64_t serial = 0;
    // Our frames counted up to this row: a Send, its turnaround and what came back share one.
    std::uint64_t exchange = 0;
    // Its byte times are kept as runs below, not in frame.startsNs: a flood's rows would
    // otherwise take eight times their bytes.
    LoggedFrame frame{};
    // (first byte, its start) of each stretch of bytes that went back to back; empty where the
    // source had no byte times (SendBlock's own timings).
    std::vector<std::pair<std::uint32_t, std::int64_t>> runs;
    std::int64_t charNs = 0;
    SendTurnaroundFigures figures{};
    std::int64_t atNs = 0;     // on the line's clock: the frame's first start, or its Send's
    std::int64_t deltaNs = 0;  // to the row before
    std::string crc, reading;
    // A frame's own verdicts; on a turnaround row, its exchange's, shown again there.
    std::vector<std::string> verdicts;
    // An answer whose start a read tells only within a range: that range, as the log says it; no fault.
    std::string bound;
    bool failed = false;
    bool crcOk = false;
    std::size_t heldBytes = 0;  // what the row holds, as the model counts it against its byte limit

    std::vector<std::int64_t> byteStartsNs() const;
};

// One exchange as the timing strip draws it, times on the line's clock.
struct StripExchange {
    struct Span {
        enum class Mark { None, Crc, BadCrc };  // a frame's last two bytes, and whether they hold
        std::int64_t startNs, endNs;
        std::string label;
        Mark mark = Mark::None;
    };
    struct Dimension {
        std::int64_t fromNs, toNs;
        std::string label;  // "DTR up to first start bit 2.1 µs"
    };
    bool fromTrace = true;  // false: the reader's and SendBlock's times, with no trace of the wire
    std::optional<std::int64_t> dtrUpNs, dtrDownNs;
    std::vector<Span> tx, rx;  // each character (or one span for a block with no byte times)
    std::vector<Dimension> dimensions;
    std::vector<std::string> verdicts;
    std::int64_t atNs = 0;  // since the start, for the caption
    bool empty() const { return tx.empty() && rx.empty(); }
    // What a screen reader says of the strip: the figures and verdicts in words.
    std::string description() const;
};

// What an item waiting for the rows holds (a paused view's), counted as the rows count theirs.
std::size_t FeedItemBytes(const FeedItem& item);

// Nanoseconds as microseconds, one decimal, cut: "2.1 µs".
std::string MicrosText(std::int64_t ns);
// A row's time: microseconds below 10 ms, else milliseconds with three decimals.
std::string TimeText(std::int64_t ns);
// A verdict as a short word for a narrow column: "crc", "gap", "late", "echo"...; the whole
// verdict stays in the tooltip and the detail pane.
std::string VerdictChip(std::string_view verdict);

class FrameRowModel final : public QAbstractTableModel {
public:
    // The Verdicts column's chips, apart by blanks, each once (the display role keeps the whole text).
    static constexpr int kChipsRole = Qt::UserRole + 1;
    static constexpr std::size_t kRowLimit = 100'000;
    // A flood's long frames would hold 9 KB a row: the rows are bounded by what they hold too.
    static constexpr std::size_t kByteLimit = std::size_t{128} << 20;
    enum Column { Time, Delta, Direction, Bytes, Length, Crc, Modbus, Errors, Verdicts, ColumnCount };

    explicit FrameRowModel(std::size_t limit = kRowLimit, QObject* parent = nullptr);

    // Time 0 of the rows, on the line's clock (the log's start).
    void setOriginNs(std::int64_t ns) { originNs_ = ns; }
    std::int64_t originNs() const { return originNs_; }
    // Takes a batch at the end; the oldest rows past the limit go, and are counted.
    void append(std::vector<FeedItem> items);
    void clear();
    // Rows gone to the limit (and those the view reports lost before they came) since the last clear.
    std::uint64_t dropped() const { return dropped_; }
    void countLost(std::uint64_t n) { dropped_ += n; }

    std::size_t size() const { return rows_.size(); }
    // The oldest rows go once the rows hold more than this; at least one row stays.
    void setByteLimit(std::size_t bytes) { byteLimit_ = std::max<std::size_t>(1, bytes); }
    std::size_t byteLimit() const { return byteLimit_; }
    std::size_t heldBytes() const { return bytes_; }
    const FrameRow& at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // Where the row with this serial is now; -1 once it is gone.
    int rowOfSerial(std::uint64_t serial) const;
    // A verdict told from outside (a plan step's failure) on every frame row from `fromNs` to `toNs`
    // on the line's clock: those here now, and those of that time still to come.
    void markSpan(std::int64_t fromNs, std::int64_t toNs, const std::string& verdict);
    // The line log's lines for a row, each ending in a newline: the frame and its verdicts, or the turnaround.
    std::string rowText(int row, LogFormat format) const;
    // A row whole, for the detail pane: every byte as hex and as characters, the CRC, the
    // reading, the line errors and every verdict, a line each; a turnaround's figures.
    QString detailText(int row) const;
    // The rows of the exchange a row belongs to: our frame, its turnaround and what came after it,
    // at most kMostExchangeRows; a row with no frame of ours before it stands alone.
    static constexpr int kMostExchangeRows = 8;
    std::pair<int, int> exchangeRows(int row) const;
    StripExchange exchangeAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    FrameRow frameRow(LoggedFrame f);
    FrameRow turnaroundRow(const SendTurnaroundFigures& t);
    void tellVerdicts(std::uint64_t serial, const std::vector<std::string>& verdicts, std::vector<FrameRow>& fresh);
    QString display(const FrameRow& r, int column) const;

    std::size_t limit_;
    std::size_t byteLimit_ = kByteLimit;
    std::size_t bytes_ = 0;  // the rows' heldBytes
    std::deque<FrameRow> rows_;
    std::uint64_t nextSerial_ = 1;
    std::uint64_t exchange_ = 0;
    std::optional<std::uint64_t> sendTurnaround_;  // the serial of the open exchange's turnaround row
    std::int64_t lastOutStartNs_ = 0;
    std::optional<std::int64_t> lastAtNs_;
    struct SpanMark {
        std::int64_t fromNs, toNs;
        std::string verdict;
    };
    static constexpr std::size_t kMostSpanMarks = 64;
    std::deque<SpanMark> spanMarks_;  // told before all their rows came
    std::uint64_t dropped_ = 0;
    std::int64_t originNs_ = 0;
    ExchangeJudge judge_;
};

// Which rows the table shows: a direction (turnaround rows go with our frames) and failures only.
class FrameFilter final : public QSortFilterProxyModel {
public:
    enum class Direction { Both, Out, In };
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void setDirection(Direction d);
    void setFailuresOnly(bool on);
    bool filtering() const { return direction_ != Direction::Both || failuresOnly_; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    Direction direction_ = Direction::Both;
    bool failuresOnly_ = false;
};

}  // namespace tarvix
