// The frame view's rows, read from the model behind the table, its bounds, the follow-or-stay
// rule and the strip, on the manual clock and offscreen.
#include "view/frame_view.h"

#include "emulator/emulated_uart.h"
#include "frame/crc.h"
#include "frame/modbus_request.h"
#include "line/loopback_line.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "tests/support/temp_dir.h"
#include "trace/line_log.h"
#include "uart/registers.h"
#include "uart/uart.h"
#include "view/frame_rows.h"
#include "view/plan_panel.h"
#include "view/save_file.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QWheelEvent>
#include "tests/support/crc_frame.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
const Bytes kRead10 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

using testing::WithCrc;

QString Cell(const FrameRowModel& m, int row, int column) { return m.index(row, column).data().toString(); }

// The emulated UART on a loopback plug and the line log with no file, feeding the view's inbox,
// all on the manual clock: what the program wires, without a window.
class LoopbackRows {
public:
    // The members are built before this body runs, so binding_ is already in force here:
    // SetPortAndBaud and the later SendBlock calls of this thread reach the emulated UART on
    // clock_, not a real port.
    explicit LoopbackRows(UartKind kind = UartKind::U16550A) : uart_(clock_, std::make_unique<LoopbackLine>(), kind) {
        // Tracing is switched on before any traffic, so the line's first access is already traced.
        uart_.trace().enable(true);
        // One millisecond passes before the port is programmed, so the setup's accesses do not
        // land at time zero.
        clock_.advance(1'000'000);
        SetPortAndBaud("3f8", "115200");
        LineLog::Settings s;
        s.header = {"0.1.0", "emulated 16550A", "loopback", "", "2026-12-16T12:00:00.000Z", true};
        // The divisor is read only after SetPortAndBaud has programmed 115200, so the log gets the
        // rate in force.
        s.divisor = ProgrammedDivisor();
        // A zero flush period; take() also calls flush() itself, so frames reach the callbacks
        // when the test asks for them.
        s.flushEvery = std::chrono::milliseconds(0);
        // Both callbacks push into feed, which plays the view's inbox; take() later moves what
        // they pushed into model.
        s.onFrame = [this](const LoggedFrame& f) { feed.frame(f); };
        s.onTurnaround = [this](const SendTurnaroundFigures& t) { feed.turnaround(t); };
        // The log exists only after the rate is set, which is why it is held by pointer; the first
        // argument of -1 is its missing file.
        log_ = std::make_unique<LineLog>(-1, clock_, s);
        // The log listens only once it is fully built, so every traced event finds a log ready for
        // it.
        uart_.trace().setListener(log_.get());
        // Row times in the model count from the log's own origin, as the copied-text check below
        // expects.
        model.setOriginNs(log_->originNs());
    }
    // The listener is removed before the log closes, so no trace event can reach a closed log;
    // members are then destroyed in reverse order.
    ~LoopbackRows() {
        uart_.trace().setListener(nullptr);
        log_->close();
    }
    // Sends a frame with SendBlock, so DTR is raised before the bytes and dropped after them, as a
    // real program's send does.
    void send(const Bytes& b) {
        // Each clock reading advances 500 ns, so SendBlock's status polling sees time pass and the
        // emulated transmitter drains.
        clock_.setStep(500);
        SendBlock(b.data(), static_cast<std::int32_t>(b.size()));
        // With the step back at zero the clock stands still, and only the explicit 20 ms advance
        // below moves it.
        clock_.setStep(0);
        // 20 ms of idle line follows the frame before take() looks at what was logged.
        clock_.advance(20'000'000);
    }
    // Bytes written one after another as the transmitter takes them, with no DTR around them.
    void stream(std::size_t n) {
        // The same 500 ns per reading as send(), so the LSR polling loop below moves time forward
        // until THRE is set.
        clock_.setStep(500);
        for (std::size_t i = 0; i < n; ++i) {
            // Spins on the emulated LSR until the holding register is empty; each read advances
            // the clock by the step.
            while (!(uart_.in(0x3F8 + reg::kLsr) & reg::kLsrThrEmpty)) {
            }
            // The byte value is the index truncated to 8 bits, so 1030 bytes repeat 00 to FF.
            uart_.out(0x3F8 + reg::kThr, static_cast<std::uint8_t>(i));
            uart_.in(0x3F8 + reg::kRbr);  // the echo taken, so none overruns
        }
        clock_.setStep(0);
        clock_.advance(20'000'000);
    }
    // The emulated UART is first brought up to the clock, then the log is flushed so its callbacks
    // fill feed, then feed's items become model rows.
    void take() {
        uart_.advance();
        log_->flush();
        model.append(feed.take());
    }

    // Declared before uart_ because members are initialised in declaration order and uart_ takes
    // this clock in its initialiser.
    ManualClock clock_{0};
    EmulatedUart uart_;
    // Must follow uart_ and clock_ for the same ordering reason; while it lives, this thread's
    // UART calls go to the emulated part.
    UartBinding binding_{&uart_, &clock_};
    // Built in the constructor body, after the rate is programmed, because its settings need the
    // divisor.
    std::unique_ptr<LineLog> log_;
    FrameFeed feed;
    FrameRowModel model;
};

// Each field is compared its own way: direction and errors exactly, length only when not empty,
// crc as a prefix and reading as a substring.
struct ExpectedRow {
    const char* direction;
    const char* length;
    const char* crc;      // the start of the CRC column
    const char* reading;  // a part of the Modbus column
    const char* errors;
    bool failed;
};

// Each case sends through the loopback plug, so every frame out comes back as an echo, and the
// rows are checked column by column.
TEST(FrameRowsOfALoopbackExchange, EachFrameAndTheTurnaroundWithVerdictAndReading) {
    // Only the last CRC byte changes, C5 CD becoming C5 CE; the expected text shows the received
    // pair as CEC5 against CDC5.
    Bytes badCrc = kRead10;
    badCrc.back() = 0xCE;
    // Function 0x83 is function 3 with its top bit set, followed by exception code 02, as the
    // expected reading says.
    const Bytes exception = WithCrc({0x01, 0x83, 0x02});
    struct Case {
        const char* name;
        UartKind kind;
        Bytes sent;  // empty: a stream of 1030 bytes with no DTR around it
        std::vector<ExpectedRow> rows;
    };
    const Case cases[] = {
        {"good",
         UartKind::U16550A,
         kRead10,
         {{"out", "8", "crc ok", "station 1, read holding registers, start 0, count 10", "", false},
          {"turnaround", "", "", "", "", false},
          {"in", "8", "crc ok", "read holding registers (request)", "", false}}},
        {"bad CRC",
         UartKind::U16550A,
         badCrc,
         {{"out", "8", "crc bad: got CEC5, expected CDC5", "", "", true},
          {"turnaround", "", "", "", "", false},
          {"in", "8", "crc bad", "", "", true}}},
        {"exception",
         UartKind::U16550A,
         exception,
         {{"out", "5", "crc ok", "exception to read holding registers: 02 illegal data address", "", true},
          {"turnaround", "", "", "", "", false},
          {"in", "5", "crc ok", "exception", "", true}}},
        // A 16450 holds one received byte; the plug's echo of the second overruns it.
        {"line error",
         UartKind::U16450,
         Bytes(kRead10.begin(), kRead10.begin() + 3),
         {{"out", "3", "crc bad", "", "", true},
          {"turnaround", "", "", "", "", false},
          {"in", "", "", "", "overrun", true}}},
        {"cut frame",
         UartKind::U16550A,
         {},
         {{"out", "1024, cut", "crc bad", "", "", true},
          {"in", "1024, cut", "crc bad", "", "", true},
          {"out", "6", "crc bad", "", "", true},
          {"in", "6", "crc bad", "", "", true}}},
    };
    // Each case builds a fresh line, clock and model, so no rows or times carry over between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRows line(c.kind);
        // An empty send stands for a stream longer than the splitter's maximum; the expected rows
        // show each direction as a cut 1024-byte frame and then the 6 bytes left over.
        if (c.sent.empty())
            line.stream(FrameSplitter::kMaxFrameBytes + 6);
        else
            line.send(c.sent);
        line.take();
        const FrameRowModel& m = line.model;
        // ASSERT rather than EXPECT, because the loop below indexes both the rows and the expected
        // rows by the same number.
        ASSERT_EQ(m.rowCount(), static_cast<int>(c.rows.size()));
        for (int r = 0; r < m.rowCount(); ++r) {
            SCOPED_TRACE(r);
            const ExpectedRow& e = c.rows[static_cast<std::size_t>(r)];
            EXPECT_EQ(Cell(m, r, FrameRowModel::Direction), e.direction);
            // An empty expected length means that column is not checked; the turnaround row and
            // the overrun row use this.
            if (*e.length) {
                EXPECT_EQ(Cell(m, r, FrameRowModel::Length), e.length);
            }
            EXPECT_TRUE(Cell(m, r, FrameRowModel::Crc).startsWith(e.crc))
                << Cell(m, r, FrameRowModel::Crc).toStdString();
            EXPECT_TRUE(Cell(m, r, FrameRowModel::Modbus).contains(e.reading))
                << Cell(m, r, FrameRowModel::Modbus).toStdString();
            EXPECT_EQ(Cell(m, r, FrameRowModel::Errors), e.errors);
            EXPECT_EQ(m.at(r).failed, e.failed);
            // Only frame rows carry bytes; the turnaround row's Bytes column holds its timing text
            // instead.
            if (m.at(r).kind == FrameRow::Kind::Frame) {
                // The bytes in hex, their characters by the form's rule in the tooltip, the icon beside the words.
                // A long frame shows its first 48 bytes and an ellipsis; the tooltip has them all.
                const int n = static_cast<int>(m.at(r).frame.bytes.size());
                // Each byte shows as two hex digits plus a separating space, giving 3n-1
                // characters: 8 bytes give 23. Above 48 bytes the cell holds 48 bytes and two more
                // characters, 145 in all, while a 1024-byte frame would need 3071.
                EXPECT_EQ(Cell(m, r, FrameRowModel::Bytes).size(), n <= 48 ? n * 3 - 1 : 48 * 3 + 1);
                const QString tip = m.index(r, FrameRowModel::Bytes).data(Qt::ToolTipRole).toString();
                // The tooltip starts with every byte, not the 48 of the cell, so its characters
                // line begins right at 3n-1.
                EXPECT_EQ(tip.indexOf("\nCharacters: "), n * 3 - 1) << "all the bytes, then the characters";
                EXPECT_FALSE(m.index(r, FrameRowModel::Crc).data(Qt::DecorationRole).isNull());
            } else {
                // The turnaround row's Bytes cell begins with the same phrase as the strip's
                // description below.
                EXPECT_TRUE(Cell(m, r, FrameRowModel::Bytes).startsWith("DTR up to first start bit "))
                    << Cell(m, r, 3).toStdString();
            }
        }
        // Copied rows are the log's own text lines.
        EXPECT_EQ(m.rowText(0, LogFormat::Text), FormatFrameText(m.at(0).frame, m.originNs()) + "\n");
        // Only the sent cases have a turnaround, so only they have an exchange whose answer sits
        // at row 2.
        if (!c.sent.empty()) {
            // Asked from the echo's row, the exchange still holds the request's bytes and the DTR
            // times around them.
            const StripExchange x = m.exchangeAt(2);  // an answer's row draws its whole exchange
            EXPECT_EQ(x.tx.size(), c.sent.size());
            ASSERT_TRUE(x.dtrUpNs && x.dtrDownNs);
            // DTR goes up before the first transmitted start bit and comes down no earlier than
            // the last byte's end.
            EXPECT_LT(*x.dtrUpNs, x.tx.front().startNs);
            EXPECT_GE(*x.dtrDownNs, x.tx.back().endNs);
            EXPECT_NE(x.description().find("DTR up to first start bit"), std::string::npos) << x.description();
        }
    }
}

// Frames made by hand for the row bounds and the window's rules.
LoggedFrame Frame(FrameDirection dir, std::int64_t startNs, Bytes bytes = kRead10) {
    // 86,806 ns is one 10-bit character at 115200 baud: 10 / 115200 s is about 86,805.6 ns,
    // rounded up.
    constexpr std::int64_t kChar = 86'806;
    // endNs starts equal to startNs and is set below, once the byte count is known.
    LoggedFrame f{dir, startNs, startNs, bytes, {}};
    // Byte i starts i characters after the frame, so the bytes lie back to back with no gap.
    for (std::size_t i = 0; i < bytes.size(); ++i) f.startsNs.push_back(startNs + static_cast<std::int64_t>(i) * kChar);
    // The frame ends one character after its last byte starts: 8 bytes from startNs end 694,448 ns
    // later.
    f.endNs = startNs + static_cast<std::int64_t>(bytes.size()) * kChar;
    return f;
}

// Frames of n inbound frames 2 ms apart; t is passed by reference, so successive calls continue
// one timeline and serials and times keep rising.
std::vector<FeedItem> Frames(int n, std::int64_t& t) {
    std::vector<FeedItem> items;
    // A 2 ms spacing is well above the 694,448 ns an 8-byte frame lasts, so frames never overlap.
    for (int i = 0; i < n; ++i, t += 2'000'000) items.emplace_back(Frame(FrameDirection::In, t));
    return items;
}

TEST(FrameRowLimit, TheOldestRowsGoAndAreCounted) {
    // A row limit of 5; the byte limit is left at its default here.
    FrameRowModel m(5);
    std::int64_t t = 0;
    m.append(Frames(3, t));
    // 3 + 4 = 7 rows against a limit of 5: the two oldest go, and the rows kept have serials 3 to
    // 7, so serials count from 1.
    m.append(Frames(4, t));
    EXPECT_EQ(m.rowCount(), 5);
    EXPECT_EQ(m.dropped(), 2u);
    EXPECT_EQ(m.at(0).serial, 3u);
    // A dropped serial has no row and answers -1; serial 7 is the last of the five kept rows, at
    // row 4.
    EXPECT_EQ(m.rowOfSerial(2), -1);
    EXPECT_EQ(m.rowOfSerial(7), 4);
    // Twelve more in a single batch: 19 in all, 5 kept as serials 15 to 19, 14 dropped.
    m.append(Frames(12, t));  // more than the limit in one batch
    EXPECT_EQ(m.rowCount(), 5);
    EXPECT_EQ(m.dropped(), 14u);
    EXPECT_EQ(m.at(4).serial, 19u);
    // A flood's long frames keep their bytes, not a time for each.
    EXPECT_TRUE(m.at(0).frame.startsNs.empty());
    EXPECT_EQ(m.at(0).runs.size(), 1u);
    EXPECT_EQ(m.at(0).byteStartsNs(), Frame(FrameDirection::In, m.at(0).frame.startNs).startsNs);
    // clear() resets the dropped count as well as the rows.
    m.clear();
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(m.dropped(), 0u);
}

// A flood's long frames: the rows are bounded by what they hold as well as by their count, the
// newest kept, at least one.
TEST(FrameRowLimit, LongFramesAreBoundedByBytesToo) {
    const Bytes flood(1024, 0x55);
    std::int64_t t = 0;
    auto floods = [&](int n) {
        std::vector<FeedItem> items;
        for (int i = 0; i < n; ++i, t += 100'000'000) items.emplace_back(Frame(FrameDirection::In, t, flood));
        return items;
    };
    // One model holding a single flood frame measures what one such row costs; with a row limit of
    // 1000, only the byte limit trims the models below.
    FrameRowModel one(1000);
    one.append(floods(1));
    const std::size_t perRow = one.heldBytes();
    // A row costs more than its 1024 payload bytes, so the limits below are stated in measured
    // rows.
    ASSERT_GT(perRow, flood.size());
    struct Case {
        const char* what;
        std::size_t byteLimit;
        int batches, perBatch;
        int rows;
    };
    // A limit of 3.5 rows keeps 3 however the frames arrive; a limit below one row still keeps the
    // newest row.
    const Case cases[] = {
        {"in one batch", 3 * perRow + perRow / 2, 1, 10, 3},
        {"one at a time", 3 * perRow + perRow / 2, 10, 1, 3},
        {"a limit below one row", perRow / 2, 2, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameRowModel m(1000);
        m.setByteLimit(c.byteLimit);
        for (int b = 0; b < c.batches; ++b) m.append(floods(c.perBatch));
        EXPECT_EQ(m.rowCount(), c.rows);
        // Dropped is all appended minus kept: 10 - 3 = 7 in the first two cases and 2 * 3 - 1 = 5
        // in the last.
        EXPECT_EQ(m.dropped(), static_cast<std::uint64_t>(c.batches * c.perBatch - c.rows));
        EXPECT_EQ(m.heldBytes(), static_cast<std::size_t>(c.rows) * perRow);
        // With serials counting from 1, the newest row's serial equals the number of frames ever
        // appended.
        EXPECT_EQ(m.at(c.rows - 1).serial, static_cast<std::uint64_t>(c.batches * c.perBatch));
    }
}

TEST(FrameFeedBound, AFullInboxDropsAndCountsNeverWaits) {
    // An inbox with room for 4 items; frame() on a full inbox drops the item and counts it instead
    // of blocking.
    FrameFeed feed(4);
    for (int i = 0; i < 6; ++i) feed.frame(Frame(FrameDirection::In, i));
    // Six frames went in and the first take() hands back four: 6 - 4 = 2 dropped, and the next
    // take() is empty.
    EXPECT_EQ(feed.take().size(), 4u);
    EXPECT_EQ(feed.dropped(), 2u);
    EXPECT_TRUE(feed.take().empty());
}

TEST(FrameRowVerdicts, TheTurnaroundRowShowsWhatItsAnswerBroke) {
    FrameRowModel m;
    Bytes heard = kRead10;
    // The third byte, sent as 00, is heard as FF, which gives the verdict's byte 3 in the expected
    // text.
    heard[2] = 0xFF;
    std::vector<FeedItem> items;
    items.emplace_back(Frame(FrameDirection::Out, 1'000'000));
    items.emplace_back(SendTurnaroundFigures{30'000, 0, 0, true});
    // The request and its turnaround go in one batch and the echo in a later one, so the verdict
    // must reach a row already appended.
    m.append(std::move(items));
    std::vector<FeedItem> echo;
    echo.emplace_back(Frame(FrameDirection::In, 1'000'000, heard));  // heard as it went out
    m.append(std::move(echo));
    const QString verdict = "echo differs at byte 3: sent 00, heard FF";
    EXPECT_EQ(Cell(m, 2, FrameRowModel::Verdicts), verdict);
    // The turnaround row repeats its answer's verdict and is marked failed because of it.
    EXPECT_EQ(Cell(m, 1, FrameRowModel::Verdicts), verdict);
    EXPECT_TRUE(m.at(1).failed);
    EXPECT_EQ(m.rowText(2, LogFormat::Text),
              FormatFrameText(m.at(2).frame, 0) + "\n# verdict: " + verdict.toStdString() + "\n");
    // The verdict is written once in copied text, after the echo's frame line, never after the
    // turnaround.
    EXPECT_EQ(m.rowText(1, LogFormat::Text), FormatTurnaroundText(m.at(1).figures) + "\n")
        << "said once, after the frame";
}

// An answer a read brought at once after a station's 20 ms wait: no fault, so "failures only"
// leaves it out, and its row, its log lines and the strip say the range its start is known within.
TEST(FrameRowVerdicts, AnAnswerKnownOnlyWithinARangeIsNoFailureAndSaysTheRange) {
    FrameRowModel m;
    std::vector<FeedItem> items;
    const LoggedFrame request = Frame(FrameDirection::Out, 1'000'000);
    items.emplace_back(request);
    // By the strip test below, the first two figures are DTR up to the first start bit and the
    // last stop bit to DTR down, in ns.
    items.emplace_back(SendTurnaroundFigures{30'000, 2'000, 0, true});
    // Laid back to back from the request's last stop bit, read 20 ms after it.
    LoggedFrame answer = Frame(FrameDirection::In, request.endNs, WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A}));
    // With 20 ms of uncertainty from that start the bound reads 0.0 to 20.0 ms; the bound is
    // information, not a verdict.
    answer.firstStartLaterNs = 20'000'000;
    items.emplace_back(answer);
    m.append(std::move(items));
    const std::string bound = "answer began 0.0 to 20.0 ms after the request";
    EXPECT_TRUE(m.at(2).verdicts.empty());
    EXPECT_FALSE(m.at(2).failed);
    EXPECT_FALSE(m.at(1).failed);
    EXPECT_EQ(Cell(m, 2, FrameRowModel::Verdicts), "");
    EXPECT_TRUE(m.detailText(2).contains(QString::fromStdString("Known only within: " + bound)))
        << m.detailText(2).toStdString();
    EXPECT_EQ(m.rowText(2, LogFormat::Text),
              FormatFrameText(m.at(2).frame, 0) + "\n# known only within: " + bound + "\n");
    EXPECT_NE(m.exchangeAt(0).description().find("known only within: " + bound), std::string::npos)
        << m.exchangeAt(0).description();
    // The proxy's failures-only switch leaves no row here, since none of the three rows is failed.
    FrameFilter failures;
    failures.setSourceModel(&m);
    failures.setFailuresOnly(true);
    EXPECT_EQ(failures.rowCount(), 0);
}

// With the direct backend there is no trace: our frame is SendBlock's span, the answer the reader's bytes.
TEST(FrameRowStrip, WithoutATraceTheStripSaysWhoseTimesItDraws) {
    FrameRowModel m;
    std::vector<FeedItem> items;
    // A frame with no byte times, only a start at 1,004,000 and an end at 9,500,000, as
    // SendBlock's own span gives.
    items.emplace_back(LoggedFrame{FrameDirection::Out, 1'004'000, 9'500'000, kRead10, {}});
    // The last figure false marks these figures as not from a trace; 120,000 ns is the largest gap
    // reported inside the frame.
    items.emplace_back(SendTurnaroundFigures{4'000, 30'000, 120'000, false});
    items.emplace_back(Frame(FrameDirection::In, 20'000'000, WithCrc({0x01, 0x83, 0x02})));
    m.append(std::move(items));
    const StripExchange x = m.exchangeAt(0);
    EXPECT_FALSE(x.fromTrace);
    ASSERT_EQ(x.tx.size(), 1u);
    // With no byte times the eight bytes become a single labelled span.
    EXPECT_EQ(x.tx[0].label, "8 bytes written (SendBlock's own times)");
    // The answer has per-byte times, so each of its 5 bytes gets a span.
    EXPECT_EQ(x.rx.size(), 5u);
    ASSERT_TRUE(x.dtrUpNs && x.dtrDownNs);
    // DTR up is the frame's start minus the first figure: 1,004,000 - 4,000 = 1,000,000.
    EXPECT_EQ(*x.dtrUpNs, 1'000'000);
    // DTR down is the frame's end plus the second figure: 9,500,000 + 30,000 = 9,530,000.
    EXPECT_EQ(*x.dtrDownNs, 9'530'000);
    EXPECT_NE(x.description().find("from the reader's and SendBlock's times, no line trace"), std::string::npos)
        << x.description();
    EXPECT_NE(x.description().find("largest gap inside the frame 120.0 \u00b5s"), std::string::npos) << x.description();
}

TEST(FrameRowStrip, AGapInsideAnAnswerIsDimensionedAndItsCrcBytesMarked) {
    // Once with a good CRC and once with its last byte inverted, so the CRC marks are checked both
    // ways.
    for (const bool good : {true, false}) {
        FrameRowModel m;
        Bytes answer = WithCrc({0x01, 0x03, 0x02, 0x00, 0x07});
        if (!good) answer.back() ^= 0xFF;
        LoggedFrame in = Frame(FrameDirection::In, 3'000'000, answer);
        // Bytes from index 3 on move 7 ms later, opening one gap after the third byte; the rest
        // stay back to back.
        for (std::size_t i = 3; i < in.startsNs.size(); ++i) in.startsNs[i] += 7'000'000;  // 7 ms after byte 3
        in.endNs += 7'000'000;
        std::vector<FeedItem> items;
        items.emplace_back(Frame(FrameDirection::Out, 1'000'000));
        items.emplace_back(in);
        m.append(std::move(items));
        const StripExchange x = m.exchangeAt(1);
        std::vector<std::string> gaps;
        for (const auto& d : x.dimensions)
            if (d.label.starts_with("gap ")) gaps.push_back(d.label);
        // 7,000,000 / 86,806 is about 80.6 characters, and only this one gap is dimensioned.
        EXPECT_EQ(gaps, std::vector<std::string>{"gap 7000.0 \u00b5s (80.6 characters)"})
            << "none for bytes back to back";
        using Mark = StripExchange::Span::Mark;
        ASSERT_EQ(x.rx.size(), answer.size());
        for (std::size_t i = 0; i < x.rx.size(); ++i)
            EXPECT_EQ(x.rx[i].mark, i + 2 < x.rx.size() ? Mark::None : good ? Mark::Crc : Mark::BadCrc) << i;
        // The request kRead10 has a good CRC, so its last span is marked Crc.
        EXPECT_EQ(x.tx.back().mark, Mark::Crc);
    }
}

class FrameViewTest : public ::testing::Test {
protected:
    // Builds a shown view on the fixture's feed; drain() is called by hand in these tests instead
    // of waiting on a period.
    void make(std::size_t limit) {
        FrameView::Settings s;
        s.header = {"0.1.0", "emulated 16550A", "loopback", "115200 8N1", "2026-12-16T12:00:00.000Z", true};
        s.rowLimit = limit;
        s.drainEvery = std::chrono::milliseconds(0);
        view = std::make_unique<FrameView>(feed, s);
        // Sized and shown before events are processed, so the table has a laid-out scroll range
        // when the scroll checks run.
        view->resize(800, 500);
        view->show();
        QApplication::processEvents();
    }
    // Frames wraps each frame in a FeedItem; std::get takes the LoggedFrame back out so it enters
    // the inbox the way the log delivers it.
    void arrive(int n) {
        for (auto& item : Frames(n, t)) feed.frame(std::get<LoggedFrame>(item));
        view->drain();
        // Processing events lets the table lay out its new rows and carry out any follow-to-bottom
        // scroll.
        QApplication::processEvents();
    }
    bool atBottom() const {
        const QScrollBar* bar = view->table()->verticalScrollBar();
        // A maximum of zero means nothing scrolls, which is not counted as being at the bottom.
        return bar->maximum() > 0 && bar->value() == bar->maximum();
    }
    void putAtTop(int row) {
        view->table()->scrollTo(view->table()->model()->index(row, 0), QAbstractItemView::PositionAtTop);
        QApplication::processEvents();
        // With no filter set, the row at the top of the proxy is the same source row, so the
        // assert checks the scroll landed.
        ASSERT_EQ(view->topSourceRow(), row);
    }
    FrameFeed feed;
    std::unique_ptr<FrameView> view;
    std::int64_t t = 0;
};

TEST_F(FrameViewTest, FollowsWhileAtTheBottomAndOtherwiseStaysWhereTheUserPutIt) {
    make(1000);
    // 200 rows need scrolling in an 800 by 500 view, and a freshly filled view follows to the
    // bottom.
    arrive(200);
    EXPECT_TRUE(atBottom());
    putAtTop(50);
    // Scrolled up, new rows must not move the view, so row 50 stays at the top.
    arrive(100);
    EXPECT_EQ(view->topSourceRow(), 50) << "scrolled up, the view stays";
    EXPECT_FALSE(atBottom());
    view->table()->scrollToBottom();
    QApplication::processEvents();
    arrive(100);
    EXPECT_TRUE(atBottom()) << "at the bottom, it follows";
    // 200 + 100 + 100 = 400 rows, below the 1000 limit, so none were dropped.
    EXPECT_EQ(view->rows().rowCount(), 400);
}

TEST_F(FrameViewTest, AtTheLimitTheRowLookedAtStaysInViewAsOlderOnesGo) {
    // A limit of 100, so every further arrival pushes the oldest row out.
    make(100);
    arrive(100);
    putAtTop(50);
    const std::uint64_t looked = view->rows().at(50).serial;
    arrive(30);
    EXPECT_EQ(view->rows().rowCount(), 100);
    EXPECT_EQ(view->rows().dropped(), 30u);
    // 30 rows dropped from the front move the looked-at row from 50 to 50 - 30 = 20, and the view
    // follows it there.
    EXPECT_EQ(view->topSourceRow(), 20);
    EXPECT_EQ(view->rows().at(view->topSourceRow()).serial, looked);
    EXPECT_TRUE(view->statusLabel()->text().contains("30 older dropped")) << view->statusLabel()->text().toStdString();
}

TEST_F(FrameViewTest, PauseHoldsNewRowsAndClearEmptiesThem) {
    make(1000);
    arrive(3);
    // Paused, the four new frames wait outside the rows, so the count stays at 3.
    view->pauseButton()->click();
    arrive(4);
    EXPECT_EQ(view->rows().rowCount(), 3);
    // Resuming adds the held frames: 3 + 4 = 7.
    view->pauseButton()->click();
    EXPECT_EQ(view->rows().rowCount(), 7);
    view->clearButton()->click();
    EXPECT_EQ(view->rows().rowCount(), 0);
}

// Paused, what waits is bounded by the rows' byte limit too: a flood's frames do not pile up.
TEST_F(FrameViewTest, PausedRowsWaitingAreBoundedByBytes) {
    make(1000);
    const Bytes flood(1024, 0x55);
    // One flood item's byte cost, used to state the limit as five and a half items.
    const std::size_t perItem = FeedItemBytes(FeedItem{Frame(FrameDirection::In, 0, flood)});
    view->rows().setByteLimit(5 * perItem + perItem / 2);
    view->pauseButton()->click();
    // Twenty items arrive while paused; only five fit under the limit, so the rest never wait.
    for (int i = 0; i < 20; ++i) feed.frame(Frame(FrameDirection::In, (i + 1) * 100'000'000, flood));
    view->drain();
    EXPECT_TRUE(view->statusLabel()->text().contains("paused with 5 waiting"))
        << view->statusLabel()->text().toStdString();
    view->pauseButton()->click();
    // Rows may cost more than the items they came from, so only a range of rows is required,
    // within the byte limit.
    EXPECT_GE(view->rows().rowCount(), 1);
    EXPECT_LE(view->rows().rowCount(), 5);
    EXPECT_LE(view->rows().heldBytes(), view->rows().byteLimit());
}

TEST_F(FrameViewTest, TheFilterShowsOneDirectionOrOnlyFailures) {
    // Four rows: an outgoing frame, its turnaround, an exception answer and another inbound frame.
    make(1000);
    feed.frame(Frame(FrameDirection::Out, 0));
    feed.turnaround({30'000, 1'000, 0, true});
    feed.frame(Frame(FrameDirection::In, 5'000'000, WithCrc({0x01, 0x83, 0x02})));
    feed.frame(Frame(FrameDirection::In, 9'000'000));
    view->drain();
    struct Case {
        int direction;
        bool failures;
        int rows;
    };
    // Index 0 shows all four rows and indexes 1 and 2 two each; with failures only, index 0 keeps
    // the exception answer alone and index 1 keeps no row.
    for (const Case c : {Case{0, false, 4}, Case{1, false, 2}, Case{2, false, 2}, Case{0, true, 1}, Case{1, true, 0}}) {
        view->directionBox()->setCurrentIndex(c.direction);
        view->failuresBox()->setChecked(c.failures);
        EXPECT_EQ(view->table()->model()->rowCount(), c.rows) << c.direction << " " << c.failures;
    }
}

TEST_F(FrameViewTest, CopiesTheSelectedRowsAndSavesTheShownOnesByThePathRules) {
    make(1000);
    arrive(3);
    view->table()->selectRow(1);
    // copySelected returns the selected row in the same text form as rowText.
    EXPECT_EQ(view->copySelected(), view->rows().rowText(1, LogFormat::Text));
    // The same from the keyboard, two rows this time.
    QGuiApplication::clipboard()->clear();
    // Row 2 is added to the selection, so Ctrl+C copies rows 1 and 2 concatenated in row order.
    view->table()->selectionModel()->select(view->table()->model()->index(2, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view->table()->setFocus();
    QTest::keyClick(view->table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              view->rows().rowText(1, LogFormat::Text) + view->rows().rowText(2, LogFormat::Text));
    testing::TempDir dir;
    const std::string path = dir.file("rows.jsonl");
    // A JSONL save writes a header line and then one line per shown row, here three frames.
    view->saveTo(path, LogFormat::Jsonl);
    std::ifstream in(path);
    std::vector<std::string> types;
    for (std::string line; std::getline(in, line);)
        types.push_back(
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().value("type").toString().toStdString());
    EXPECT_EQ(types, (std::vector<std::string>{"header", "frame", "frame", "frame"}));
    const std::string link = dir.file("link.txt");
    // A symbolic link pointing at the saved file; saving through it must fail with the message
    // checked below.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    try {
        view->saveTo(link, LogFormat::Text);
        ADD_FAILURE() << "saved through a symbolic link";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("is a symbolic link"), std::string::npos) << e.what();
    }
}

// Save refuses what the log and the report refuse, whatever the dialog's "replace?" was told.
TEST(SaveRowsFile, AnotherUsersFileInAStickySharedDirectoryIsRefused) {
    // Handing a file to another user needs chown, which only root may do here, so other users
    // skip.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The same file once owned by the nobody account and once by ourselves: only the first must be
    // refused.
    const std::pair<uid_t, bool> cases[] = {{nobody->pw_uid, true}, {::geteuid(), false}};
    for (const auto& [owner, refused] : cases) {
        SCOPED_TRACE(refused ? "another user's file" : "our own file");
        testing::TempDir dir;
        const std::string shared = dir.file("shared");
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        // Mode 01777 makes the directory shared and sticky, like a system temporary directory.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const std::string path = shared + "/rows.txt";
        std::ofstream(path) << "planted";
        ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
        try {
            // Refused, the planted text is left as it was; accepted, the file holds the new rows.
            SaveRowsFile(path, "rows\n");
            EXPECT_FALSE(refused) << "replaced";
        } catch (const Exception& e) {
            EXPECT_TRUE(refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("' is refused: it belongs to "), std::string::npos) << e.what();
        }
        std::ifstream in(path);
        const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(now, refused ? "planted" : "rows\n");
    }
}

TEST_F(FrameViewTest, TheStripDrawsTheSelectedExchangeWholeAndZoomsWithTheWheel) {
    make(1000);
    feed.frame(Frame(FrameDirection::Out, 1'000'000));
    feed.turnaround({30'000, 1'000, 0, true});
    feed.frame(Frame(FrameDirection::In, 5'000'000));
    view->drain();
    // Row 1 is the turnaround; selecting it puts its whole exchange in the strip: eight bytes out
    // and eight back.
    view->table()->selectRow(1);
    TimingStrip* strip = view->strip();
    EXPECT_EQ(strip->exchange().tx.size(), kRead10.size());
    EXPECT_EQ(strip->exchange().rx.size(), kRead10.size());
    EXPECT_DOUBLE_EQ(strip->zoom(), 1.0) << "the whole exchange fits at first";
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(strip);
    ASSERT_NE(a, nullptr);
    const QString said = a->text(QAccessible::Description);
    // The 30,000 ns and 1,000 ns of the turnaround figures are spoken in µs with one decimal.
    EXPECT_TRUE(said.contains(QString::fromUtf8("DTR up to first start bit 30.0 µs"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8("last stop bit to DTR down 1.0 µs"))) << said.toStdString();
    // An angle delta of +120 is one wheel notch, sent at the strip's middle, and must zoom in.
    QWheelEvent wheel(QPointF(strip->width() / 2.0, 20), strip->mapToGlobal(QPointF(strip->width() / 2.0, 20)),
                      QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(strip, &wheel);
    EXPECT_GT(strip->zoom(), 1.0);
}

TEST_F(FrameViewTest, TheStripsTimeScaleFollowsTheZoomAndNothingIsCut) {
    make(1000);
    feed.frame(Frame(FrameDirection::Out, 1'000'000));
    feed.turnaround({30'000, 1'000, 0, true});
    feed.frame(Frame(FrameDirection::In, 5'000'000));
    view->drain();
    view->table()->selectRow(1);
    TimingStrip* strip = view->strip();
    QApplication::processEvents();
    // At zoom 1 the whole exchange spans milliseconds, so the ticks are labelled in ms and stand
    // left to right.
    const auto whole = strip->axisTicks();
    ASSERT_GE(whole.size(), 3u);
    EXPECT_TRUE(whole.front().label.endsWith(QStringLiteral(" ms"))) << whole.front().label.toStdString();
    for (std::size_t i = 1; i < whole.size(); ++i) EXPECT_GT(whole[i].x, whole[i - 1].x);
    // Zooming by 200 at the middle narrows the span until the ticks switch to µs, and every tick
    // stays inside the strip.
    strip->zoomBy(200, strip->width() / 2.0);
    const auto close = strip->axisTicks();
    ASSERT_GE(close.size(), 2u);
    EXPECT_TRUE(close.front().label.endsWith(QString::fromUtf8(" µs"))) << close.front().label.toStdString();
    EXPECT_NE(close.front().label, whole.front().label);
    for (const auto& tick : close) {
        EXPECT_GE(tick.x, 0);
        EXPECT_LE(tick.x, strip->width());
    }
    // The strip is at least as tall as it needs for every dimension and the time scale.
    EXPECT_GE(strip->height(), strip->neededHeight()) << "every dimension and the scale in view";
}

// A read of twenty registers answered whole, as a typical exchange: at the view's default size
// every column's key content is in sight, with no scroll bar across.
TEST_F(FrameViewTest, AtTheDefaultSizeEveryColumnShowsItsKeyContent) {
    FrameView::Settings s;
    s.drainEvery = std::chrono::milliseconds(0);
    // An empty widths key, so no saved column widths can change the default layout being checked.
    s.widthsKey.clear();
    view = std::make_unique<FrameView>(feed, s);
    view->show();
    QApplication::processEvents();
    // The view's default size when the settings give none.
    ASSERT_EQ(view->size(), QSize(900, 560));
    // Station 0x11 (17), function 3, byte count 0x28 (40): twenty registers of two bytes, making
    // 45 bytes with the CRC.
    Bytes answer{0x11, 0x03, 0x28};
    for (int i = 0; i < 40; ++i) answer.push_back(static_cast<std::uint8_t>(i * 7));
    answer = WithCrc(answer);
    // The matching request: station 17, start 0, count 0x14, which is 20 registers.
    feed.frame(Frame(FrameDirection::Out, 1'000'000, WithCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x14})));
    feed.turnaround({30'000, 1'000, 0, true});
    feed.frame(Frame(FrameDirection::In, 5'000'000, answer));
    view->drain();
    QApplication::processEvents();
    QTableView* table = view->table();
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible()) << "no scroll bar across";
    const QFontMetrics fm = table->fontMetrics();
    // Room for the focus frame's margin on each side plus two pixels, added to every text width
    // before it is compared.
    const int pad = 2 * table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 2;
    for (int row : {0, 2}) {
        for (int c : {FrameRowModel::Time, FrameRowModel::Delta, FrameRowModel::Direction, FrameRowModel::Length,
                      FrameRowModel::Crc}) {
            // Only the text before the first colon must fit, such as "crc ok" without the detail
            // that follows it.
            const QString text = Cell(view->rows(), row, c).section(QLatin1Char(':'), 0, 0);  // "crc ok", "crc bad"
            EXPECT_LE(fm.horizontalAdvance(text) + pad, table->columnWidth(c))
                << row << " " << c << " " << text.toStdString();
        }
        // The reading's key words: the station and the function.
        const QString reading = Cell(view->rows(), row, FrameRowModel::Modbus).section(QStringLiteral(", "), 0, 1);
        EXPECT_LE(fm.horizontalAdvance(reading) + pad, table->columnWidth(FrameRowModel::Modbus))
            << reading.toStdString();
    }
    // The long answer's bytes: both ends and the count.
    const int room = table->columnWidth(FrameRowModel::Bytes) - 8;
    const QString shown = ElidedBytesText(Cell(view->rows(), 2, FrameRowModel::Bytes), fm, room);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("11 03 "))) << shown.toStdString();
    // Elided, the 45-byte answer keeps its first bytes, an ellipsis and the byte count.
    EXPECT_TRUE(shown.endsWith(QStringLiteral(", 45 bytes"))) << shown.toStdString();
    EXPECT_LE(fm.horizontalAdvance(shown), room);

    // The row whole in the detail pane.
    table->selectRow(2);
    const QString detail = view->detailPane()->toPlainText();
    EXPECT_TRUE(detail.contains(QString::fromStdString(HexPairs(answer)))) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("Modbus: station 17, read holding registers"))) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("Values: int16, registers 0-19:"))) << detail.toStdString();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view->detailPane());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), "Selected frame");
}

// A plan step's failure marks the frames of its time: those shown, and those that come after the
// step was told; a frame outside the step keeps its own verdicts.
TEST(FrameRowVerdicts, AStepsFailureMarksTheRowsOfItsTime) {
    FrameRowModel m;
    std::vector<FeedItem> first;
    first.emplace_back(Frame(FrameDirection::Out, 1'000'000));
    first.emplace_back(Frame(FrameDirection::Out, 20'000'000));
    m.append(std::move(first));
    // The span covers 15 to 40 ms: the frame at 20 ms is already a row, 30 ms arrives later and is
    // marked on arrival; 1 ms and 50 ms fall outside.
    m.markSpan(15'000'000, 40'000'000, "no answer within 10 ms");
    std::vector<FeedItem> later;
    later.emplace_back(Frame(FrameDirection::Out, 30'000'000));
    later.emplace_back(Frame(FrameDirection::Out, 50'000'000));
    m.append(std::move(later));
    const bool marked[] = {false, true, true, false};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(Cell(m, row, FrameRowModel::Verdicts), marked[row] ? "no answer within 10 ms" : "") << row;
        EXPECT_EQ(m.at(row).failed, marked[row]) << row;
    }
    // The chips role gives the verdict's short word, here "silent" for a missing answer.
    EXPECT_EQ(m.index(1, FrameRowModel::Verdicts).data(FrameRowModel::kChipsRole).toString(), "silent");
}

TEST(VerdictChips, EachVerdictIsAShortWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"echo differs at byte 3: sent 00, heard FF", "echo"},
        {"gap of 2.0 characters inside the answer", "gap"},
        {"answer began before DTR dropped", "collision"},
        {"answer began less than 3.5 characters after the request", "early"},
        {"fail: the answer's crc bytes are 12 34, not 56 78", "crc"},
        {"fail: no answer within 100 ms", "silent"},
        {"fail: answer from station 25", "station"},
        {"fail: 3 more bytes than a read holding registers answer holds", "length"},
        {"Something else entirely", "something"},
    };
    // Known verdicts map to fixed words; an unknown one gives its first word in lower case, so
    // "Something else entirely" gives "something".
    for (const auto& [verdict, chip] : cases) EXPECT_EQ(VerdictChip(verdict), chip) << verdict;
}

// At the default size a row's verdicts show as chips that fit; the whole text is the tooltip.
TEST_F(FrameViewTest, AtTheDefaultSizeTheVerdictsAreChipsThatFit) {
    FrameView::Settings s;
    s.drainEvery = std::chrono::milliseconds(0);
    s.widthsKey.clear();
    view = std::make_unique<FrameView>(feed, s);
    view->show();
    Bytes heard = kRead10;
    heard[2] = 0xFF;
    feed.frame(Frame(FrameDirection::Out, 1'000'000));
    feed.turnaround({30'000, 0, 0, true});
    feed.frame(Frame(FrameDirection::In, 1'000'000, heard));
    view->drain();
    QApplication::processEvents();
    QTableView* table = view->table();
    // Row 2 is the echo whose third byte was heard as FF, so its verdict is the echo mismatch.
    const QModelIndex cell = table->model()->index(2, FrameRowModel::Verdicts);
    EXPECT_EQ(cell.data(FrameRowModel::kChipsRole).toString(), "echo");
    EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(), "echo differs at byte 3: sent 00, heard FF");
    const QFontMetrics fm = table->fontMetrics();
    const int icon = table->style()->pixelMetric(QStyle::PM_SmallIconSize);
    // The chip's word, a small icon and 8 pixels must fit the Verdicts column at the default size.
    EXPECT_LE(fm.horizontalAdvance(QStringLiteral("echo")) + icon + 8, table->columnWidth(FrameRowModel::Verdicts));
    table->selectRow(2);
    EXPECT_TRUE(view->detailPane()->toPlainText().contains("Verdict: echo differs at byte 3"))
        << view->detailPane()->toPlainText().toStdString();
}

TEST(ElidedBytes, BothEndsAndTheCountAsRoomAllows) {
    const QFontMetrics fm(QApplication::font());
    const QString hex = QStringLiteral("11 03 14 40 49 0F D0 0F DB 40 09 21 FB 54 44 2D 18 01 02 09 CD 51");
    // Rooms fitting one byte at each end, three at each end plus a pixel, and 5 pixels, too little
    // for any byte.
    const struct {
        int room;
        bool anyBytes;
    } cases[] = {{fm.horizontalAdvance(QStringLiteral("11 … 51, 22 bytes")), true},
                 {fm.horizontalAdvance(QStringLiteral("11 03 14 … 09 CD 51, 22 bytes")) + 1, true},
                 {5, false}};
    for (const auto& c : cases) {
        const QString t = ElidedBytesText(hex, fm, c.room);
        EXPECT_TRUE(t.endsWith(QStringLiteral(", 22 bytes"))) << t.toStdString();
        EXPECT_EQ(t.startsWith(QStringLiteral("11 ")), c.anyBytes) << t.toStdString();
        // Without room for a byte only the count is asked for; it may be wider than the room.
        if (c.anyBytes) {
            EXPECT_LE(fm.horizontalAdvance(t), c.room) << t.toStdString();
        }
    }
    // With room for three bytes at each end the text is exactly the first three, an ellipsis, the
    // last three and the count.
    EXPECT_EQ(ElidedBytesText(hex, fm, cases[1].room), QStringLiteral("11 03 14 … 09 CD 51, 22 bytes"));
}

TEST_F(FrameViewTest, APlansStepsComeInFront) {
    make(1000);
    view->addPanel(new QWidget, "Request");
    // The plan panel's tab is current even though it is not the first tab added.
    view->addPanel(new PlanPanel({}), "Plan");
    view->addPanel(new QWidget, "Sweep");
    EXPECT_EQ(view->panels()->tabText(view->panels()->currentIndex()), "Plan");
}

TEST_F(FrameViewTest, ALaterPanelGetsATabBesideTheTable) {
    make(1000);
    // The tab widget stays hidden until a panel is added; addPanel returns the new tab's index.
    EXPECT_FALSE(view->panels()->isVisible());
    EXPECT_EQ(view->addPanel(new QWidget, "Request"), 0);
    EXPECT_EQ(view->addPanel(new QWidget, "Sweep"), 1);
    EXPECT_TRUE(view->panels()->isVisible());
    EXPECT_EQ(view->panels()->tabText(1), "Sweep");
}

TEST_F(FrameViewTest, TheTableAndItsHeadersAreReadByAScreenReader) {
    make(1000);
    arrive(1);
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view->table());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->text(QAccessible::Name), "Frames");
    QAccessibleTableInterface* cells = table->tableInterface();
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(cells->columnDescription(FrameRowModel::Crc), "CRC");
    QAccessibleInterface* cell = cells->cellAt(0, FrameRowModel::Bytes);
    ASSERT_NE(cell, nullptr);
    // A cell's accessible name is its displayed text: kRead10 in spaced hex.
    EXPECT_EQ(cell->text(QAccessible::Name), "01 03 00 00 00 0A C5 CD");
}

}  // namespace
}  // namespace tarvix
