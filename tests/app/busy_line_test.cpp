// One line, one job: with the window, a plan started while the sweep runs says so and starts
// nothing, and runs once the sweep has ended. The sweep runs on the manual clock through a
// scripted station; the plan panel and the Sweep tab post on the one host.
#include "app/plan_run.h"
#include "exchange/host.h"
#include "tests/app/form_fixture.h"
#include "tests/support/scripted_station.h"
#include "view/plan_panel.h"
#include "view/scan_panel.h"

#include <QPushButton>

#include <condition_variable>
#include <mutex>

namespace tarvix::testing {
namespace {

// While the sweep is held inside its first send, both ways of starting the plan must be refused
// with a report each. Once the sweep ends, the same plan must run and add exactly one send.
TEST_F(FormTest, APlanStartedWhileTheSweepRunsSaysSoAndStartsNothing) {
    form->FormCreate(std::nullopt);
    ManualClock clock{1000};
    ScriptedBus bus{clock};
    // The engine's waits go through this callback, which advances the manual clock by the
    // requested nanoseconds, so the sweep's timing does not depend on the wall clock.
    ExchangeEngine engine{clock, bus, {std::nullopt, [&clock](std::int64_t ns) { clock.advance(ns); }}};
    bus.engine = &engine;
    bus.station = DeviceAt(At(9600, "8N1"), 1);
    ExchangeHost host{engine, bus, clock};

    std::mutex m;
    std::condition_variable cv;
    bool inSend = false, release = false;
    // Parks the sending thread inside the sweep's first send until the test sets release. inSend
    // tells the test the sweep is mid-exchange and so holds the line.
    bus.beforeSend = [&] {
        std::unique_lock g(m);
        inSend = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    ScanPanel sweep({&host, [] { return At(9600, "8N1"); }, {}});
    PlanWindow plan(*form, host, ParsePlan("steps:\n  - request: read-holding 1 0 1\n", "one.yaml"), {"one.yaml"});
    sweep.stationsEdit()->setText(QStringLiteral("1"));
    sweep.formatsEdit()->setText(QStringLiteral("8N1"));
    sweep.ratesEdit()->setText(QStringLiteral("9600"));
    sweep.startButton()->click();
    {
        std::unique_lock g(m);
        // From here until release is set, the sweep is known to be running; the 10 s bound only
        // keeps a hung sweep from hanging the test.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inSend; }));
    }

    // Both Run all and Run step are tried while the line is busy; each must add one report and
    // leave the status at "1 step".
    plan.panel()->runAllButton()->click();
    plan.panel()->selectStep(0);
    plan.panel()->runStepButton()->click();
    const std::string busy = "the sweep runs on this line: the plan";
    ASSERT_EQ(report.shown.size(), 2u);
    EXPECT_EQ(report.shown[0], busy + " cannot start until it ends or is stopped.");
    EXPECT_EQ(report.shown[1], busy + "'s step 'read-holding 1 0 1' cannot start until it ends or is stopped.");
    EXPECT_EQ(plan.panel()->statusLabel()->text().toStdString(), "1 step") << "nothing started";
    EXPECT_TRUE(plan.panel()->runAllButton()->isEnabled());
    {
        // release is set under the mutex so the parked thread's wait predicate cannot miss it; the
        // notify follows after unlocking.
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    // The Sweep tab re-enables its start button only when the sweep has ended, so this marks the
    // line as free again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sweep.startButton()->isEnabled(); }, 10000));
    EXPECT_EQ(sweep.statusLabel()->text().toStdString(), "the line is back at 9600 8N1, as the window had it");
    EXPECT_EQ(bus.sent.size(), 3u) << "the probe, 43/14 and 17 to the station found; none of the plan's";

    // Same plan, now with the line free: it runs, and the send count goes from 3 to 4.
    plan.panel()->runAllButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return plan.panel()->runAllButton()->isEnabled(); }, 10000));
    EXPECT_EQ(plan.panel()->statusLabel()->text().toStdString(), "1 step, 0 failed");
    EXPECT_EQ(bus.sent.size(), 4u);
    host.close();
}

}  // namespace
}  // namespace tarvix::testing
