/*
 * Turns line-log feed items (logged frames and send turnaround figures) into table rows and keeps
 * the table within a row count and a byte budget. append builds each row, numbers it with a serial
 * and an exchange, applies span marks and copies an answer's verdicts onto its send's turnaround
 * row. It then drops the oldest rows past the limits before inserting. The model serves cell text,
 * tooltips, icons, copy and detail text, and gathers one exchange's spans and dimensions for the
 * strip. FrameFilter hides rows by direction or by failure over the same rows.
 */
#include "view/frame_rows.h"

#include "frame/crc.h"
#include "frame/modbus_reading.h"
#include "platform/byte_text.h"

#include <QApplication>
#include <QIcon>
#include <QStyle>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tarvix {
namespace {

// TimeText switches from microseconds to milliseconds at 10 ms either way: 9,999,999 ns shows as
// "9999.9 µs" and 10,000,000 ns as "10.000 ms".
constexpr std::int64_t kMillisFrom = 10'000'000;
// A cell shows this many bytes of a long frame (a flood's): laying out kilobytes of text in
// every visible row on every batch would cost the window thread more than the line does.
// Copy, Save and the tooltip carry all of them.
constexpr std::size_t kShownBytes = 48;
// The Modbus cell is cut to this many characters plus an ellipsis; the tooltip carries the whole
// reading.
constexpr qsizetype kShownCharacters = 240;

// Space-separated hex of at most `most` bytes, with a trailing ellipsis when any were left out: 50
// bytes with most 48 show 48 and " …". The reserve allows about three characters a byte plus the
// ellipsis.
std::string HexText(const std::vector<std::uint8_t>& bytes, std::size_t most = SIZE_MAX) {
    std::string out;
    const std::size_t n = std::min(most, bytes.size());
    out.reserve(n * 3 + 8);
    for (std::size_t i = 0; i < n; ++i) {
        if (!out.empty()) out += ' ';
        out += HexByteText(bytes[i]);
    }
    if (n < bytes.size()) out += " \u2026";
    return out;
}

// As the form's character line shows them: zero bytes left out, the rest by the display rule.
QString CharactersText(const std::vector<std::uint8_t>& bytes) {
    // Zero bytes are dropped here, before the display rule sees the text.
    std::string text;
    for (std::uint8_t b : bytes)
        if (b) text += static_cast<char>(b);
    return QString::fromStdU32String(ByteTextToDisplay(text));
}

// Names the set error bits in a fixed order, comma-separated, and gives empty text when none is
// set: parity and break give "parity, break".
std::string ErrorsText(const LineErrorBits& e) {
    std::string out;
    for (auto [hit, name] : {std::pair{e.overrun, "overrun"}, std::pair{e.parity, "parity"},
                             std::pair{e.framing, "framing"}, std::pair{e.brk, "break"}})
        if (hit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

// The separator goes in only once the output holds text, so an empty leading part adds no
// separator.
std::string Joined(const std::vector<std::string>& parts, const char* between) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
    return out;
}

// The note at the end tells the reader that the figures came from SendBlock's timings rather than
// from a line trace.
std::string FiguresText(const SendTurnaroundFigures& t) {
    return "DTR up to first start bit " + MicrosText(t.dtrUpToStartNs) + ", last stop bit to DTR down " +
           MicrosText(t.stopToDtrDownNs) + ", largest gap " + MicrosText(t.largestGapNs) +
           (t.fromTrace ? "" : " (the sender's own timings)");
}

// A character per span, or one span for what went with no byte times.
// Each character of the row, its CRC bytes marked, and a dimension for each gap inside it longer
// than a character and a half.
void AddSpans(const FrameRow& r, std::vector<StripExchange::Span>& out, StripExchange& x) {
    // No byte starts means the row has no runs; the whole frame becomes one span labelled with its
    // byte count.
    const auto starts = r.byteStartsNs();
    if (starts.empty()) {
        out.push_back({r.frame.startNs, r.frame.endNs,
                       std::to_string(r.frame.bytes.size()) + " bytes written (SendBlock's own times)"});
        return;
    }
    using Mark = StripExchange::Span::Mark;
    // The last two characters are marked as CRC only in frames of three or more bytes, in the good
    // or bad style as the row's CRC check found.
    const bool framed = starts.size() >= 3;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Mark mark = framed && i + 2 >= starts.size() ? (r.crcOk ? Mark::Crc : Mark::BadCrc) : Mark::None;
        out.push_back({starts[i], starts[i] + r.charNs, HexByteText(r.frame.bytes[i]), mark});
        // The first character has no predecessor, and a zero character time gives no scale for a
        // gap.
        if (i == 0 || r.charNs <= 0) continue;
        const std::int64_t gap = starts[i] - (starts[i - 1] + r.charNs);
        // Only a gap above one and a half characters is dimensioned: with charNs 1000, a gap of
        // 1500 gives 3000 ≤ 3000 and is skipped, while 1600 gives 3200 and shows as "1.6
        // characters".
        if (2 * gap <= 3 * r.charNs) continue;
        const std::int64_t tenths = gap * 10 / r.charNs;
        x.dimensions.push_back({starts[i - 1] + r.charNs, starts[i],
                                "gap " + TimeText(gap) + " (" + std::to_string(tenths / 10) + "." +
                                    std::to_string(tenths % 10) + " characters)"});
    }
}

}  // namespace

// Lowercases the verdict and returns the chip of the first table word it contains, so table order
// decides between several matches. Failing all of them, it returns the text before the first space
// or punctuation mark, cut to 12 characters, or the first 12 characters when there is no
// separator: "Overlong: 3" gives "overlong".
std::string VerdictChip(std::string_view verdict) {
    // The first key word the verdict holds names it; the order puts the more telling ones first.
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"crc", "crc"},
        {"echo", "echo"},
        {"gap of", "gap"},
        {"before dtr", "collision"},
        {"less than", "early"},
        {"late", "late"},
        {"no answer", "silent"},
        {"answer from station", "station"},
        {"more byte", "length"},
        {"fewer byte", "length"},
        {"exception", "exception"},
        {"timed out", "late"},
        {"stopped", "stopped"},
    };
    std::string lower(verdict);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [word, chip] : kWords)
        if (lower.find(word) != std::string::npos) return std::string(chip);
    // Otherwise its first word, as short as a chip should be.
    const std::size_t end = lower.find_first_of(" :,;");
    return lower.substr(0, std::min<std::size_t>(end, 12));
}

// Truncates toward zero to tenths of a microsecond. 1234 ns gives "1.2 µs" and -1250 ns gives
// "-1.2 µs". -50 ns rounds to zero tenths and shows "0.0 µs" with no minus sign.
std::string MicrosText(std::int64_t ns) {
    const std::int64_t tenths = ns / 100;
    const std::int64_t a = tenths < 0 ? -tenths : tenths;
    return std::string(ns < 0 && a > 0 ? "-" : "") + std::to_string(a / 10) + "." + std::to_string(a % 10) + " \u00b5s";
}

// At or beyond 10 ms either way the value is printed in milliseconds to three decimals: 12,345,678
// ns gives "12.346 ms".
std::string TimeText(std::int64_t ns) {
    if (ns < kMillisFrom && ns > -kMillisFrom) return MicrosText(ns);
    char text[48];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

// Rebuilds each byte's start from the runs: a byte starts at its run's start plus one character
// time for each byte since the run began. With runs (0,1000) and (3,9000) and charNs 1000, the
// starts are 1000, 2000, 3000, 9000 and 10000. This relies on the first run starting at byte 0, as
// frameRow makes it.
std::vector<std::int64_t> FrameRow::byteStartsNs() const {
    std::vector<std::int64_t> starts;
    if (runs.empty()) return starts;
    starts.reserve(frame.bytes.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < frame.bytes.size(); ++i) {
        // Runs are in byte order, so advancing by at most one run per byte is enough.
        if (run + 1 < runs.size() && runs[run + 1].first == i) ++run;
        starts.push_back(runs[run].second + static_cast<std::int64_t>(i - runs[run].first) * charNs);
    }
    return starts;
}

// A single out span means a frame with no byte times, so it is counted as a span rather than as
// characters.
std::string StripExchange::description() const {
    if (empty()) return "No exchange selected";
    std::string out = "Exchange at " + TimeText(atNs) + ", " + std::to_string(tx.size()) +
                      (tx.size() == 1 ? " span" : " characters") + " out, " + std::to_string(rx.size()) + " in, " +
                      (fromTrace ? "from the line trace" : "from the reader's and SendBlock's times, no line trace");
    for (const Dimension& d : dimensions) out += "; " + d.label;
    out += verdicts.empty() ? "; no faults found" : "; " + Joined(verdicts, "; ");
    return out;
}

namespace {

// The row and what it points to, near enough to bound the model by: the allocations count by capacity.
std::size_t RowBytes(const FrameRow& r) {
    std::size_t n = sizeof(FrameRow) + r.frame.bytes.capacity() + r.frame.startsNs.capacity() * sizeof(std::int64_t) +
                    r.runs.capacity() * sizeof(r.runs[0]) + r.crc.capacity() + r.reading.capacity() +
                    r.verdicts.capacity() * sizeof(std::string) + r.bound.capacity();
    for (const std::string& v : r.verdicts) n += v.capacity();
    return n;
}

}  // namespace

// Only a logged frame's own allocations count; turnaround figures add just the variant's size.
std::size_t FeedItemBytes(const FeedItem& item) {
    const LoggedFrame* f = std::get_if<LoggedFrame>(&item);
    return sizeof(FeedItem) + (f ? f->bytes.capacity() + f->startsNs.capacity() * sizeof(std::int64_t) : 0);
}

// The limit is at least 1, so append always keeps at least the newest row.
FrameRowModel::FrameRowModel(std::size_t limit, QObject* parent)
    : QAbstractTableModel(parent), limit_(std::max<std::size_t>(1, limit)) {}

// Builds a frame row and steps the exchange judge in line order. A send starts a new exchange,
// forgets the last turnaround row and remembers its own start for the turnaround row that follows.
// An answer takes the judge's verdicts and bound.
FrameRow FrameRowModel::frameRow(LoggedFrame f) {
    FrameRow r;
    r.kind = FrameRow::Kind::Frame;
    r.charNs = FrameCharacterNs(f);
    // A run begins at byte 0 and at each byte that does not start exactly one character after the
    // one before. Starts 0, 1000, 2000, 5000 with charNs 1000 give runs (0,0) and (3,5000).
    for (std::size_t i = 0; i < f.startsNs.size(); ++i)
        if (i == 0 || f.startsNs[i] != f.startsNs[i - 1] + r.charNs)
            r.runs.emplace_back(static_cast<std::uint32_t>(i), f.startsNs[i]);
    if (f.dir == FrameDirection::Out) {
        judge_.sent(f);
        ++exchange_;
        sendTurnaround_.reset();
        lastOutStartNs_ = f.startNs;
    } else {
        r.verdicts = judge_.heard(f);
        r.bound = judge_.bound().value_or(std::string());
    }
    r.crc = CrcVerdict(f.bytes);
    r.crcOk = CrcGood(f.bytes);
    r.reading = ReadModbusRtu(f.bytes, f.dir);
    // A row counts as failed for a bad CRC, any line error, a cut frame, an exception in the
    // Modbus reading, or any verdict from the judge.
    r.failed =
        !r.crcOk || f.errors.any() || f.cut || r.reading.find("exception") != std::string::npos || !r.verdicts.empty();
    r.atNs = f.startNs;
    // The per-byte starts are dropped once the runs hold them, so a row keeps only the runs;
    // byteStartsNs recomputes the starts.
    f.startsNs = {};
    f.startsNs.shrink_to_fit();
    r.frame = std::move(f);
    return r;
}

// The turnaround row takes the time of the last send it describes, and the Out direction, so the
// Out filter shows it with that send.
FrameRow FrameRowModel::turnaroundRow(const SendTurnaroundFigures& t) {
    judge_.turnaround(t);
    FrameRow r;
    r.kind = FrameRow::Kind::Turnaround;
    r.figures = t;
    r.atNs = lastOutStartNs_;
    r.frame.dir = FrameDirection::Out;
    return r;
}

// Appends an answer's verdicts to the turnaround row with this serial and marks that row failed. A
// serial at or past the batch's first row is looked up in `fresh` by its offset; its size is
// reckoned later in append. Otherwise the row is looked up among the shown rows and its size is
// re-reckoned. The change is signalled there, and nothing happens when that row is gone.
void FrameRowModel::tellVerdicts(std::uint64_t serial, const std::vector<std::string>& verdicts,
                                 std::vector<FrameRow>& fresh) {
    auto mark = [&](FrameRow& r) {
        r.verdicts.insert(r.verdicts.end(), verdicts.begin(), verdicts.end());
        r.failed = true;
    };
    if (!fresh.empty() && serial >= fresh.front().serial) {
        mark(fresh[serial - fresh.front().serial]);
        return;
    }
    const int row = rowOfSerial(serial);
    if (row < 0) return;
    FrameRow& r = rows_[static_cast<std::size_t>(row)];
    mark(r);
    bytes_ -= r.heldBytes;
    r.heldBytes = RowBytes(r);
    bytes_ += r.heldBytes;
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

// Builds, numbers and judges every item of the batch in order, then trims the oldest rows to the
// count and byte limits, the batch's own first, and inserts what is left at the end.
void FrameRowModel::append(std::vector<FeedItem> items) {
    std::vector<FrameRow> fresh;
    fresh.reserve(items.size());
    for (FeedItem& item : items) {
        FrameRow r = std::holds_alternative<LoggedFrame>(item) ? frameRow(std::move(std::get<LoggedFrame>(item)))
                                                               : turnaroundRow(std::get<SendTurnaroundFigures>(item));
        r.serial = nextSerial_++;
        r.exchange = exchange_;
        // The delta is measured from the previous row of any batch; it is 0 for the first row
        // since creation or since clear.
        r.deltaNs = lastAtNs_ ? r.atNs - *lastAtNs_ : 0;
        lastAtNs_ = r.atNs;
        if (r.kind == FrameRow::Kind::Turnaround) sendTurnaround_ = r.serial;
        // Span marks that arrived before their rows (see markSpan) are applied here as each frame
        // row comes.
        if (r.kind == FrameRow::Kind::Frame)
            for (const SpanMark& m : spanMarks_)
                if (r.atNs >= m.fromNs && r.atNs <= m.toNs) {
                    r.verdicts.push_back(m.verdict);
                    r.failed = true;
                }
        // Rows come in the line's order: a mark that ended before this row has had all of its own.
        std::erase_if(spanMarks_, [&r](const SpanMark& m) { return m.toNs < r.atNs; });
        const bool answered = r.kind == FrameRow::Kind::Frame && r.frame.dir == FrameDirection::In;
        // The verdicts are copied before the row is moved into `fresh`; only an answer's verdicts
        // go to the send's turnaround row.
        const std::vector<std::string> verdicts = answered ? r.verdicts : std::vector<std::string>{};
        fresh.push_back(std::move(r));
        if (!verdicts.empty() && sendTurnaround_) tellVerdicts(*sendTurnaround_, verdicts, fresh);
    }
    // More than the limits in one batch: the oldest of it never shows.
    std::size_t freshBytes = 0;
    // Each row's size is reckoned here and kept in heldBytes, so a later removal subtracts exactly
    // what was added.
    for (FrameRow& r : fresh) freshBytes += r.heldBytes = RowBytes(r);
    // First the batch is cut to the count limit, with 1200 rows and a limit of 1000 skipping 200.
    // Then more of its oldest rows are cut while it is over the byte budget, always keeping its
    // newest row.
    std::size_t skip = fresh.size() > limit_ ? fresh.size() - limit_ : 0;
    for (std::size_t i = 0; i < skip; ++i) freshBytes -= fresh[i].heldBytes;
    while (freshBytes > byteLimit_ && skip + 1 < fresh.size()) freshBytes -= fresh[skip++].heldBytes;
    if (skip > 0) {
        dropped_ += skip;
        fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(skip));
    }
    // Shown rows go from the front until the count fits. More go while the total is over the byte
    // budget, possibly all of them, and each one counts as dropped.
    std::size_t over = rows_.size() + fresh.size() > limit_ ? rows_.size() + fresh.size() - limit_ : 0;
    std::size_t goneBytes = 0;
    for (std::size_t i = 0; i < over; ++i) goneBytes += rows_[i].heldBytes;
    while (over < rows_.size() && bytes_ - goneBytes + freshBytes > byteLimit_) goneBytes += rows_[over++].heldBytes;
    if (over > 0) {
        beginRemoveRows({}, 0, static_cast<int>(over) - 1);
        rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(over));
        bytes_ -= goneBytes;
        dropped_ += over;
        endRemoveRows();
    }
    // A batch cut to nothing still removed old rows above, but it inserts nothing.
    if (fresh.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
    for (FrameRow& r : fresh) rows_.push_back(std::move(r));
    bytes_ += freshBytes;
    endInsertRows();
}

// Walks the rows newest first and stops at the first row older than the span, since rows are in
// time order. Every frame row inside [fromNs, toNs] gets the verdict, and its size and cells are
// refreshed. Turnaround rows are never marked.
void FrameRowModel::markSpan(std::int64_t fromNs, std::int64_t toNs, const std::string& verdict) {
    for (std::size_t i = rows_.size(); i-- > 0;) {
        FrameRow& r = rows_[i];
        if (r.atNs < fromNs) break;
        if (r.kind != FrameRow::Kind::Frame || r.atNs > toNs) continue;
        r.verdicts.push_back(verdict);
        r.failed = true;
        bytes_ -= r.heldBytes;
        r.heldBytes = RowBytes(r);
        bytes_ += r.heldBytes;
        const int row = static_cast<int>(i);
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
    }
    // When the newest row is at or past the span's end, no later row can fall inside it. Otherwise
    // the mark is kept for append, and the oldest mark is dropped once kMostSpanMarks are held.
    if (lastAtNs_ && *lastAtNs_ >= toNs) return;
    if (spanMarks_.size() == kMostSpanMarks) spanMarks_.pop_front();
    spanMarks_.push_back({fromNs, toNs, verdict});
}

// Besides the rows, this resets the pending turnaround row, the delta base, the held span marks
// and the judge, so the next batch is judged afresh.
void FrameRowModel::clear() {
    beginResetModel();
    rows_.clear();
    bytes_ = 0;
    dropped_ = 0;
    sendTurnaround_.reset();
    lastAtNs_.reset();
    spanMarks_.clear();
    judge_ = ExchangeJudge{};
    endResetModel();
}

// The row is the offset of the serial from the first row's serial, which holds while the shown
// rows carry consecutive serials; a serial outside the shown range gives -1.
int FrameRowModel::rowOfSerial(std::uint64_t serial) const {
    if (rows_.empty() || serial < rows_.front().serial || serial > rows_.back().serial) return -1;
    return static_cast<int>(serial - rows_.front().serial);
}

// The row as the log writes it. An answer is followed by one line for each verdict; its bound line
// appears only in the text format.
std::string FrameRowModel::rowText(int row, LogFormat format) const {
    const FrameRow& r = at(row);
    const bool json = format == LogFormat::Jsonl;
    if (r.kind == FrameRow::Kind::Turnaround)
        return (json ? FormatTurnaroundJson(r.figures) : FormatTurnaroundText(r.figures)) + "\n";
    std::string out = (json ? FormatFrameJson(r.frame, originNs_) : FormatFrameText(r.frame, originNs_)) + "\n";
    if (r.frame.dir == FrameDirection::In) {
        for (const std::string& v : r.verdicts) out += (json ? FormatVerdictJson(v) : FormatVerdictText(v)) + "\n";
        if (!r.bound.empty() && !json) out += FormatBoundText(r.bound) + "\n";
    }
    return out;
}

// Times are relative to originNs_, as in the Time column. An out-of-range row gives empty text.
QString FrameRowModel::detailText(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return {};
    const FrameRow& r = at(row);
    const auto q = [](const std::string& s) { return QString::fromStdString(s); };
    QString out = q(TimeText(r.atNs - originNs_)) + QStringLiteral(", ");
    if (r.kind == FrameRow::Kind::Turnaround) {
        out += QStringLiteral("turnaround: ") + q(FiguresText(r.figures));
    } else {
        out += (r.frame.dir == FrameDirection::Out ? QStringLiteral("out, ") : QStringLiteral("in, ")) +
               QString::number(r.frame.bytes.size()) + QStringLiteral(" bytes") +
               (r.frame.cut ? QStringLiteral(", cut") : QString());
        out += QStringLiteral("\nBytes: ") + q(HexText(r.frame.bytes));
        out += QStringLiteral("\nCharacters: ") + CharactersText(r.frame.bytes);
        out += QStringLiteral("\n") + q(r.crc);
        if (!r.reading.empty()) out += QStringLiteral("\nModbus: ") + q(r.reading);
        const std::string errors = ErrorsText(r.frame.errors);
        if (!errors.empty()) out += QStringLiteral("\nLine errors: ") + q(errors);
    }
    for (const std::string& v : r.verdicts) out += QStringLiteral("\nVerdict: ") + q(v);
    if (!r.bound.empty()) out += QStringLiteral("\nKnown only within: ") + q(r.bound);
    return out;
}

// Walks back from the row through rows of the same exchange until it reaches a send, going at most
// kMostExchangeRows back. If no send is found within that reach, the row alone is returned.
// Otherwise it extends forward over the same exchange, also capped, and never ends before the
// asked row.
std::pair<int, int> FrameRowModel::exchangeRows(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return {-1, -1};
    const std::uint64_t id = at(row).exchange;
    auto isSend = [this](int r) {
        return at(r).kind == FrameRow::Kind::Frame && at(r).frame.dir == FrameDirection::Out;
    };
    int first = row;
    while (!isSend(first) && first > 0 && row - first < kMostExchangeRows && at(first - 1).exchange == id) --first;
    // Bytes with no frame of ours before them (a line that talks on its own) are drawn row by row.
    if (!isSend(first) || row - first >= kMostExchangeRows) return {row, row};
    int last = first;
    while (last + 1 < static_cast<int>(rows_.size()) && last - first + 1 < kMostExchangeRows &&
           at(last + 1).exchange == id)
        ++last;
    return {first, std::max(last, row)};
}

// Gathers an exchange's outgoing and incoming spans and verdicts for the strip. The request is its
// first send. The answer is its first incoming frame starting at or after the request's end, so
// bytes heard while it was still sending are not taken as the answer.
StripExchange FrameRowModel::exchangeAt(int row) const {
    StripExchange x;
    const auto [first, last] = exchangeRows(row);
    if (first < 0) return x;
    const FrameRow* request = nullptr;
    const FrameRow* turnaround = nullptr;
    const FrameRow* answer = nullptr;
    for (int i = first; i <= last; ++i) {
        const FrameRow& r = at(i);
        if (r.kind == FrameRow::Kind::Turnaround) {
            turnaround = &r;
            x.fromTrace = r.figures.fromTrace;
            continue;
        }
        if (r.frame.dir == FrameDirection::Out) {
            if (!request) request = &r;
            AddSpans(r, x.tx, x);
        } else {
            if (!answer && (!request || r.frame.startNs >= request->frame.endNs)) answer = &r;
            AddSpans(r, x.rx, x);
            x.verdicts.insert(x.verdicts.end(), r.verdicts.begin(), r.verdicts.end());
        }
    }
    // The strip's time is the exchange's first row relative to the origin, as the Time column
    // shows it.
    x.atNs = at(first).atNs - originNs_;
    if (request && turnaround) {
        const SendTurnaroundFigures& t = turnaround->figures;
        // The DTR edges come from the turnaround figures around the request: a start of 1,000,000
        // ns with 50,000 ns from DTR up puts DTR up at 950,000 ns.
        x.dtrUpNs = request->frame.startNs - t.dtrUpToStartNs;
        x.dtrDownNs = request->frame.endNs + t.stopToDtrDownNs;
        x.dimensions.push_back(
            {*x.dtrUpNs, request->frame.startNs, "DTR up to first start bit " + MicrosText(t.dtrUpToStartNs)});
        x.dimensions.push_back(
            {request->frame.endNs, *x.dtrDownNs, "last stop bit to DTR down " + MicrosText(t.stopToDtrDownNs)});
        if (t.largestGapNs > 0)
            x.dimensions.push_back({request->frame.startNs, request->frame.endNs,
                                    "largest gap inside the frame " + MicrosText(t.largestGapNs)});
    }
    // A read's answer is drawn where it was laid, but its start is known only within the range.
    if (request && answer)
        x.dimensions.push_back({request->frame.endNs, answer->frame.startNs,
                                answer->bound.empty() ? "last stop bit to the answer's first start bit " +
                                                            MicrosText(answer->frame.startNs - request->frame.endNs)
                                                      : "known only within: " + answer->bound});
    return x;
}

int FrameRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FrameRowModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// Cell text for one column. A turnaround row shows its figures in the Bytes column and has no
// length. Long frames show only kShownBytes bytes.
QString FrameRowModel::display(const FrameRow& r, int column) const {
    const bool turn = r.kind == FrameRow::Kind::Turnaround;
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    switch (column) {
        case Time: return q(TimeText(r.atNs - originNs_));
        case Delta: return q(TimeText(r.deltaNs));
        case Direction: return turn ? QStringLiteral("turnaround") : r.frame.dir == FrameDirection::Out ? "out" : "in";
        case Bytes: return q(turn ? FiguresText(r.figures) : HexText(r.frame.bytes, kShownBytes));
        case Length: return turn ? QString() : QString::number(r.frame.bytes.size()) + (r.frame.cut ? ", cut" : "");
        case Crc: return q(r.crc);
        case Modbus: {
            QString reading = q(r.reading);
            if (reading.size() > kShownCharacters) reading = reading.left(kShownCharacters) + QChar(0x2026);
            return reading;
        }
        case Errors: return q(ErrorsText(r.frame.errors));
        case Verdicts: return q(r.verdicts.empty() ? std::string() : Joined(r.verdicts, "; "));
        default: return {};
    }
}

QVariant FrameRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const FrameRow& r = at(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return display(r, index.column());
        // Distinct chips of the verdicts, in first-seen order, joined by spaces: two verdicts that
        // both mention "crc" give one "crc".
        case kChipsRole: {
            if (index.column() != Verdicts) return {};
            std::vector<std::string> chips;
            for (const std::string& v : r.verdicts)
                if (std::string c = VerdictChip(v); std::find(chips.begin(), chips.end(), c) == chips.end())
                    chips.push_back(std::move(c));
            return QString::fromStdString(Joined(chips, " "));
        }
        case Qt::ToolTipRole:
            if (index.column() == Bytes && r.kind == FrameRow::Kind::Frame)
                return QString::fromStdString(HexText(r.frame.bytes)) + QStringLiteral("\nCharacters: ") +
                       CharactersText(r.frame.bytes);
            // What a narrow column cuts, whole.
            if (index.column() == Modbus && !r.reading.empty()) return QString::fromStdString(r.reading);
            if (index.column() == Verdicts && (!r.verdicts.empty() || !r.bound.empty())) {
                std::vector<std::string> lines = r.verdicts;
                if (!r.bound.empty()) lines.push_back("known only within: " + r.bound);
                return QString::fromStdString(Joined(lines, "\n"));
            }
            return {};
        case Qt::DecorationRole:
            // Beside the words, never in place of them.
            if (index.column() == Crc && r.kind == FrameRow::Kind::Frame)
                return QApplication::style()->standardIcon(r.crcOk ? QStyle::SP_DialogApplyButton
                                                                   : QStyle::SP_MessageBoxWarning);
            if (index.column() == Verdicts && !r.verdicts.empty())
                return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
            return {};
        default: return {};
    }
}

// Only horizontal headers have names, for display and accessibility alike.
QVariant FrameRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) return {};
    static const char* const kNames[ColumnCount] = {"Time", "Delta",          "Direction",   "Bytes",   "Length",
                                                    "CRC",  "Modbus reading", "Line errors", "Verdicts"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(kNames[section]) : QVariant();
}

// invalidateFilter makes the proxy run filterAcceptsRow again over every row.
void FrameFilter::setDirection(Direction d) {
    direction_ = d;
    invalidateFilter();
}

void FrameFilter::setFailuresOnly(bool on) {
    failuresOnly_ = on;
    invalidateFilter();
}

// The Out direction passes turnaround rows too, since they carry the Out direction; In passes only
// incoming frames. Failures-only also passes a turnaround row once an answer's verdicts have
// marked it failed.
bool FrameFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    const auto* m = static_cast<const FrameRowModel*>(sourceModel());
    const FrameRow& r = m->at(sourceRow);
    if (failuresOnly_ && !r.failed) return false;
    if (direction_ == Direction::Out) return r.frame.dir == FrameDirection::Out;
    if (direction_ == Direction::In) return r.kind == FrameRow::Kind::Frame && r.frame.dir == FrameDirection::In;
    return true;
}

}  // namespace tarvix
