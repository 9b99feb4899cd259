// The plan panel offscreen: its rows, what each button asks, the verdicts, and what can be pressed
// while a run goes on; a plan at the size cap; in the frame view as a tab of its own.
#include "view/plan_panel.h"

#include "view/frame_feed.h"
#include "view/frame_view.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>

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

// Each callback appends a token to asked, so the final vector shows both which buttons called
// through and the order in which they did.
TEST(PlanPanel, EachStepIsANamedRowWithItsVerdictBeside) {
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
    const QAbstractItemModel* model = panel.stepsModel();
    // Reads one cell of the steps model as a std::string for a given row, column and role, so the
    // checks can compare against plain literals.
    const auto cell = [&](int row, int column, int role) {
        return model->index(row, column).data(role).toString().toStdString();
    };
    EXPECT_EQ(cell(0, PlanPanel::StepColumn, Qt::DisplayRole), "read ten registers");
    EXPECT_EQ(cell(0, PlanPanel::StepColumn, Qt::AccessibleDescriptionRole), "Run this step: read-holding 1 0 10");
    EXPECT_EQ(cell(1, PlanPanel::StepColumn, Qt::AccessibleDescriptionRole), "Repeats the steps below it: 2 times");
    EXPECT_EQ(cell(2, PlanPanel::StepColumn, Qt::DisplayRole), "read & check") << "shown as written";
    EXPECT_EQ(cell(2, PlanPanel::VerdictColumn, Qt::AccessibleDescriptionRole), "Verdict of read & check");

    // With no row selected there is no step to run, so Run step stays off.
    EXPECT_FALSE(panel.runStepButton()->isEnabled()) << "nothing selected";
    panel.selectStep(1);
    // Row 1 is the repeat, the one entry whose last field is false; selecting it leaves Run step
    // off.
    EXPECT_FALSE(panel.runStepButton()->isEnabled()) << "a repeat is run by Run all";
    // Clicking a disabled button does nothing, so no "step 1" reaches asked; the expected vector
    // below has only "step 2" for Run step.
    panel.runStepButton()->click();
    panel.selectStep(2);
    EXPECT_EQ(panel.selectedStep(), 2);
    ASSERT_TRUE(panel.runStepButton()->isEnabled());
    panel.runStepButton()->click();
    panel.runAllButton()->click();
    panel.reloadButton()->click();
    EXPECT_EQ(asked, std::vector<std::string>({"step 2", "all", "reload"}));

    panel.selectStep(0);
    // While running, Run step, Run all and Reload go off and only Stop stays on, even with a
    // runnable row selected.
    panel.setRunning(true);
    EXPECT_FALSE(panel.runStepButton()->isEnabled());
    EXPECT_FALSE(panel.runAllButton()->isEnabled());
    EXPECT_FALSE(panel.reloadButton()->isEnabled());
    EXPECT_TRUE(panel.stopButton()->isEnabled());
    panel.stopButton()->click();
    EXPECT_EQ(asked.back(), "stop");
    panel.setRunning(false);
    // Row 0 is still selected when the run ends, so Run step comes back on without selecting
    // again.
    EXPECT_TRUE(panel.runStepButton()->isEnabled());
    EXPECT_FALSE(panel.stopButton()->isEnabled());

    struct Case {
        PlanPanel::Verdict verdict;
        std::string text, shown;
    };
    // Failed puts "fail: " before its text, Skipped shows its text as given, Running and Passed
    // ignore the empty text, and None clears the cell.
    const Case cases[] = {
        {PlanPanel::Verdict::Running, "", "running\u2026"},
        {PlanPanel::Verdict::Passed, "", "pass"},
        {PlanPanel::Verdict::Failed, "register 3: 4355 (1103) came, 3 expected",
         "fail: register 3: 4355 (1103) came, 3 expected"},
        {PlanPanel::Verdict::Skipped, "not run: the plan's baud and format could not be set",
         "not run: the plan's baud and format could not be set"},
        {PlanPanel::Verdict::None, "", ""},
    };
    // All cases write row 0 in turn, so each verdict replaces the one before it, ending with None.
    for (const Case& c : cases) {
        panel.setVerdict(0, c.verdict, c.text);
        EXPECT_EQ(panel.verdictText(0).toStdString(), c.shown);
        EXPECT_EQ(cell(0, PlanPanel::VerdictColumn, Qt::DisplayRole), c.shown) << "what a screen reader reads";
    }
    panel.setVerdict(2, PlanPanel::Verdict::Passed);
    // Clearing covers every row, here row 2, which had just been set to pass.
    panel.clearVerdicts();
    EXPECT_EQ(panel.verdictText(2), "");
    panel.setVerdict(7, PlanPanel::Verdict::Passed);  // no such row: nothing happens

    // A plan read again replaces the rows; a run in progress keeps its buttons off.
    panel.setRunning(true);
    // Replacing the plan while running drops the old rows, and the running state carries over, so
    // selecting the new row 0 still leaves Run step off.
    panel.setPlan("device (device.yaml)", {kEntries[0]});
    EXPECT_EQ(panel.rowCount(), 1);
    panel.selectStep(0);
    EXPECT_FALSE(panel.runStepButton()->isEnabled());
}

TEST(PlanPanel, ALongVerdictWrapsInsideThePanel) {
    PlanPanel panel({});
    panel.setPlan("device (device.yaml)", kEntries);
    // At 360 pixels wide, the reason below cannot fit on one line, so the verdict column has to
    // wrap it.
    panel.resize(360, 300);
    panel.show();
    const std::string reason = "the answer's crc bad: got 1234, expected 5678, after 3 more bytes than the read asks";
    panel.setVerdict(0, PlanPanel::Verdict::Failed, reason);
    QApplication::processEvents();
    EXPECT_EQ(panel.verdictText(0).toStdString(), "fail: " + reason) << "whole, never cut";
    QTreeView* view = panel.stepsView();
    const QRect cell = view->visualRect(panel.stepsModel()->index(0, PlanPanel::VerdictColumn));
    // The verdict cell's right edge is mapped from viewport coordinates into the panel's, so it
    // can be compared with the panel's width.
    const QPoint right = view->viewport()->mapTo(&panel, QPoint(cell.right(), 0));
    EXPECT_LE(right.x(), panel.width()) << "inside the panel";
    // Taller than two font lines less two pixels means the text wrapped rather than being clipped
    // to a single line.
    EXPECT_GT(cell.height(), 2 * view->fontMetrics().height() - 2) << "on more than one line";
}

TEST(PlanPanel, APlanAtTheSizeCapIsRowsNotWidgets) {
    PlanPanel panel({});
    panel.setPlan("small", kEntries);
    // Counts the child widgets of a three-row plan as the baseline for the large one.
    const auto widgets = panel.findChildren<QWidget*>().size();
    // 95,000 copies of a runnable step, with row 1 swapped for the repeat, so both kinds of row
    // appear in the large plan.
    std::vector<PlanPanel::Entry> many(95'000, kEntries[0]);
    many[1] = kEntries[1];
    panel.setPlan("big", many);
    panel.resize(360, 300);
    panel.show();
    QApplication::processEvents();
    EXPECT_EQ(panel.rowCount(), 95'000);
    // The count stays at the small plan's, so the steps live as rows of the model, with no widget
    // made per step.
    EXPECT_EQ(panel.findChildren<QWidget*>().size(), widgets) << "no widget per step";
    // 94,999 is the last row of the 95,000, which checks that verdicts and selection reach the far
    // end of the plan.
    panel.setVerdict(94'999, PlanPanel::Verdict::Passed);
    panel.selectStep(94'999);
    EXPECT_TRUE(panel.runStepButton()->isEnabled());
    EXPECT_EQ(panel.verdictText(94'999), "pass");
}

TEST(PlanPanel, InTheFrameViewAsATabOfItsOwn) {
    FrameFeed feed;
    // Value-initialised settings, with tracing off and a zero drain interval for the offscreen
    // view.
    FrameView::Settings v{};
    v.header.traced = false;
    v.drainEvery = std::chrono::milliseconds(0);
    FrameView view(feed, v);
    auto* panel = new PlanPanel({});
    panel->setPlan("p", kEntries);
    // addPanel returns the index of the new tab, which the checks below use to look up its title
    // and widget.
    const int at = view.addPanel(panel, QStringLiteral("Plan"));
    EXPECT_EQ(view.panels()->tabText(at), "Plan");
    EXPECT_EQ(view.panels()->widget(at), panel);
    // The panel's window is the view itself, so adding it as a tab reparents it into the view.
    EXPECT_EQ(panel->window(), &view);
}

}  // namespace
}  // namespace tarvix
