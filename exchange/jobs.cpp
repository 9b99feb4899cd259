/*
 * Builds the HostJob values the host runs: a send, the sweep, a plan or one of its steps, plus the
 * texts they note. Each factory moves its settings into the run lambda, so a posted job owns them.
 * The run lambdas check JobContext::stopping between sends, or hand it to ScanRunner and
 * PlanRunner as a callback, and never start a thread. A whole plan with a report also gets an
 * ended callback. It shares a bool with run to learn whether the plan began, and writes a not-run
 * report when it did not.
 */
#include "exchange/jobs.h"

#include "exchange/junit.h"
#include "platform/byte_text.h"
#include "platform/clock.h"
#include "trace/line_log.h"

#include <algorithm>

namespace tarvix {
namespace {

// A wait between sends is cut into pieces this long, so a stop is heard within one.
constexpr std::int64_t kIntervalPieceNs = 10'000'000;

std::string where(const StepResult& r, const std::string& source) {
    // A line of 0 or less names the file alone: "device.yaml" rather than "device.yaml:4".
    return source + (r.line > 0 ? ":" + std::to_string(r.line) : "");
}

}  // namespace

std::string SendOutcomeText(int sent, int repeat, const ExchangeOutcome& o) {
    // With repeat 5: "send 2 of 5: REASON". With repeat 0, a poll: "send 2: REASON".
    return "send " + std::to_string(sent) + (repeat > 0 ? " of " + std::to_string(repeat) : "") + ": " + o.reason;
}

HostJob SendJob(SendJobSettings s) {
    HostJob job;
    // The name is what EHostBusy messages cite while this job runs.
    job.name = s.repeat == 1 ? "a send" : "a repeated send";
    job.run = [s = std::move(s)](const JobContext& c) {
        int failed = 0;
        // sent counts from 1: repeat 3 runs sends 1, 2 and 3, and repeat 0 runs until stopping
        // turns true.
        for (int sent = 1; (s.repeat == 0 || sent <= s.repeat) && !c.stopping; ++sent) {
            const std::int64_t started = c.clock.nowNs();
            const ExchangeOutcome outcome = c.engine.exchange(s.hex);
            // An exchange cut short by a stop is neither counted, noted nor passed to outcome.
            if (c.stopping) break;
            if (!outcome.right) {
                ++failed;
                // An empty request marks a send that was refused before it went out, so it is
                // counted but not noted again.
                if (!outcome.request.empty()) c.note(SendOutcomeText(sent, s.repeat, outcome));
            }
            if (s.outcome) s.outcome(sent, outcome);
            // Measured from the send's start: with a 1 s interval and a 300 ms exchange, the wait
            // is about 700 ms. An exchange longer than the interval is followed by the next send
            // at once.
            const std::int64_t next = started + s.intervalNs;
            // There is no wait after the last send of a counted repeat.
            if (s.repeat == 0 || sent < s.repeat)
                while (!c.stopping && c.clock.nowNs() < next)
                    c.clock.sleepForNs(std::min<std::int64_t>(next - c.clock.nowNs(), kIntervalPieceNs));
        }
        // Any answer that was not right makes the code 1.
        return failed ? 1 : 0;
    };
    return job;
}

HostJob ScanJob(ScanJobSettings s) {
    HostJob job;
    job.name = "the sweep";
    job.run = [s = std::move(s)](const JobContext& c) {
        // A copy, because the captured settings are const inside the lambda. Its stopping is
        // replaced by one that reads the host's flag.
        ScanEvents events = s.events;
        events.stopping = [&c] { return c.stopping.load(); };
        ScanRunner runner(c.engine, c.sender, c.clock, s.scan, events);
        const ScanResult r = runner.run();
        // done is called after a stop too, since run() returns whatever the sweep reached.
        if (s.done) s.done(r, runner.settings());
        // The code is 0 only when the sweep found something.
        return r.finds.empty() ? 1 : 0;
    };
    return job;
}

std::string StepOutcomeText(const StepResult& r, const std::string& source) {
    // A plan's names and a device's texts reach the terminal escaped, as error messages do.
    const std::string verdict = r.skipped ? ShownBytes(r.reason) : r.passed ? "pass" : "fail: " + ShownBytes(r.reason);
    return "step '" + ShownBytes(r.name) + "' (" + ShownBytes(where(r, source)) + "): " + verdict;
}

std::string PlanSummaryText(const PlanResult& r) {
    // "1 step, 0 failed" versus "3 steps, 1 failed".
    std::string text = std::to_string(r.tally.tests) + (r.tally.tests == 1 ? " step, " : " steps, ") +
                       std::to_string(r.failed()) + " failed";
    if (r.skipped()) text += ", " + std::to_string(r.skipped()) + " not run";
    if (r.stopped)
        text += "; " + (r.stopCause.empty() || r.stopCause == "stopped" ? "stopped" : r.stopCause) + " before its end";
    return text;
}

HostJob PlanJob(PlanJobSettings s) {
    HostJob job;
    job.name = s.step ? "the plan's step '" + s.step->name + "'" : "the plan";
    // Shared because run and ended hold separate copies. run sets it first thing, so false in
    // ended means run was never called: the line never became ready, or a stop came during that
    // wait.
    auto began = std::make_shared<bool>(false);
    // Built before run takes s by move, so ended copies the report, name and cause while s still
    // holds them. A single step never writes a report.
    if (!s.step && s.report) {
        job.ended = [began, report = s.report, name = s.plan->name, source = s.source, cause = s.stopCause,
                     form = s.reportForm](int, bool stopped) {
            // A plan that began wrote, or tried to write, its own report through the stream.
            if (*began || report->written()) return;
            // The cause is asked only for a stopped job. An empty cause reads as "stopped".
            const std::string by = stopped && cause ? cause() : "";
            const std::string reason =
                "not run: " + (stopped ? (by.empty() ? std::string("stopped") : by) + " before its first step"
                                       : std::string("the line was never ready; nothing was sent"));
            try {
                report->write(form.suiteOnly ? JunitNotRunSuite(form.suite, source, reason)
                                             : JunitNotRunXml(name, source, reason, form.suite));
            } catch (const Exception&) {
                // The host said why the plan did not run; a report that cannot be written is left.
            }
        };
    }
    job.run = [s = std::move(s), began](const JobContext& c) {
        *began = true;
        std::unique_ptr<JunitStream> stream;
        // Only a whole plan with a report streams one. The stream's constructor reserves room for
        // the head at the file's start.
        if (!s.step && s.report)
            stream = std::make_unique<JunitStream>(*s.report, s.plan->name, s.source, s.reportForm);
        bool allPassed = true;
        PlanRunner::Settings r;
        r.told = [&](const StepResult& told) {
            StepResult faulted;
            // The line's fault text is asked only for failed steps that ran, and is appended to a
            // copy, so told itself is left as it was.
            const std::string fault = !told.passed && !told.skipped && s.lineFault ? s.lineFault() : "";
            if (!fault.empty()) {
                faulted = told;
                faulted.reason += "; the line said: " + fault;
            }
            const StepResult& result = fault.empty() ? told : faulted;
            // Used only for a single step's code. A whole plan's code comes from its result.
            allPassed = allPassed && result.passed;
            c.note(StepOutcomeText(result, s.source));
            // The order is note, log, report, then the caller's told.
            if (s.log) s.log->step(result.name, result.passed, result.reason);
            if (stream) stream->step(result);
            if (s.told) s.told(result);
        };
        // Steps that never ran go to the report and the caller only. They are neither noted nor
        // logged.
        r.notRun = [&](const StepResult& result) {
            if (stream) stream->step(result);
            if (s.told) s.told(result);
        };
        r.stopping = [&c] { return c.stopping.load(); };
        r.stopCause = s.stopCause;
        // Only told: a plan's repeats may run millions of steps.
        r.keep = false;
        PlanRunner runner(c.engine, c.sender, c.clock, r);
        if (s.step) {
            runner.runStep(*s.step);
            // A single step has no summary, done or report.
            return allPassed ? 0 : 1;
        }
        const PlanResult result = runner.run(*s.plan);
        c.note("plan " + s.source + ": " + PlanSummaryText(result));
        if (s.done) s.done(result);
        // A failed or skipped step, or a stop, gives code 1.
        int code = result.failed() || result.skipped() || result.stopped ? 1 : 0;
        if (stream) {
            try {
                // end throws when a flush or the head could not be written. The message is noted
                // and the code becomes 1, though every step's note already went out.
                stream->end(result);
            } catch (const Exception& e) {
                c.note(e.what());
                code = 1;
            }
        }
        return code;
    };
    return job;
}

}  // namespace tarvix
