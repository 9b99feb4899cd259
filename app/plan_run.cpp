/*
 * Connects the frame view's plan panel to the exchange host so that each click runs a plan job off
 * the window's thread. The plan is first flattened into panel rows, and each row keeps a pointer
 * to its step inside the shared plan. Results come back from the host's worker and are queued onto
 * the panel's thread, where verdict() paints them. The running_ flag is set once a post is
 * accepted and is cleared by the job's ended callback, so only one job runs at a time.
 */
#include "app/plan_run.h"

#include "app/form_tarvix.h"
#include "trace/line_log.h"
#include "view/plan_panel.h"

#include <QMetaObject>

namespace tarvix {
namespace {

// Walks the plan depth first, so each repeat row comes just before its body rows, one level
// deeper. The rows and entries vectors stay index-aligned, which lets a panel row number pick out
// its step.
void Flatten(const std::vector<PlanStep>& steps, int depth, std::vector<const PlanStep*>& rows,
             std::vector<PlanPanel::Entry>& entries) {
    for (const PlanStep& s : steps) {
        rows.push_back(&s);
        PlanPanel::Entry e;
        e.name = s.name;
        e.depth = depth;
        // A repeat row is only a heading: runStep refuses it, so the panel must not offer to run
        // it.
        e.runnable = s.kind != PlanStep::Kind::Repeat;
        e.detail = s.kind == PlanStep::Kind::Exchange ? s.written
                   : s.kind == PlanStep::Kind::Repeat ? std::to_string(s.count) + " times"
                                                      : s.name;
        entries.push_back(e);
        if (s.kind == PlanStep::Kind::Repeat) Flatten(s.body, depth + 1, rows, entries);
    }
}

}  // namespace

void CountedBoxReport::show(const std::string& message) {
    counted_.show(message);
    // Counts the failure and says it on standard error first, then shows the box.
    MessageBoxReport(parent_).show(message);
}

PlanWindow::PlanWindow(TFormTarvix& form, ExchangeHost& host, Plan plan, Settings settings)
    : host_(host), settings_(std::move(settings)) {
    PlanPanel::Settings p;
    p.runStep = [this](int row) { runStep(row); };
    p.runAll = [this] { runAll(); };
    p.stop = [this] { stop(); };
    p.reload = [this] { reload(); };
    // Captures the form by reference, so the form must outlive the panel.
    p.dispatch = [&form](const std::function<void()>& handler) { form.dispatch(handler); };
    panel_ = new PlanPanel(p);
    show(plan);
}

PlanWindow::~PlanWindow() {
    // Never given to the frame view: nobody else deletes it.
    if (panel_ && !panel_->parent()) delete panel_;
}

void PlanWindow::stop() {
    if (running_) host_.stop(job_);
}

void PlanWindow::show(const Plan& plan) {
    plan_ = std::make_shared<const Plan>(plan);
    rows_.clear();
    std::vector<PlanPanel::Entry> entries;
    Flatten(plan_->steps, 0, rows_, entries);
    // One flag for each row, kept in step with rows_; verdict() indexes both with the same row.
    failedInRun_.assign(rows_.size(), false);
    panel_->setPlan(plan_->name + " (" + settings_.path + ")", entries);
    panel_->setStatus(std::to_string(plan_->stepCount) + (plan_->stepCount == 1 ? " step" : " steps"));
}

void PlanWindow::post(HostJob job) {
    job.ended = [this](int, bool) {
        toWindow([this] {
            running_ = false;
            panel_->setRunning(false);
        });
    };
    // Refused while another job runs: nothing here has changed yet.
    job_ = host_.post(std::move(job));
    running_ = true;
    panel_->setRunning(true);
}

void PlanWindow::toWindow(std::function<void()> update) {
    // Using panel_ as the context queues the update onto the panel's thread, which is safe to call
    // from the host's worker.
    QMetaObject::invokeMethod(panel_, std::move(update), Qt::QueuedConnection);
}

void PlanWindow::verdict(const StepResult& r) {
    // A negative index carries the status line for the whole plan rather than a single row.
    if (r.index < 0) {
        panel_->setStatus(r.passed ? r.name : r.name + ": fail: " + r.reason);
        return;
    }
    const auto row = static_cast<std::size_t>(r.index);
    if (row >= rows_.size()) return;
    if (r.skipped) {
        panel_->setVerdict(r.index, PlanPanel::Verdict::Skipped, r.reason);
    } else if (!r.passed) {
        // Its turn in a repeat, where it has one.
        const std::string& name = rows_[row]->name;
        // Keeps only what r.name has beyond the step's own name, for example the repeat turn, and
        // appends it to the reason.
        const std::string turn = r.name.size() > name.size() ? r.name.substr(name.size()) : "";
        panel_->setVerdict(r.index, PlanPanel::Verdict::Failed, r.reason + turn);
        failedInRun_[row] = true;
    } else if (!failedInRun_[row]) {
        panel_->setVerdict(r.index, PlanPanel::Verdict::Passed);
    }
    if (stepTold_) stepTold_(r);
}

void PlanWindow::runStep(int row) {
    if (running_ || row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return;
    const PlanStep* step = rows_[static_cast<std::size_t>(row)];
    if (step->kind == PlanStep::Kind::Repeat) return;
    PlanJobSettings s;
    s.plan = plan_;
    s.step = step;
    s.source = settings_.path;
    s.log = log_;
    s.told = [this](const StepResult& r) { toWindow([this, r] { verdict(r); }); };
    post(PlanJob(std::move(s)));
    // Cleared only after post accepts the job, so a refused click leaves the old verdicts in
    // place.
    failedInRun_[static_cast<std::size_t>(row)] = false;
    panel_->setVerdict(row, PlanPanel::Verdict::Running);
}

void PlanWindow::runAll() {
    if (running_) return;
    PlanJobSettings s;
    s.plan = plan_;
    s.source = settings_.path;
    s.log = log_;
    s.told = [this](const StepResult& r) { toWindow([this, r] { verdict(r); }); };
    s.done = [this](const PlanResult& r) {
        toWindow([this, summary = PlanSummaryText(r)] { panel_->setStatus(summary); });
    };
    post(PlanJob(std::move(s)));
    failedInRun_.assign(rows_.size(), false);
    panel_->clearVerdicts();
    panel_->setStatus("running the plan\u2026");
}

void PlanWindow::reload() {
    if (running_) return;
    // A plan that cannot be read is the handler's failure: the box says why, and the steps stay.
    show(LoadPlan(settings_.path));
    panel_->setStatus("read again: " + std::to_string(plan_->stepCount) + (plan_->stepCount == 1 ? " step" : " steps"));
}

}  // namespace tarvix
