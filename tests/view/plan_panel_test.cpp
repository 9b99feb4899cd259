// The plan panel offscreen: its rows, what each button asks, the verdicts, and what can be pressed
// while a run goes on; in the frame view as a tab of its own.
#include "view/plan_panel.h"

#include "view/frame_feed.h"
#include "view/frame_view.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

const std::vector<PlanPanel::Entry> kEntries = {
    {"read ten registers", "read-holding 1 0 10", 0, true},
    {"repeat 2", "2 times", 0, false},
    {"read & check", "read-holding 1 2 2", 1, true},
};

TEST(PlanPanel, EachStepIsANamedButtonWithItsVerdictBeside) {
    std::vector<std::string> asked;
    PlanPanel::Settings s;
    s.runStep = [&](int row) { asked.push_back("step " + std::to_string(row)); };
    s.runAll = [&] { asked.push_back("all"); };
    s.stop = [&] { asked.push_back("stop"); };
    s.reload = [&] { asked.push_back("reload"); };
    PlanPanel panel(s);
    panel.setPlan("device (device.yaml)", kEntries);
    ASSERT_EQ(panel.rowCount(), 3);
    EXPECT_EQ(panel.titleLabel()->text(), "device (device.yaml)");
    ASSERT_NE(panel.stepButton(0), nullptr);
    EXPECT_EQ(panel.stepButton(0)->text(), "read ten registers");
    EXPECT_EQ(panel.stepButton(0)->accessibleDescription(), "Run this step: read-holding 1 0 10");
    EXPECT_EQ(panel.stepButton(1), nullptr) << "a repeat is run by Run all";
    EXPECT_EQ(panel.stepButton(2)->text(), "read && check") << "shown as written, no accelerator";
    EXPECT_EQ(panel.verdictLabel(2)->accessibleDescription(), "Verdict of read & check");

    panel.stepButton(2)->click();
    panel.runAllButton()->click();
    panel.reloadButton()->click();
    EXPECT_EQ(asked, std::vector<std::string>({"step 2", "all", "reload"}));

    panel.setRunning(true);
    EXPECT_FALSE(panel.stepButton(0)->isEnabled());
    EXPECT_FALSE(panel.runAllButton()->isEnabled());
    EXPECT_FALSE(panel.reloadButton()->isEnabled());
    EXPECT_TRUE(panel.stopButton()->isEnabled());
    panel.stopButton()->click();
    EXPECT_EQ(asked.back(), "stop");
    panel.setRunning(false);
    EXPECT_TRUE(panel.stepButton(0)->isEnabled());
    EXPECT_FALSE(panel.stopButton()->isEnabled());

    struct Case {
        PlanPanel::Verdict verdict;
        std::string text, shown;
    };
    const Case cases[] = {
        {PlanPanel::Verdict::Running, "", "running\u2026"},
        {PlanPanel::Verdict::Passed, "", "pass"},
        {PlanPanel::Verdict::Failed, "register 3: 4355 (1103) came, 3 expected",
         "fail: register 3: 4355 (1103) came, 3 expected"},
        {PlanPanel::Verdict::Skipped, "not run: the plan's baud and format could not be set",
         "not run: the plan's baud and format could not be set"},
        {PlanPanel::Verdict::None, "", ""},
    };
    for (const Case& c : cases) {
        panel.setVerdict(0, c.verdict, c.text);
        EXPECT_EQ(panel.verdictLabel(0)->text().toStdString(), c.shown);
    }
    panel.setVerdict(7, PlanPanel::Verdict::Passed);  // no such row: nothing happens

    // A plan read again replaces the rows; a run in progress keeps its buttons off.
    panel.setRunning(true);
    panel.setPlan("device (device.yaml)", {kEntries[0]});
    EXPECT_EQ(panel.rowCount(), 1);
    EXPECT_FALSE(panel.stepButton(0)->isEnabled());
}

TEST(PlanPanel, ALongVerdictWrapsInsideThePanel) {
    PlanPanel panel({});
    panel.setPlan("device (device.yaml)", kEntries);
    panel.resize(360, 300);
    panel.show();
    const std::string reason = "the answer's crc bad: got 1234, expected 5678, after 3 more bytes than the read asks";
    panel.setVerdict(0, PlanPanel::Verdict::Failed, reason);
    QApplication::processEvents();
    QLabel* verdict = panel.verdictLabel(0);
    EXPECT_EQ(verdict->text().toStdString(), "fail: " + reason) << "whole, never cut";
    const QPoint right = verdict->mapTo(&panel, QPoint(verdict->width(), 0));
    EXPECT_LE(right.x(), panel.width()) << "inside the panel";
    EXPECT_GT(verdict->height(), 2 * verdict->fontMetrics().height() - 2) << "on more than one line";
}

TEST(PlanPanel, InTheFrameViewAsATabOfItsOwn) {
    FrameFeed feed;
    FrameView::Settings v{};
    v.header.traced = false;
    v.drainEvery = std::chrono::milliseconds(0);
    FrameView view(feed, v);
    auto* panel = new PlanPanel({});
    panel->setPlan("p", kEntries);
    const int at = view.addPanel(panel, QStringLiteral("Plan"));
    EXPECT_EQ(view.panels()->tabText(at), "Plan");
    EXPECT_EQ(view.panels()->widget(at), panel);
    EXPECT_EQ(panel->window(), &view);
}

}  // namespace
}  // namespace tarvix
