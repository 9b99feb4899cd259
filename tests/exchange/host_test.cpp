// The exchange host: one job on a line at a time, a stop that ends only the job it names, the send
// job's poll, and a line that never opens. On the manual clock; the worker is the host's own.
#include "exchange/host.h"

#include "exchange/jobs.h"
#include "exchange/junit.h"
#include "tests/support/scripted_station.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace tarvix {
namespace {

using testing::At;
using testing::DeviceAt;
using testing::ScriptedBus;
using testing::TempDir;

// What the worker tells, waited for with a deadline.
struct Told {
    std::mutex lock;
    std::condition_variable changed;
    // Each end and outcome told so far, the last end's code and stop flag, and how many outcomes
    // were right; read and written only under the lock.
    int ended = 0, code = -1, outcomes = 0, right = 0;
    bool stopped = false;

    std::function<void(int, bool)> onEnd() {
        // Told under the lock: the waiter may end (and this go) as soon as it is let go.
        return [this](int c, bool s) {
            std::lock_guard g(lock);
            ++ended;
            code = c;
            stopped = s;
            changed.notify_all();
        };
    }
    // The returned callback counts every outcome and the right ones among them; its first argument
    // is ignored.
    std::function<void(int, const ExchangeOutcome&)> onOutcome() {
        return [this](int, const ExchangeOutcome& o) {
            std::lock_guard g(lock);
            ++outcomes;
            right += o.right ? 1 : 0;
            changed.notify_all();
        };
    }
    // Waits up to 10 s for the predicate, which runs under the lock and so may read the fields
    // directly; false on timeout lets an ASSERT fail instead of hanging the test.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::seconds(10), done);
    }
};

class HostTest : public ::testing::Test {
protected:
    // Wires the scripted bus to the engine and puts a scripted device on it at 9600 8N1, which the
    // poll tests ask.
    void SetUp() override {
        bus.engine = &engine;
        bus.station = DeviceAt(At(9600, "8N1"), 1);
    }
    // A poll request repeated until stopped (repeat 0, as the stop test relies on), sent every 100
    // ms (100'000'000 ns), each outcome reported to told.
    SendJobSettings poll(Told& told) {
        SendJobSettings s;
        s.hex = "01 03 00 00 00 01";
        s.repeat = 0;
        s.intervalNs = 100'000'000;
        s.outcome = told.onOutcome();
        return s;
    }

    UartBinding binding{nullptr};
    ManualClock clock{1000};
    ScriptedBus bus{clock};
    // Members are built in declaration order, so clock, bus and engine exist before the host that
    // uses them; the engine's function advances the manual clock by the nanoseconds it is handed,
    // so time moves only when the engine asks.
    ExchangeEngine engine{clock, bus, {std::nullopt, [this](std::int64_t ns) { clock.advance(ns); }}};
    ExchangeHost host{engine, bus, clock};
};

TEST_F(HostTest, ASecondJobIsRefusedWhileOneRunsAndTakenOnceItEnds) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    Told first;
    // Blocks on the condition variable until released, holding the line busy for the whole refusal
    // check.
    HostJob sweep{"the sweep",
                  [&](const JobContext&) {
                      std::unique_lock g(m);
                      cv.wait(g, [&] { return release; });
                      return 0;
                  },
                  first.onEnd(),
                  {}};
    // post returns while the job still runs on the host's worker, so busy() and running() see it.
    host.post(std::move(sweep));
    EXPECT_TRUE(host.busy());
    EXPECT_EQ(host.running().value_or(""), "the sweep");

    bool planRan = false;
    // A factory, because post takes the job by move; the comma expression sets planRan and returns
    // 0.
    const auto plan = [&] { return HostJob{"the plan", [&](const JobContext&) { return planRan = true, 0; }, {}, {}}; };
    try {
        host.post(plan());
        ADD_FAILURE() << "a second job was taken";
    } catch (const EHostBusy& e) {
        EXPECT_STREQ(e.what(), "the sweep runs on this line: the plan cannot start until it ends or is stopped");
    }
    // Any other action named while busy is refused the same way.
    EXPECT_THROW(host.refuseWhileBusy("a send"), EHostBusy);
    {
        // release is set under the mutex so the waiting job cannot miss the notify that follows.
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(first.waitFor([&] { return first.ended == 1; }));
    EXPECT_EQ(first.code, 0);
    EXPECT_FALSE(first.stopped);
    EXPECT_FALSE(host.busy()) << "free before the job's end is told";
    // The refused post never ran the plan, even after the line came free.
    EXPECT_FALSE(planRan);

    Told second;
    HostJob again = plan();
    // The factory's job has no end handler; this one lets the test wait for it.
    again.ended = second.onEnd();
    host.post(std::move(again));
    ASSERT_TRUE(second.waitFor([&] { return second.ended == 1; }));
    EXPECT_TRUE(planRan);
}

// A poll asks until it is stopped; a stop naming another job leaves it asking, and the job after
// it finds the engine running again.
TEST_F(HostTest, AStopEndsOnlyTheJobItNames) {
    Told polled;
    HostJob job = SendJob(poll(polled));
    job.ended = polled.onEnd();
    const ExchangeHost::JobId id = host.post(std::move(job));
    // Three outcomes show the poll is asking before any stop.
    ASSERT_TRUE(polled.waitFor([&] { return polled.outcomes >= 3; }));
    // No job has id + 1, so this stop must leave the poll running: three more outcomes must still
    // come.
    host.stop(id + 1);
    ASSERT_TRUE(polled.waitFor([&] { return polled.outcomes >= 6; }));
    EXPECT_EQ(polled.ended, 0);
    host.stop(id);
    ASSERT_TRUE(polled.waitFor([&] { return polled.ended == 1; }));
    EXPECT_TRUE(polled.stopped);
    EXPECT_EQ(polled.code, 0);
    EXPECT_EQ(polled.right, polled.outcomes) << "every answer before the stop was right";

    Told once;
    SendJobSettings s = poll(once);
    // repeat 1 sends once and ends on its own, not stopped, which shows the engine runs again
    // after the last stop.
    s.repeat = 1;
    job = SendJob(s);
    job.ended = once.onEnd();
    host.post(std::move(job));
    ASSERT_TRUE(once.waitFor([&] { return once.ended == 1; }));
    EXPECT_EQ(once.code, 0);
    EXPECT_FALSE(once.stopped);
    EXPECT_EQ(once.right, 1);
}

TEST_F(HostTest, ALineThatNeverOpensEndsTheJobWithANote) {
    std::mutex m;
    std::vector<std::string> notes;
    // The readiness check always says no, and notes are pushed from the host's worker, hence the
    // mutex.
    ExchangeHost closed{engine,
                        bus,
                        clock,
                        {[] { return false; },
                         [&](const std::string& text) {
                             std::lock_guard g(m);
                             notes.push_back(text);
                         }}};
    Told told;
    bool ran = false;
    closed.post({"a send", [&](const JobContext&) { return ran = true, 0; }, told.onEnd(), {}});
    ASSERT_TRUE(told.waitFor([&] { return told.ended == 1; }));
    // Code 1 marks the end for a line that never opened; stopped stays false because no stop was
    // asked.
    EXPECT_EQ(told.code, 1);
    EXPECT_FALSE(told.stopped);
    EXPECT_FALSE(ran);
    // Held while reading notes, since the worker wrote them.
    std::lock_guard g(m);
    EXPECT_EQ(notes, std::vector<std::string>{"no device program opened the line within 10 s; nothing was sent"});
}

// A plan whose line never opens rewrites the last run's report as one testcase in error, so CI
// never reads a stale pass.
TEST_F(HostTest, APlanThatNeverRunsLeavesNoStaleReport) {
    ExchangeHost closed{engine, bus, clock, {[] { return false; }, {}}};
    TempDir dir;
    const std::string path = dir.file("report.xml");
    { std::ofstream(path) << "<testsuites tests=\"1\" failures=\"0\"/>"; }
    ReportFile report(path);
    PlanJobSettings s;
    s.plan = std::make_shared<const Plan>(ParsePlan("steps:\n  - wait: 1ms\n", "p.yaml"));
    s.source = "p.yaml";
    s.report = &report;
    HostJob job = PlanJob(std::move(s));
    Told told;
    // Keeps the plan job's own end handler, which runs first, and then tells the test, so the
    // report is settled once told.ended reaches 1.
    job.ended = [inner = job.ended, end = told.onEnd()](int c, bool st) {
        inner(c, st);
        end(c, st);
    };
    closed.post(std::move(job));
    ASSERT_TRUE(told.waitFor([&] { return told.ended == 1; }));
    EXPECT_TRUE(report.written());
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_NE(text.str().find("<error message=\"not run: the line was never ready; nothing was sent\""),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("errors=\"1\""), std::string::npos);
}

}  // namespace
}  // namespace tarvix
