// exchange: the jobs that run on the host (a send, the sweep, a plan) and the texts they say,
// side by side: each is a few steps on the engine, with no thread or stop of its own.
#pragma once

#include "exchange/host.h"
#include "exchange/junit.h"
#include "exchange/plan.h"
#include "exchange/plan_runner.h"
#include "exchange/scan.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvix {

class LineLog;

// A send, repeated: --send with --repeat and --interval, or a poll that asks until stopped.
struct SendJobSettings {
    std::string hex;
    int repeat = 1;  // 0: until stopped (a poll)
    // From one send's start to the next; the engine keeps the line's own gap besides.
    std::int64_t intervalNs = 1'000'000'000;
    // Each exchange's outcome as it ends, on the host's worker; counted from 1. May be empty.
    std::function<void(int sent, const ExchangeOutcome&)> outcome;
};
// Notes each answer that is not right (a refused send was told by its handler already); its code
// is 0 when every answer came whole and right.
HostJob SendJob(SendJobSettings settings);
// "send 2 of 5: REASON"; "send 2: REASON" for a poll.
std::string SendOutcomeText(int sent, int repeat, const ExchangeOutcome& outcome);

// The sweep, its start line taken as the settings give it. Its code is 0 when a station answered.
struct ScanJobSettings {
    ScanSettings scan;
    ScanEvents events;
    // The result, on the host's worker as the sweep ends (also after a stop). May be empty.
    std::function<void(const ScanResult&, const ScanSettings&)> done;
};
HostJob ScanJob(ScanJobSettings settings);

// A plan, whole or one step of it (as its button runs it).
struct PlanJobSettings {
    std::shared_ptr<const Plan> plan;
    const PlanStep* step = nullptr;  // in plan; nullptr: the whole plan
    std::string source;              // the plan's file, as its texts name it
    LineLog* log = nullptr;          // where each step's outcome is noted too; may be null
    ReportSink* report = nullptr;    // a whole plan's, written as its steps end; may be null
    JunitForm reportForm;            // the report's suite: named by the plan, whole, unless told
    // What stopped a stopped run, as its report and summary say it: "stopped by SIGTERM". May be empty.
    std::function<std::string()> stopCause;
    // What the line last said of a fault (a device gone), added to each failing step's reason so
    // its suite says why; empty while it said none. Any thread. May be empty.
    std::function<std::string()> lineFault;
    // Each step's result as it ends, after its note, on the host's worker. May be empty.
    std::function<void(const StepResult&)> told;
    // A whole plan's summary as it ends, after its note. May be empty.
    std::function<void(const PlanResult&)> done;
};
// Notes each step's outcome and the plan's summary; its code is 0 when every step passed (and the
// report could be written). A plan that never started (the line was never ready) leaves a report
// of one testcase in error, never the last run's.
HostJob PlanJob(PlanJobSettings settings);
// "step 'read ten registers' (device.yaml:4): pass", or "...: fail: REASON".
std::string StepOutcomeText(const StepResult& result, const std::string& source);
// "3 steps, 1 failed, 1 not run; stopped before its end".
std::string PlanSummaryText(const PlanResult& result);

}  // namespace tarvix
