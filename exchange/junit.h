// exchange: a plan's results as a JUnit XML report, the form CI servers read, and the file it
// goes to, made new beside the path and renamed over it, as the line log's file is.
#pragma once

#include "exchange/plan_runner.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// One testsuite (in a testsuites root) with its tests, failures, errors, skipped, time and
// timestamp; one testcase per step run, named by the step, with a failure (its message the
// reason, its type "setup" where the line could not be set, else "expectation") or a skipped, and the step's log lines
// in system-out. `source` names the plan's file, for the line each failure points at.
std::string JunitXml(const PlanResult& result, const std::string& source);
// The report of a plan that could not run: one testcase in error, its message the reason. Its
// suite is named `suite` (a port's), or by the plan where that is empty.
std::string JunitNotRunXml(const std::string& name, const std::string& source, const std::string& reason,
                           const std::string& suite = {});
// The same as one port's testsuite alone, named by the port.
std::string JunitNotRunSuite(const std::string& suite, const std::string& source, const std::string& reason);

// Text for XML 1.0: &, < and > escaped (in an attribute the quote, tabs and line breaks too), and
// each character XML cannot hold (a control, a byte that is not UTF-8) made U+FFFD.
std::string XmlEscaped(std::string_view text, bool attribute);

// Where a streamed report goes: its file, or a spool of one port's suite that a run of several
// joins into one report.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void append(std::string_view text) = 0;
    // Puts text back over what was appended at `at`.
    virtual void writeAt(std::int64_t at, std::string_view text) = 0;
    virtual void commit() = 0;
    virtual bool written() const = 0;
    void write(const std::string& text) {
        append(text);
        commit();
    }
};

class ReportFile final : public ReportSink {
public:
    // Checks the path and makes the new file, so a path the report cannot go to stops the run
    // before it begins: a regular file is replaced; anything else there (a directory, device,
    // FIFO, symbolic link), a directory others may change and another user's file in a sticky
    // shared directory are refused. Throws Exception.
    explicit ReportFile(std::string path);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // write() puts the report whole and renames it over the path; the same in pieces: appended
    // (or put back over what was appended at `at`), then committed. Throws Exception; once only.
    void append(std::string_view text) override;
    void writeAt(std::int64_t at, std::string_view text) override;
    void commit() override;
    bool written() const override { return fd_ < 0; }
    const std::string& path() const { return path_; }

private:
    void put(std::string_view text, std::int64_t at);
    std::string path_, name_, temp_;
    int dir_ = -1, fd_ = -1;
};

// One port's suite of a run of several, in a file of its own that no one sees (unlinked at once),
// until the report of every port takes it in. Throws Exception.
class SuiteSpool final : public ReportSink {
public:
    // In the directory of `beside` (the report's own), so it fills the disk the report would.
    explicit SuiteSpool(const std::string& beside);
    ~SuiteSpool() override;
    SuiteSpool(const SuiteSpool&) = delete;
    SuiteSpool& operator=(const SuiteSpool&) = delete;
    void append(std::string_view text) override;
    void writeAt(std::int64_t at, std::string_view text) override;
    void commit() override { committed_ = true; }
    bool written() const override { return committed_; }
    // What was written, appended to `to` in pieces.
    void copyTo(ReportSink& to) const;
    // The suite's counts as it ended (also a suite that never ran).
    StepTally tally;
    int errors = 0;

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
    bool committed_ = false;
};

// A report of several ports: one testsuite a port, each taken from its spool, under one root
// named by the plan, whose counts are the sum of theirs. Throws Exception.
void WriteJoinedReport(ReportSink& to, const std::string& name, std::int64_t timeNs,
                       const std::vector<const SuiteSpool*>& suites);

// What a report's suite is: named by the plan, in a whole report, unless told.
struct JunitForm {
    // The testsuite's name (and its testcases' classname); empty: the plan's.
    std::string suite;
    // The testsuite alone, for a report of several ports to take in.
    bool suiteOnly = false;
};

// A plan's report written as its steps end, so a run of millions holds none of them: each
// testcase goes out as told, and the counts, known only at the end, are put in a place kept for
// them at the start. Errors are kept and thrown by end().
class JunitStream {
public:
    JunitStream(ReportSink& file, std::string name, std::string source, JunitForm form = {});
    void step(const StepResult& result);
    // The counts, the suite's own lines (how it stopped) and the file's commit. Throws Exception.
    void end(const PlanResult& result);
    const StepTally& tally() const { return tally_; }

private:
    void flush();

    ReportSink& file_;
    std::string name_, source_, buffer_;
    JunitForm form_;
    std::size_t kept_ = 0;  // the head's room
    StepTally tally_;
    std::string error_;
};

}  // namespace tarvix
