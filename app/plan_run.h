// app: test plans with the window: the frame view's plan panel, each click a plan job posted on
// the form's exchange host, so the window never waits and no other job shares the line.
#pragma once

#include "app/error_report.h"
#include "app/headless.h"
#include "exchange/host.h"
#include "exchange/jobs.h"
#include "exchange/plan.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace tarvix {

class LineLog;
class PlanPanel;
class TFormTarvix;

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

// The plan with the window: the panel's buttons post plan jobs on the host.
class PlanWindow {
public:
    struct Settings {
        std::string path;  // the plan's file, read again by Reload
    };
    // The host is closed before this goes.
    PlanWindow(TFormTarvix& form, ExchangeHost& host, Plan plan, Settings settings);
    ~PlanWindow();
    PlanWindow(const PlanWindow&) = delete;
    PlanWindow& operator=(const PlanWindow&) = delete;

    // For the frame view's addPanel, which then owns it.
    PlanPanel* panel() const { return panel_; }
    void setLog(LineLog* log) { log_ = log; }
    // Told each step's result on the window's thread, after the panel shows it (the frame view's rows).
    void whenStepTold(std::function<void(const StepResult&)> handler) { stepTold_ = std::move(handler); }

    // The panel's handlers, on the window's thread. Throws EHostBusy where another job runs.
    void runStep(int row);
    void runAll();
    void reload();
    void stop();

private:
    void show(const Plan& plan);
    void post(HostJob job);
    // On the window's thread, from the host's worker.
    void toWindow(std::function<void()> update);
    void verdict(const StepResult& result);

    ExchangeHost& host_;
    Settings settings_;
    PlanPanel* panel_ = nullptr;
    LineLog* log_ = nullptr;
    std::function<void(const StepResult&)> stepTold_;

    // The window's thread only.
    std::shared_ptr<const Plan> plan_;
    std::vector<const PlanStep*> rows_;  // each panel row's step, in plan_
    std::vector<bool> failedInRun_;      // a repeated step keeps its first failure of a run
    bool running_ = false;
    ExchangeHost::JobId job_ = 0;
};

}  // namespace tarvix
