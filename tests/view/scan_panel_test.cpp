// The frame view's Sweep tab, offscreen: the sweep runs off the window's thread against a scripted
// station on the manual clock, and the panel shows what it found, its progress and its end; Stop
// ends it mid-probe.
#include "view/scan_panel.h"

#include "platform/errors.h"
#include "tests/support/scripted_station.h"
#include "view/frame_feed.h"
#include "view/frame_view.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarvix {
namespace {

using testing::At;
using testing::DeviceAt;
using testing::ScriptedBus;

class ScanPanelTest : public ::testing::Test {
protected:
    void SetUp() override { bus.engine = &engine; }
    ScanPanel::Settings settings() {
        ScanPanel::Settings s;
        s.host = &host;
        s.currentLine = [] { return At(9600, "8N1"); };
        s.dispatch = [this](const std::function<void()>& handler) {
            try {
                handler();
            } catch (const Exception& e) {
                reports.emplace_back(e.what());
            }
        };
        return s;
    }
    // The panel is told on the window's thread, so the test's loop runs while it waits.
    static bool finishes(ScanPanel& panel) {
        return QTest::qWaitFor([&] { return panel.startButton()->isEnabled(); }, 10000);
    }

    UartBinding binding{nullptr};
    ManualClock clock{1000};
    ScriptedBus bus{clock};
    ExchangeEngine engine{clock, bus, {std::nullopt, [this](std::int64_t ns) { clock.advance(ns); }}};
    ExchangeHost host{engine, bus, clock};
    std::vector<std::string> reports;
};

TEST_F(ScanPanelTest, ASweepFromTheTabShowsTheStationFoundAndEndsFull) {
    bus.station = DeviceAt(At(19200, "8E1"), 17);
    FrameFeed feed;
    FrameView view(feed, {});
    auto* panel = new ScanPanel(settings());
    EXPECT_EQ(view.addPanel(panel, QStringLiteral("Sweep")), 0);
    EXPECT_EQ(view.panels()->tabText(0), QStringLiteral("Sweep"));
    EXPECT_EQ(panel->formatsEdit()->text(), QStringLiteral("8N1,8E1,8O1,8N2"));
    EXPECT_TRUE(panel->ratesEdit()->text().startsWith(QStringLiteral("9600,19200,38400,115200,57600,")));
    EXPECT_FALSE(panel->stopButton()->isEnabled());

    panel->ratesEdit()->setText(QStringLiteral("9600,19200"));
    panel->formatsEdit()->setText(QStringLiteral("8N1,8E1"));
    panel->stationsEdit()->setText(QStringLiteral("15-18"));
    panel->startButton()->click();
    EXPECT_FALSE(panel->startButton()->isEnabled()) << "one sweep at a time";
    ASSERT_TRUE(finishes(*panel));
    const std::string results = panel->resultsView()->toPlainText().toStdString();
    EXPECT_EQ(results.rfind("found: station 17 at 19200 8E1, answered read holding registers; vendor ACME", 0), 0u)
        << results;
    // A quick pass of 13 (station 17 not asked again once found), then 12 at the full latency.
    EXPECT_NE(results.find("summary: 1 station found, 25 probes at 4 settings"), std::string::npos) << results;
    EXPECT_EQ(panel->progressBar()->value(), panel->progressBar()->maximum());
    EXPECT_EQ(panel->progressBar()->maximum(), 32);
    EXPECT_EQ(panel->statusLabel()->text().toStdString(), "the line is back at 9600 8N1, as the window had it");
    EXPECT_EQ(ScanLineText(bus.sets.back()), "9600 8N1");

    // A field that does not parse goes to the report, and nothing runs.
    panel->stationsEdit()->setText(QStringLiteral("1-300"));
    const std::size_t sent = bus.sent.size();
    panel->startButton()->click();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "'1-300' is no station or range such as 17 or 1-247: stations are 0 to 255");
    EXPECT_TRUE(panel->startButton()->isEnabled());
    EXPECT_EQ(bus.sent.size(), sent);
}

// Stop while a probe is on its way: the sweep ends at once, the line goes back, and the next
// sweep from the tab runs again.
TEST_F(ScanPanelTest, StopEndsTheSweepMidProbeAndTheNextOneRuns) {
    std::mutex m;
    std::condition_variable cv;
    bool inSend = false, release = false;
    bus.beforeSend = [&] {
        std::unique_lock g(m);
        inSend = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    ScanPanel panel(settings());
    panel.stationsEdit()->setText(QStringLiteral("1-247"));
    panel.startButton()->click();
    {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inSend; }));
    }
    EXPECT_TRUE(panel.stopButton()->isEnabled());
    panel.stopButton()->click();
    {
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(finishes(panel));
    const std::string results = panel.resultsView()->toPlainText().toStdString();
    EXPECT_EQ(results.rfind("summary (stopped): no station answered, 0 probes at 72 settings", 0), 0u) << results;
    EXPECT_EQ(ScanLineText(bus.sets.back()), "9600 8N1");
    EXPECT_LT(panel.progressBar()->value(), panel.progressBar()->maximum());

    bus.beforeSend = nullptr;
    bus.station = DeviceAt(At(9600, "8N1"), 2);
    panel.ratesEdit()->setText(QStringLiteral("9600"));
    panel.formatsEdit()->setText(QStringLiteral("8N1"));
    panel.stationsEdit()->setText(QStringLiteral("1-3"));
    panel.firstBox()->setChecked(true);
    panel.startButton()->click();
    ASSERT_TRUE(finishes(panel));
    EXPECT_EQ(panel.statusLabel()->text().toStdString(), "the line stays at 9600 8N1, where station 2 was found");
}

}  // namespace
}  // namespace tarvix
