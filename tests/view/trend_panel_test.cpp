// The Trend tab, offscreen: a point per answer, a gap and a mark for a failed poll, bounded
// series, the axes following the points, the cursor, the CSV and the screen reader's names.
#include "view/trend_panel.h"

#include "frame/modbus_request.h"
#include "tests/support/crc_frame.h"
#include "view/frame_view.h"
#include "view/request_panel.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <bit>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::WithCrc;

// Two registers from 16 hold one float32, which FloatAnswer replies to with four data bytes.
const Bytes kRead = ModbusRequestFrame(ParseModbusRequest("read-holding 1 16 2"));

LoggedFrame Frame(FrameDirection dir, std::int64_t atNs, Bytes bytes) {
    // Each frame ends 1 ms after it starts; the tests' x values come from these start times.
    return {dir, atNs, atNs + 1'000'000, std::move(bytes), {}};
}

// 01 03 04 then the float's four bytes, big-endian.
Bytes FloatAnswer(float f) {
    // The float's bits are taken whole and their bytes are sent highest first, matching the ABCD
    // order the panel is told to use.
    const auto bits = std::bit_cast<std::uint32_t>(f);
    return WithCrc({0x01, 0x03, 0x04, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                    static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)});
}

struct Polled {
    std::vector<std::string> sent;
    // The first setting records each request's hex as it is sent; the series are held to
    // kPointLimit points.
    TrendPanel panel{{[this](const std::string& hex) { sent.push_back(hex); }, {}, {}, 0, TrendPanel::kPointLimit}};
    Polled() {
        panel.startPolling(kRead, 100);
        // Choosing float32 ABCD over the two registers gives one watched series, named for
        // registers 16-17.
        panel.choose({ValueType::Float32, "ABCD"});
    }
    // One poll that the line answers (or not) a millisecond after its request.
    void poll(std::int64_t atNs, std::optional<float> answer) {
        // The panel is asked to send first, then both frames are fed to it as if they came back
        // from the line.
        panel.pollOnce();
        std::vector<FeedItem> items{Frame(FrameDirection::Out, atNs, kRead)};
        // The answer starts 2 ms after the request, so a poll at 1 s gives a point at 1.002 s.
        if (answer) items.push_back(Frame(FrameDirection::In, atNs + 2'000'000, FloatAnswer(*answer)));
        panel.take(items);
    }
    std::size_t points() const {
        std::size_t n = 0;
        // A failure splits a series into segments, so points are summed over all of them.
        for (const QLineSeries* s : panel.segmentsOf(0)) n += static_cast<std::size_t>(s->count());
        return n;
    }
};

TEST(TrendPanel, APointPerAnswerAndAGapWithAMarkForAFailedPoll) {
    Polled p;
    ASSERT_EQ(p.panel.watched().size(), 1u);
    EXPECT_EQ(p.panel.watched()[0].name(), "float32-abcd 16-17");
    p.poll(1'000'000'000, 20.5f);
    p.poll(2'000'000'000, 21.0f);
    p.poll(3'000'000'000, std::nullopt);  // told as failed when the next poll is due
    p.poll(4'000'000'000, 22.5f);
    p.panel.redraw();  // the window's timer, at most every 100 ms
    EXPECT_EQ(p.sent.size(), 4u);
    // The recorded hex is the request without its last two bytes, the CRC.
    EXPECT_EQ(p.sent[0], HexPairs(std::span(kRead).first(kRead.size() - 2)));
    const auto segments = p.panel.segmentsOf(0);
    ASSERT_EQ(segments.size(), 2u) << "the failure breaks the line";
    // The x value is the answer's time in seconds: 1'000'000'000 + 2'000'000 ns is 1.002.
    EXPECT_EQ(segments[0]->points(), (QList<QPointF>{{1.002, 20.5}, {2.002, 21.0}}));
    EXPECT_EQ(segments[1]->points(), (QList<QPointF>{{4.002, 22.5}}));
    ASSERT_EQ(p.panel.failureMarks()->count(), 1);
    // The failed poll has no answer, so its mark sits at the request's own 3.0 s.
    EXPECT_DOUBLE_EQ(p.panel.failureMarks()->at(0).x(), 3.0) << "where its request went out";
    // The axes follow the points.
    EXPECT_DOUBLE_EQ(p.panel.timeAxis()->min(), 1.002);
    EXPECT_DOUBLE_EQ(p.panel.timeAxis()->max(), 4.002);
    EXPECT_LT(p.panel.valueAxis()->min(), 20.5);
    EXPECT_GT(p.panel.valueAxis()->max(), 22.5);

    // The cursor at 2.1, 20.9 reads the stored point at 2.002, not its own coordinates.
    p.panel.readPoint(2.1, 20.9);
    EXPECT_EQ(p.panel.cursorLabel()->text().toStdString(), "float32-abcd 16-17 at 2.002 s: 21");

    std::stringstream csv(p.panel.csv());
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) lines.push_back(line);
    // The failed poll's row keeps its request time, 3.000000, with the value left empty.
    EXPECT_EQ(lines, (std::vector<std::string>{"time_s,float32-abcd 16-17", "1.002000,20.5", "2.002000,21", "3.000000,",
                                               "4.002000,22.5"}))
        << "a failed poll is an empty field, never a zero";
}

TEST(TrendPanel, PausedTheChartStaysAndCatchesUpOnResume) {
    Polled p;
    p.poll(1'000'000'000, 1.0f);
    p.panel.redraw();
    p.panel.setPaused(true);
    p.poll(2'000'000'000, 2.0f);
    // While paused, a redraw does not add the new point to the chart.
    p.panel.redraw();
    EXPECT_EQ(p.points(), 1u);
    p.panel.setPaused(false);
    // Resuming draws the held point without another redraw call.
    EXPECT_EQ(p.points(), 2u);
}

TEST(TrendPanel, EachSeriesKeepsItsNewestPointsUpToTheLimit) {
    // The limit is checked twice, once drawing only at the end and once drawing after each poll,
    // and must hold the same both ways.
    for (const bool drawnEachPoll : {false, true}) {
        // The last setting is the point limit, here 5.
        TrendPanel panel({{}, {}, {}, 0, 5});
        panel.startPolling(kRead, 100);
        // Uint16 over the two registers of kRead gives two watched series, one per register.
        panel.choose({ValueType::Uint16, ""});
        ASSERT_EQ(panel.watched().size(), 2u);
        for (int i = 0; i < 9; ++i) {
            std::vector<std::optional<RegisterValue>> v(2);
            // Poll 6 leaves both values empty as a failed poll; every other poll gives series 0
            // the value i and leaves series 1 empty.
            if (i != 6) v = {RegisterValue{ValueType::Uint16, "", static_cast<std::uint64_t>(i)}, std::nullopt};
            panel.addPoint(i * 1'000'000'000LL, v);
            if (drawnEachPoll) panel.redraw();
        }
        panel.redraw();
        for (std::size_t w : {0u, 1u}) {
            std::size_t n = 0;
            for (const QLineSeries* s : panel.segmentsOf(w)) n += static_cast<std::size_t>(s->count());
            // With a limit of 5, polls 4 to 8 are kept; poll 6 failed, which leaves four points in
            // series 0 and none in series 1.
            EXPECT_EQ(n, w == 0 ? 4u : 0u) << "polls 4 to 8, less the failed one";
        }
        // The failure at 6 splits the kept points into 4, 5 and 7, 8.
        ASSERT_EQ(panel.segmentsOf(0).size(), 2u) << drawnEachPoll;
        EXPECT_EQ(panel.segmentsOf(0).front()->at(0), QPointF(4, 4));
        EXPECT_EQ(panel.failureMarks()->count(), 1);
        // Earlier rows are dropped too, so the CSV's first data row is poll 4, at 4.0 s.
        EXPECT_EQ(panel.csv().substr(0, 30), "time_s,uint16 16,uint16 17\n4.0");
    }
}

TEST(TrendPanel, RefusesToPollWhatIsNoRegisterRead) {
    TrendPanel panel({});
    // Coils are not registers, so the panel refuses to poll them and stays idle.
    EXPECT_THROW(panel.startPolling(ModbusRequestFrame(ParseModbusRequest("read-coils 1 0 8")), 100), Exception);
    EXPECT_FALSE(panel.polling());
}

TEST(TrendPanel, ATabBesideTheRequestPanelWithNamesForTheScreenReader) {
    FrameFeed feed;
    FrameView::Settings s;
    s.drainEvery = std::chrono::milliseconds(0);
    FrameView view(feed, s);
    AddRequestPanel(view, {});
    QTabWidget* tabs = view.panels();
    ASSERT_EQ(tabs->count(), 2);
    // The ampersand marks T as the tab's keyboard mnemonic in Qt.
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("&Trend"));
    auto* panel = dynamic_cast<TrendPanel*>(tabs->widget(1));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(TrendPanelOf(view), panel);
    // Each control must carry the accessible name a screen reader announces.
    for (const auto& [widget, name] :
         std::initializer_list<std::pair<QWidget*, const char*>>{{panel, "Trend"},
                                                                 {panel->chartView(), "Trend chart"},
                                                                 {panel->typeBox(), "Value type"},
                                                                 {panel->orderBox(), "Byte order"},
                                                                 {panel->intervalBox(), "Poll interval"},
                                                                 {panel->pollButton(), "Poll"},
                                                                 {panel->pauseButton(), "Pause chart"},
                                                                 {panel->resetZoomButton(), "Whole chart"},
                                                                 {panel->exportButton(), "Export CSV\u2026"},
                                                                 {panel->cursorLabel(), "Point read"}})
        EXPECT_EQ(widget->accessibleName().toStdString(), name);
}

}  // namespace
}  // namespace tarvix
