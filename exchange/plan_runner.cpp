#include "exchange/plan_runner.h"

#include "platform/clock.h"
#include "trace/frame_log.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart.h"

#include <algorithm>

namespace tarvix {
namespace {

// A wait is cut into pieces this long, so a stop is heard within one.
constexpr std::int64_t kWaitPieceNs = 10'000'000;

// The line as it is programmed now: Set's 8N1, or the shape --format has it program.
LineFormat LineNow() { return LineFormatFromRegisters(ProgrammedDivisor(), ProgrammedLineControl()); }

std::string askedLineText(const std::optional<std::uint32_t>& baud, const std::optional<LineFormat>& shape) {
    return LineText(LineAskedFor(baud, shape, LineNow()));
}

}  // namespace

int PlanResult::failed() const {
    return static_cast<int>(
        std::count_if(steps.begin(), steps.end(), [](const StepResult& s) { return !s.passed && !s.skipped; }));
}

int PlanResult::skipped() const {
    return static_cast<int>(std::count_if(steps.begin(), steps.end(), [](const StepResult& s) { return s.skipped; }));
}

PlanRunner::PlanRunner(ExchangeEngine& engine, ExchangeSender& sender, Clock& clock, Settings settings)
    : engine_(engine), sender_(sender), clock_(clock), settings_(std::move(settings)) {}

void PlanRunner::tell(StepResult r, std::vector<StepResult>& out) {
    if (settings_.told) settings_.told(r);
    out.push_back(std::move(r));
}

PlanResult PlanRunner::run(const Plan& plan) {
    PlanResult result;
    result.name = plan.name;
    result.startUtc = CurrentUtcIso8601();
    result.startNs = originNs_ = clock_.nowNs();
    stopped_ = false;
    if (plan.baud || plan.shape) {
        StepResult line;
        line.name = "the plan's baud and format: " + askedLineText(plan.baud, plan.shape);
        line.startNs = clock_.nowNs();
        line.reason = setLine(plan.baud, plan.shape);
        line.passed = line.reason.empty();
        line.setUp = !line.passed;
        line.endNs = clock_.nowNs();
        line.log.push_back(line.passed ? "pass" : "fail: " + line.reason);
        const bool set = line.passed;
        tell(std::move(line), result.steps);
        if (!set) skipAll(plan.steps, "not run: the plan's baud and format could not be set", result.steps);
        if (!set) {
            result.endNs = clock_.nowNs();
            return result;
        }
    }
    for (const PlanStep& step : plan.steps) {
        if (stopping()) stopped_ = true;
        if (stopped_) break;
        runNode(step, "", result.steps);
    }
    result.stopped = stopped_;
    result.endNs = clock_.nowNs();
    return result;
}

std::vector<StepResult> PlanRunner::runStep(const PlanStep& step) {
    std::vector<StepResult> out;
    originNs_ = clock_.nowNs();
    stopped_ = false;
    runNode(step, "", out);
    return out;
}

void PlanRunner::skipAll(const std::vector<PlanStep>& steps, const std::string& reason, std::vector<StepResult>& out) {
    for (const PlanStep& s : steps) {
        if (s.kind == PlanStep::Kind::Repeat) {
            skipAll(s.body, reason, out);
            continue;
        }
        StepResult r;
        r.index = s.index;
        r.line = s.line;
        r.name = s.name;
        r.skipped = true;
        r.reason = reason;
        r.log.push_back(reason);
        r.startNs = r.endNs = clock_.nowNs();
        tell(std::move(r), out);
    }
}

void PlanRunner::runNode(const PlanStep& step, const std::string& turn, std::vector<StepResult>& out) {
    if (step.kind != PlanStep::Kind::Repeat) {
        StepResult r = runLeaf(step);
        if (!turn.empty()) r.name += " (" + turn + ")";
        tell(std::move(r), out);
        return;
    }
    for (int i = 1; i <= step.count; ++i) {
        const std::string mine = std::to_string(i) + " of " + std::to_string(step.count);
        for (const PlanStep& s : step.body) {
            if (stopping()) stopped_ = true;
            if (stopped_) return;
            runNode(s, turn.empty() ? mine : turn + ", " + mine, out);
        }
    }
}

StepResult PlanRunner::runLeaf(const PlanStep& step) {
    StepResult r;
    r.index = step.index;
    r.line = step.line;
    r.name = step.name;
    r.startNs = clock_.nowNs();
    switch (step.kind) {
        case PlanStep::Kind::Exchange: exchangeStep(step, r); break;
        case PlanStep::Kind::Wait: {
            const std::int64_t until = r.startNs + step.waitNs;
            for (std::int64_t now = clock_.nowNs(); now < until; now = clock_.nowNs()) {
                if (stopping()) {
                    stopped_ = true;
                    break;
                }
                clock_.sleepForNs(std::min(until - now, kWaitPieceNs));
            }
            r.passed = !stopped_;
            if (stopped_) r.reason = "stopped";
            r.log.push_back("waited " + DurationText(clock_.nowNs() - r.startNs));
            break;
        }
        case PlanStep::Kind::Set: {
            r.log.push_back("set the line to " + askedLineText(step.baud, step.shape));
            r.reason = setLine(step.baud, step.shape);
            r.passed = r.reason.empty();
            r.setUp = !r.passed;
            break;
        }
        case PlanStep::Kind::Repeat: break;
    }
    if (step.kind != PlanStep::Kind::Exchange) r.log.push_back(r.passed ? "pass" : "fail: " + r.reason);
    r.endNs = clock_.nowNs();
    return r;
}

std::string PlanRunner::setLine(const std::optional<std::uint32_t>& baud, const std::optional<LineFormat>& shape) {
    const std::string asked = askedLineText(baud, shape);
    const LineFormat line = LineAskedFor(baud, shape, LineNow());
    if (!sender_.setLine(line)) return "the line could not be set to " + asked;
    const std::string why = sender_.lineRefusal(line);
    return why.empty() ? why : "the line could not take " + asked + ": " + why;
}

void PlanRunner::exchangeStep(const PlanStep& step, StepResult& r) {
    // within: the answer is waited for no longer than it may take.
    const ExchangeOutcome outcome = engine_.exchange(step.hex, step.expect.withinNs);
    if (!outcome.request.empty()) {
        // The request as the log writes it: its bytes end at its last stop bit.
        const std::int64_t c = ProgrammedCharacterNs();
        LoggedFrame sent{FrameDirection::Out,
                         outcome.requestEndNs - c * static_cast<std::int64_t>(outcome.request.size()),
                         outcome.requestEndNs,
                         outcome.request,
                         {}};
        r.log.push_back(FormatFrameText(sent, originNs_));
    }
    if (outcome.echoHeard) r.log.push_back("the line heard the request's own echo");
    if (outcome.answer) {
        r.log.push_back(FormatFrameText(*outcome.answer, originNs_));
        r.log.push_back(std::string("the answer ") + (outcome.answer->whole ? "was whole " : "ended ") +
                        DurationText(outcome.answerAfterNs()) + " after the request");
    }
    const std::optional<std::string> failed = CheckExpectation(step.expect, outcome);
    r.passed = !failed;
    if (failed) r.reason = *failed;
    r.log.push_back(r.passed ? "pass" : "fail: " + r.reason);
}

}  // namespace tarvix
