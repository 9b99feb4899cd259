// The Trend tab's poll as a job on the line's host, offscreen on the manual clock: while it polls
// no other job starts and the poll goes on; while another job runs no poll starts.
#include "view/trend_panel.h"

#include "exchange/jobs.h"
#include "frame/modbus_request.h"
#include "platform/errors.h"
#include "tests/support/scripted_station.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using testing::At;
using testing::DeviceAt;
using testing::ScriptedBus;

class TrendHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus.engine = &engine;
        const auto device = DeviceAt(At(9600, "8N1"), 17);
        // Each send waits for the test to let it go; a muted one gets no answer.
        bus.station = [this, device](const LineFormat& line, const testing::Bytes& req) {
            std::lock_guard g(m);
            // The station is read under the lock because the test flips muted from its own thread
            // while the poll sends from the host's thread.
            return muted ? std::nullopt : device(line, req);
        };
        bus.beforeSend = [this] {
            std::unique_lock g(m);
            // The sending thread blocks here until more sends are allowed than have been taken, so
            // each let(n) releases exactly n further sends.
            cv.wait(g, [this] { return taken < allowed; });
            ++taken;
        };
    }
    // Every send from here on goes: the panel's end stops its poll job, which may be waiting on one.
    void TearDown() override { let(INT_MAX / 2); }
    void let(int polls) {
        {
            std::lock_guard g(m);
            // This is a saturating add: after TearDown's let(INT_MAX / 2) follows a test's own
            // let(INT_MAX / 2), the plain sum would overflow, so allowed clamps at INT_MAX
            // instead.
            allowed = polls > INT_MAX - allowed ? INT_MAX : allowed + polls;
        }
        // The notify comes after the lock is dropped, which wakes any send waiting in beforeSend
        // to recheck its count.
        cv.notify_all();
    }
    TrendPanel::Settings settings() {
        TrendPanel::Settings s;
        s.host = &host;
        s.currentRequest = [this] { return read; };
        // Errors a handler throws are caught and kept in reports, so a refused start from the poll
        // button can be checked as text.
        s.dispatch = [this](const std::function<void()>& handler) {
            try {
                handler();
            } catch (const Exception& e) {
                reports.emplace_back(e.what());
            }
        };
        return s;
    }
    static std::size_t rows(const TrendPanel& panel) {
        const std::string csv = panel.csv();
        // Newlines in the CSV are counted less one for the header line, so a header alone counts
        // as zero rows.
        return static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')) - 1;
    }
    static bool reaches(const TrendPanel& panel, std::size_t n) {
        // Events are processed while waiting, for up to 10 seconds, so rows added through the
        // window's loop can arrive.
        return QTest::qWaitFor([&] { return rows(panel) >= n; }, 10000);
    }

    ManualClock clock{1000};
    ScriptedBus bus{clock};
    ExchangeEngine engine{clock, bus, {std::nullopt, [this](std::int64_t ns) { clock.advance(ns); }}};
    ExchangeHost host{engine, bus, clock};
    std::mutex m;
    std::condition_variable cv;
    // Both counts are guarded by m: allowed grows only through let, and taken grows once per send
    // that passed the gate.
    int allowed = 0, taken = 0;
    bool muted = false;
    std::vector<std::string> reports;
    // This reads one holding register, 16, at station 17, the same station the scripted device
    // answers as.
    const std::vector<std::uint8_t> read = ModbusRequestFrame(ParseModbusRequest("read-holding 17 16 1"));
};

TEST_F(TrendHostTest, ASweepWhileThePollRunsIsRefusedAndThePollGoesOn) {
    TrendPanel panel(settings());
    panel.startPolling(read, 100);
    EXPECT_TRUE(panel.polling());
    // Two sends are released, so the poll gets two answers and the CSV gains two rows.
    let(2);
    ASSERT_TRUE(reaches(panel, 2));
    EXPECT_NE(panel.csv().find(",4660\n"), std::string::npos) << panel.csv();

    try {
        // The poll holds the host, so posting a sweep must throw EHostBusy rather than queue
        // beside it.
        host.post(ScanJob({}));
        ADD_FAILURE() << "the sweep started beside the poll";
    } catch (const EHostBusy& e) {
        EXPECT_STREQ(e.what(),
                     "the Trend tab's poll runs on this line: the sweep cannot start until it ends or is stopped");
    }
    {
        std::lock_guard g(m);
        // The next send gets no answer, so the third row is a failed poll.
        muted = true;
    }
    let(1);
    ASSERT_TRUE(reaches(panel, 3)) << "the poll goes on";
    const std::string csv = panel.csv();
    EXPECT_EQ(csv.substr(csv.size() - 2), ",\n") << "a failed poll is an empty field, never a zero: " << csv;
    EXPECT_TRUE(panel.polling());

    panel.pollButton()->setChecked(false);  // Stop ends the job
    EXPECT_FALSE(panel.polling());
    // Unchecking the button stops the job, but it may sit blocked in beforeSend, so every send is
    // let through for it to end.
    let(INT_MAX / 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host.busy(); }, 10000)) << "the poll's job ended";
}

TEST_F(TrendHostTest, APollWhileAnotherJobRunsIsRefusedAndStartsNothing) {
    HostJob other;
    other.name = "the plan";
    other.run = [](const JobContext& c) {
        while (!c.stopping) c.clock.sleepForNs(1'000'000);
        return 0;
    };
    const ExchangeHost::JobId id = host.post(std::move(other));
    TrendPanel panel(settings());
    EXPECT_THROW(panel.startPolling(read, 100), EHostBusy);
    EXPECT_FALSE(panel.polling());
    // This start goes through dispatch, so the refusal lands in reports and the button unchecks
    // itself.
    panel.pollButton()->setChecked(true);  // the button's own start, refused the same way
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "the plan runs on this line: the Trend tab's poll cannot start until it ends or is stopped");
    EXPECT_FALSE(panel.pollButton()->isChecked());
    EXPECT_FALSE(panel.polling());
    host.stop(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host.busy(); }, 10000));
    std::lock_guard g(m);
    EXPECT_EQ(taken, 0) << "nothing was sent";
}

}  // namespace
}  // namespace tarvix
