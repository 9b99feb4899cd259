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

struct PlanResult {
    std::string name;
    std::vector<StepResult> steps;
    std::int64_t startNs = 0, endNs = 0;
    std::string startUtc;  // 2026-12-16T19:45:00.123Z
    bool stopped = false;  // ended before its last step
    int failed() const;    // run and failed
    int skipped() const;   // not run
};

class PlanRunner {
public:
    struct Settings {
        // Each step's result as it ends, on the runner's thread.
        std::function<void(const StepResult&)> told;
        // Asked between steps and while a wait passes: true ends the run there.
        std::function<bool()> stopping;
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
    void skipAll(const std::vector<PlanStep>& steps, const std::string& reason, std::vector<StepResult>& out);
    void tell(StepResult r, std::vector<StepResult>& out);
    bool stopping() const { return settings_.stopping && settings_.stopping(); }

    ExchangeEngine& engine_;
    ExchangeSender& sender_;
    Clock& clock_;
    Settings settings_;
    std::int64_t originNs_ = 0;  // time 0 of the frames in the results' logs
    bool stopped_ = false;
};

}  // namespace tarvix
