// exchange: the plan runner: a plan's steps in turn on the exchange engine (its exchange is the
// only waiting and judging there is), each outcome checked against the step's expectation and
// told as the step ends.
#pragma once

#include "exchange/exchange.h"
#include "exchange/plan.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvix {

class Clock;

struct StepResult {
    int index = -1;    // the step's PlanStep::index; -1 for the plan's own line
    int line = 0;      // in the plan's file
    std::string name;  // the step's, with "(2 of 3)" for its turn inside a repeat
    bool passed = false;
    bool skipped = false;  // not run: told why in reason
    bool setUp = false;    // failed as the line could not be set up, not on an answer
    std::string reason;    // why it failed or was not run
    // What went out and came back, as the line log writes frames, then the verdict.
    std::vector<std::string> log;
    std::int64_t startNs = 0, endNs = 0;
};

// What the steps told came to, counted as they end.
struct StepTally {
    std::int64_t tests = 0, failed = 0, skipped = 0;
    void add(const StepResult& r);
};

struct PlanResult {
    std::string name;
    // Kept only where the runner is asked to keep them; tally counts them all.
    std::vector<StepResult> steps;
    StepTally tally;
    std::int64_t startNs = 0, endNs = 0;
    std::string startUtc;                                   // 2026-12-16T19:45:00.123Z
    bool stopped = false;                                   // ended before its last step
    std::string stopCause;                                  // "stopped by SIGTERM", where stopped
    std::int64_t failed() const { return tally.failed; }    // run and failed
    std::int64_t skipped() const { return tally.skipped; }  // not run
};

class PlanRunner {
public:
    struct Settings {
        // Each step's result as it ends, on the runner's thread.
        std::function<void(const StepResult&)> told;
        // Asked between steps and while a wait passes: true ends the run there.
        std::function<bool()> stopping;
        // What stopped a stopped run, for the steps it leaves: "stopped by SIGTERM". Empty: "stopped".
        std::function<std::string()> stopCause = {};
        // The steps a stop leaves, each once as skipped (a repeat's turns left in one), after the
        // steps told. Empty: they are not told.
        std::function<void(const StepResult&)> notRun = {};
        // false: a run's results are only told, never held (a plan's repeats may run millions).
        bool keep = true;
    };
    PlanRunner(ExchangeEngine& engine, ExchangeSender& sender, Clock& clock, Settings settings);

    // The plan's line (its baud and format, where it gives them), then every step. Where the
    // line cannot be set, no step runs: each is told as skipped.
    PlanResult run(const Plan& plan);
    // One step, as its button runs it; a repeat runs its steps its count of times.
    std::vector<StepResult> runStep(const PlanStep& step);

private:
    void runNode(const PlanStep& step, const std::string& turn, std::vector<StepResult>& out);
    StepResult runLeaf(const PlanStep& step);
    void exchangeStep(const PlanStep& step, StepResult& r);
    // Sets the line as a set step or the plan asks; why not, or empty where it runs so.
    std::string setLine(const std::optional<std::uint32_t>& baud, const std::optional<LineFormat>& shape);
    // Each step in turn as skipped, once each: `turn` names the turns it stands for.
    void skipAll(const std::vector<PlanStep>& steps, const std::string& turn, const std::string& reason,
                 std::vector<StepResult>& out);
    std::string stopCause() const;
    // After a stop inside a repeat's turn `turnNo`, before its body's step `next`.
    void leaveRest(const PlanStep& repeat, int turnNo, std::size_t next, const std::string& turn,
                   std::vector<StepResult>& out);
    void tellNotRun(StepResult r, std::vector<StepResult>& out);
    void tell(StepResult r, std::vector<StepResult>& out);
    bool stopping() const { return settings_.stopping && settings_.stopping(); }

    ExchangeEngine& engine_;
    ExchangeSender& sender_;
    Clock& clock_;
    Settings settings_;
    StepTally* tally_ = nullptr;  // the whole run's, while one runs
    std::int64_t originNs_ = 0;   // time 0 of the frames in the results' logs
    bool stopped_ = false;
};

}  // namespace tarvix
