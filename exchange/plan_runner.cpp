/*
 * Runs a parsed plan against the line: if the plan gives a baud or format, that is set first, then
 * each step runs in file order, and repeats expand into numbered turns whose labels are added to
 * step names. Every result goes through tell, which counts it in the run's tally, hands it to the
 * told callback and keeps it when keep is set. A stop request is checked before each step; once
 * stopped, every step left is reported as skipped through notRun instead of being kept. Wait steps
 * sleep in short pieces so a stop cuts them short.
 */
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

// Joins turn labels outermost first with ", ", dropping an empty side: "2 of 3" and "1 of 4" give
// "2 of 3, 1 of 4".
std::string Joined(const std::string& outer, const std::string& inner) {
    return outer.empty() ? inner : inner.empty() ? outer : outer + ", " + inner;
}

// Names the turns a skipped step stands for: Turns(3, 3) is "3 of 3", Turns(2, 5) is "2 to 5 of
// 5".
std::string Turns(int from, int count) {
    return (from == count ? std::to_string(from) : std::to_string(from) + " to " + std::to_string(count)) + " of " +
           std::to_string(count);
}

// The text of the line a set step would program, worked out from the line as it is programmed now.
std::string askedLineText(const std::optional<std::uint32_t>& baud, const std::optional<LineFormat>& shape) {
    return LineText(LineAskedFor(baud, shape, LineNow()));
}

}  // namespace

// Every result counts in tests; a skipped one counts as skipped and never as failed, even though
// its passed is false.
void StepTally::add(const StepResult& r) {
    ++tests;
    if (r.skipped)
        ++skipped;
    else if (!r.passed)
        ++failed;
}

PlanRunner::PlanRunner(ExchangeEngine& engine, ExchangeSender& sender, Clock& clock, Settings settings)
    : engine_(engine), sender_(sender), clock_(clock), settings_(std::move(settings)) {}

// Counts, reports and keeps one result; tally_ is null outside run, so runStep's results go
// uncounted.
void PlanRunner::tell(StepResult r, std::vector<StepResult>& out) {
    if (tally_) tally_->add(r);
    if (settings_.told) settings_.told(r);
    if (settings_.keep) out.push_back(std::move(r));
}

// Stopped steps are counted and handed to notRun but not kept in out; callers reach this only
// after checking that notRun is set.
void PlanRunner::tellNotRun(StepResult r, std::vector<StepResult>& out) {
    (void)out;
    if (tally_) tally_->add(r);
    settings_.notRun(r);
}

// The stopCause callback's text, or "stopped" when it is absent or gives nothing.
std::string PlanRunner::stopCause() const {
    const std::string cause = settings_.stopCause ? settings_.stopCause() : "";
    return cause.empty() ? "stopped" : cause;
}

// originNs_ is the zero that every logged frame's time is measured from, so it is taken together
// with startNs.
PlanResult PlanRunner::run(const Plan& plan) {
    PlanResult result;
    result.name = plan.name;
    result.startUtc = CurrentUtcIso8601();
    result.startNs = originNs_ = clock_.nowNs();
    stopped_ = false;
    tally_ = &result.tally;
    // A failed line setup is reported as a setUp failure and every step is then reported as
    // skipped through tell, with repeat bodies listed once and no turn labels, because stopped_ is
    // still false here.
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
        if (!set) skipAll(plan.steps, "", "not run: the plan's baud and format could not be set", result.steps);
        if (!set) {
            result.endNs = clock_.nowNs();
            tally_ = nullptr;
            return result;
        }
    }
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        // A stop is checked before each step; once seen, the steps from i on are reported as not
        // run and the loop ends.
        if (stopping()) stopped_ = true;
        if (stopped_) {
            if (settings_.notRun) {
                const std::vector<PlanStep> rest(plan.steps.begin() + static_cast<std::ptrdiff_t>(i), plan.steps.end());
                skipAll(rest, "", "not run: " + stopCause(), result.steps);
            }
            break;
        }
        runNode(plan.steps[i], "", result.steps);
    }
    result.stopped = stopped_;
    if (stopped_) result.stopCause = stopCause();
    result.endNs = clock_.nowNs();
    tally_ = nullptr;
    return result;
}

// Runs one step on its own with a fresh time origin and stop flag; its results are returned but
// not tallied.
std::vector<StepResult> PlanRunner::runStep(const PlanStep& step) {
    std::vector<StepResult> out;
    originNs_ = clock_.nowNs();
    stopped_ = false;
    runNode(step, "", out);
    return out;
}

void PlanRunner::skipAll(const std::vector<PlanStep>& steps, const std::string& turn, const std::string& reason,
                         std::vector<StepResult>& out) {
    for (const PlanStep& s : steps) {
        if (s.kind == PlanStep::Kind::Repeat) {
            // A stop's rest names the turns each step stands for; the plan's own line, none.
            skipAll(s.body, stopped_ ? Joined(turn, Turns(1, s.count)) : turn, reason, out);
            continue;
        }
        StepResult r;
        r.index = s.index;
        r.line = s.line;
        r.name = s.name;
        if (!turn.empty()) r.name += " (" + turn + ")";
        r.skipped = true;
        r.reason = reason;
        r.log.push_back(reason);
        r.startNs = r.endNs = clock_.nowNs();
        if (stopped_)
            tellNotRun(std::move(r), out);
        else
            tell(std::move(r), out);
    }
}

// Reports a repeat stopped at turn turnNo before body step next. With next 0 the whole body is
// skipped for turns turnNo to count; otherwise the rest of this turn's body, then the whole body
// for any later turns. Example: count 3, stopped at turn 2 before step 1 gives steps 1.. as "2 of
// 3" and all steps as "3 of 3".
void PlanRunner::leaveRest(const PlanStep& repeat, int turnNo, std::size_t next, const std::string& turn,
                           std::vector<StepResult>& out) {
    if (!settings_.notRun) return;
    const std::string reason = "not run: " + stopCause();
    if (next == 0) {
        skipAll(repeat.body, Joined(turn, Turns(turnNo, repeat.count)), reason, out);
        return;
    }
    const std::vector<PlanStep> rest(repeat.body.begin() + static_cast<std::ptrdiff_t>(next), repeat.body.end());
    skipAll(rest, Joined(turn, std::to_string(turnNo) + " of " + std::to_string(repeat.count)), reason, out);
    if (turnNo < repeat.count) skipAll(repeat.body, Joined(turn, Turns(turnNo + 1, repeat.count)), reason, out);
}

void PlanRunner::runNode(const PlanStep& step, const std::string& turn, std::vector<StepResult>& out) {
    if (step.kind != PlanStep::Kind::Repeat) {
        StepResult r = runLeaf(step);
        if (!turn.empty()) r.name += " (" + turn + ")";
        tell(std::move(r), out);
        return;
    }
    // A nested repeat that stops returns after leaving its rest; the enclosing loop then sees
    // stopped_ and leaves its own rest from the following step.
    for (int i = 1; i <= step.count; ++i) {
        const std::string mine = Joined(turn, std::to_string(i) + " of " + std::to_string(step.count));
        for (std::size_t j = 0; j < step.body.size(); ++j) {
            if (stopping()) stopped_ = true;
            if (stopped_) {
                leaveRest(step, i, j, turn, out);
                return;
            }
            runNode(step.body[j], mine, out);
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
            // A wait of 25 ms sleeps 10, 10 and 5 ms, checking for a stop before each piece.
            const std::int64_t until = r.startNs + step.waitNs;
            for (std::int64_t now = clock_.nowNs(); now < until; now = clock_.nowNs()) {
                if (stopping()) {
                    stopped_ = true;
                    break;
                }
                clock_.sleepForNs(std::min(until - now, kWaitPieceNs));
            }
            // A stop during the wait fails the step with reason "stopped" and leaves stopped_ set,
            // so the steps after it are not run.
            r.passed = !stopped_;
            if (stopped_) r.reason = "stopped";
            r.log.push_back("waited " + DurationText(clock_.nowNs() - r.startNs));
            break;
        }
        case PlanStep::Kind::Set: {
            r.log.push_back("set the line to " + askedLineText(step.baud, step.shape));
            r.reason = setLine(step.baud, step.shape);
            r.passed = r.reason.empty();
            // A line that cannot be set is flagged as a setup failure rather than a failed
            // expectation.
            r.setUp = !r.passed;
            break;
        }
        case PlanStep::Kind::Repeat: break;
    }
    if (step.kind != PlanStep::Kind::Exchange) r.log.push_back(r.passed ? "pass" : "fail: " + r.reason);
    r.endNs = clock_.nowNs();
    return r;
}

// Returns "" when the line is set; otherwise the reason: the sender refused to set it, or it was
// set but lineRefusal has an objection.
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
    // Only the end of the request is timed, so its start is estimated one character time per byte
    // back: 8 bytes at 1 ms each log it as starting 8 ms before requestEndNs.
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
    // Every expectation check runs on the outcome, even without an answer; each failing one joins
    // the reason.
    const std::optional<std::string> failed = CheckExpectation(step.expect, outcome);
    r.passed = !failed;
    if (failed) r.reason = *failed;
    r.log.push_back(r.passed ? "pass" : "fail: " + r.reason);
}

}  // namespace tarvix
