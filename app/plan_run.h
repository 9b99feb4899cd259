// app: test plans on the form. Headless, the plan is the headless exchange's steps (the same
// engine and FormSender as --send), its outcomes said on standard error and in the log, and its
// report written at the end. With the window, its steps are the frame view's plan panel, each
// click run on a worker thread through the same engine, so the window never waits.
#pragma once

#include "app/error_report.h"
#include "app/headless.h"
#include "exchange/exchange.h"
#include "exchange/junit.h"
#include "exchange/plan.h"
#include "exchange/plan_runner.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QWidget;

namespace tarvix {

class Clock;
class LineLog;
class PlanPanel;
class TFormTarvix;

// "tarvix: step 'read ten registers' (device.yaml:4): pass", or "...: fail: REASON".
std::string StepOutcomeText(const StepResult& result, const std::string& source);

// The plan without the window: HeadlessExchange::Settings::steps.
class HeadlessPlan {
public:
    // `report` may be null (no --report).
    HeadlessPlan(Plan plan, std::string source, std::unique_ptr<ReportFile> report, Clock& clock);
    // Where each step's outcome is noted besides standard error; set before the run starts.
    void setLog(LineLog* log) { log_ = log; }
    // Runs the plan and writes the report; 0 when every step passed, else 1.
    int run(ExchangeEngine& engine, ExchangeSender& sender, const std::atomic<bool>& stopping);

private:
    Plan plan_;
    std::string source_;
    std::unique_ptr<ReportFile> report_;
    Clock& clock_;
    LineLog* log_ = nullptr;
};

// With the window, a handler's failure still shows in its box, and is counted (and said on
// standard error) as the headless report does, so the plan's sender can tell a refused send.
class CountedBoxReport final : public ErrorReport {
public:
    void setParent(QWidget* parent) { parent_ = parent; }
    void show(const std::string& message) override;
    StandardErrorReport& counted() { return counted_; }

private:
    StandardErrorReport counted_;
    QWidget* parent_ = nullptr;
};

// The plan with the window: the panel's buttons run steps on a worker thread of this object's.
class PlanWindow {
public:
    struct Settings {
        std::string path;  // the plan's file, read again by Reload
        std::optional<std::int64_t> replyTimeoutNs;
    };
    // The form has run FormCreate; its report counts into `report`.
    PlanWindow(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Plan plan, Settings settings);
    ~PlanWindow();
    PlanWindow(const PlanWindow&) = delete;
    PlanWindow& operator=(const PlanWindow&) = delete;

    // What the line tells the engine.
    ExchangeEngine& engine() { return engine_; }
    // For the frame view's addPanel, which then owns it.
    PlanPanel* panel() const { return panel_; }
    void setLog(LineLog* log) { log_ = log; }
    // Before the event loop's end is acted on: the running step stops and the worker ends.
    void stop();

    // The panel's handlers, on the window's thread.
    void runStep(int row);
    void runAll();
    void reload();

private:
    void show(const Plan& plan);
    void post(std::function<void()> job);
    void work();
    // On the window's thread, from the worker.
    void toWindow(std::function<void()> update);
    void told(const StepResult& result);
    void verdict(const StepResult& result);

    TFormTarvix& form_;
    Clock& clock_;
    Settings settings_;
    FormSender sender_;
    ExchangeEngine engine_;
    PlanRunner runner_;
    PlanPanel* panel_ = nullptr;
    LineLog* log_ = nullptr;

    // The window's thread only.
    std::shared_ptr<const Plan> plan_;
    std::vector<const PlanStep*> rows_;  // each panel row's step, in plan_
    std::vector<bool> failedInRun_;      // a repeated step keeps its first failure of a run
    bool running_ = false;

    std::atomic<bool> cancel_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::thread worker_;
};

}  // namespace tarvix
