#include "app/plan_run.h"

#include "app/form_tarvix.h"
#include "platform/byte_text.h"
#include "platform/clock.h"
#include "trace/line_log.h"
#include "view/plan_panel.h"

#include <QMetaObject>

#include <iostream>

namespace tarvix {
namespace {

ExchangeEngine::Settings EngineSettings(const std::optional<std::int64_t>& replyTimeoutNs) {
    ExchangeEngine::Settings e;
    e.replyTimeoutNs = replyTimeoutNs;
    return e;
}

std::string Where(const StepResult& r, const std::string& source) {
    return source + (r.line > 0 ? ":" + std::to_string(r.line) : "");
}

std::string Summary(const PlanResult& r) {
    std::string text = std::to_string(r.steps.size()) + (r.steps.size() == 1 ? " step, " : " steps, ") +
                       std::to_string(r.failed()) + " failed";
    if (r.skipped()) text += ", " + std::to_string(r.skipped()) + " not run";
    if (r.stopped) text += "; stopped before its end";
    return text;
}

void Flatten(const std::vector<PlanStep>& steps, int depth, std::vector<const PlanStep*>& rows,
             std::vector<PlanPanel::Entry>& entries) {
    for (const PlanStep& s : steps) {
        rows.push_back(&s);
        PlanPanel::Entry e;
        e.name = s.name;
        e.depth = depth;
        e.runnable = s.kind != PlanStep::Kind::Repeat;
        e.detail = s.kind == PlanStep::Kind::Exchange ? s.written
                   : s.kind == PlanStep::Kind::Repeat ? std::to_string(s.count) + " times"
                                                      : s.name;
        entries.push_back(e);
        if (s.kind == PlanStep::Kind::Repeat) Flatten(s.body, depth + 1, rows, entries);
    }
}

}  // namespace

std::string StepOutcomeText(const StepResult& r, const std::string& source) {
    // A plan's names and a device's texts reach the terminal escaped, as error messages do.
    const std::string verdict = r.skipped ? ShownBytes(r.reason) : r.passed ? "pass" : "fail: " + ShownBytes(r.reason);
    return "tarvix: step '" + ShownBytes(r.name) + "' (" + ShownBytes(Where(r, source)) + "): " + verdict;
}

HeadlessPlan::HeadlessPlan(Plan plan, std::string source, std::unique_ptr<ReportFile> report, Clock& clock)
    : plan_(std::move(plan)), source_(std::move(source)), report_(std::move(report)), clock_(clock) {}

int HeadlessPlan::run(ExchangeEngine& engine, ExchangeSender& sender, const std::atomic<bool>& stopping) {
    PlanRunner::Settings s;
    s.told = [this](const StepResult& r) {
        std::cerr << StepOutcomeText(r, source_) << std::endl;
        if (log_) log_->step(r.name, r.passed, r.reason);
    };
    s.stopping = [&stopping] { return stopping.load(); };
    PlanRunner runner(engine, sender, clock_, s);
    const PlanResult result = runner.run(plan_);
    std::cerr << "tarvix: plan " << source_ << ": " << Summary(result) << std::endl;
    int code = result.failed() || result.skipped() || result.stopped ? 1 : 0;
    if (report_) {
        try {
            report_->write(JunitXml(result, source_));
        } catch (const Exception& e) {
            std::cerr << "tarvix: " << e.what() << std::endl;
            code = 1;
        }
    }
    return code;
}

void CountedBoxReport::show(const std::string& message) {
    counted_.show(message);
    MessageBoxReport(parent_).show(message);
}

PlanWindow::PlanWindow(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Plan plan, Settings settings)
    : form_(form),
      clock_(clock),
      settings_(std::move(settings)),
      sender_(form, report),
      engine_(clock, sender_, EngineSettings(settings_.replyTimeoutNs)),
      runner_(engine_, sender_, clock, {[this](const StepResult& r) { told(r); }, [this] { return cancel_.load(); }}) {
    PlanPanel::Settings p;
    p.runStep = [this](int row) { runStep(row); };
    p.runAll = [this] { runAll(); };
    p.stop = [this] { cancel_ = true; };
    p.reload = [this] { reload(); };
    p.dispatch = [&form](const std::function<void()>& handler) { form.dispatch(handler); };
    panel_ = new PlanPanel(p);
    show(plan);
    worker_ = std::thread([this] { work(); });
}

PlanWindow::~PlanWindow() {
    stop();
    // Never given to the frame view: nobody else deletes it.
    if (panel_ && !panel_->parent()) delete panel_;
}

void PlanWindow::stop() {
    {
        std::lock_guard g(lock_);
        closing_ = true;
        jobs_.clear();
    }
    cancel_ = true;
    engine_.stop();
    sender_.stop();
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void PlanWindow::show(const Plan& plan) {
    plan_ = std::make_shared<const Plan>(plan);
    rows_.clear();
    std::vector<PlanPanel::Entry> entries;
    Flatten(plan_->steps, 0, rows_, entries);
    failedInRun_.assign(rows_.size(), false);
    panel_->setPlan(plan_->name + " (" + settings_.path + ")", entries);
    panel_->setStatus(std::to_string(plan_->stepCount) + (plan_->stepCount == 1 ? " step" : " steps"));
}

void PlanWindow::post(std::function<void()> job) {
    running_ = true;
    cancel_ = false;
    panel_->setRunning(true);
    {
        std::lock_guard g(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void PlanWindow::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock g(lock_);
            wake_.wait(g, [this] { return closing_ || !jobs_.empty(); });
            if (closing_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void PlanWindow::toWindow(std::function<void()> update) {
    QMetaObject::invokeMethod(panel_, std::move(update), Qt::QueuedConnection);
}

void PlanWindow::told(const StepResult& r) {
    std::cerr << StepOutcomeText(r, settings_.path) << std::endl;
    if (log_) log_->step(r.name, r.passed, r.reason);
    toWindow([this, r] { verdict(r); });
}

void PlanWindow::verdict(const StepResult& r) {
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
        const std::string turn = r.name.size() > name.size() ? r.name.substr(name.size()) : "";
        panel_->setVerdict(r.index, PlanPanel::Verdict::Failed, r.reason + turn);
        failedInRun_[row] = true;
    } else if (!failedInRun_[row]) {
        panel_->setVerdict(r.index, PlanPanel::Verdict::Passed);
    }
}

void PlanWindow::runStep(int row) {
    if (running_ || row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return;
    const PlanStep* step = rows_[static_cast<std::size_t>(row)];
    if (step->kind == PlanStep::Kind::Repeat) return;
    failedInRun_[static_cast<std::size_t>(row)] = false;
    panel_->setVerdict(row, PlanPanel::Verdict::Running);
    post([this, plan = plan_, step] {
        runner_.runStep(*step);
        toWindow([this] {
            running_ = false;
            panel_->setRunning(false);
        });
    });
}

void PlanWindow::runAll() {
    if (running_) return;
    failedInRun_.assign(rows_.size(), false);
    for (std::size_t i = 0; i < rows_.size(); ++i) panel_->setVerdict(static_cast<int>(i), PlanPanel::Verdict::None);
    panel_->setStatus("running the plan\u2026");
    post([this, plan = plan_] {
        const PlanResult result = runner_.run(*plan);
        const std::string summary = Summary(result);
        std::cerr << "tarvix: plan " << settings_.path << ": " << summary << std::endl;
        toWindow([this, summary] {
            running_ = false;
            panel_->setRunning(false);
            panel_->setStatus(summary);
        });
    });
}

void PlanWindow::reload() {
    if (running_) return;
    // A plan that cannot be read is the handler's failure: the box says why, and the steps stay.
    show(LoadPlan(settings_.path));
    panel_->setStatus("read again: " + std::to_string(plan_->stepCount) + (plan_->stepCount == 1 ? " step" : " steps"));
}

}  // namespace tarvix
