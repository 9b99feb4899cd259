// exchange: a plan's results as a JUnit XML report, the form CI servers read, and the file it
// goes to, made new beside the path and renamed over it, as the line log's file is.
#pragma once

#include "exchange/plan_runner.h"

#include <string>
#include <string_view>

namespace tarvix {

// One testsuite (in a testsuites root) with its tests, failures, errors, skipped, time and
// timestamp; one testcase per step run, named by the step, with a failure (its message the
// reason, its type "setup" where the line could not be set, else "expectation") or a skipped, and the step's log lines
// in system-out. `source` names the plan's file, for the line each failure points at.
std::string JunitXml(const PlanResult& result, const std::string& source);
// The report of a plan that could not run: one testcase in error, its message the reason.
std::string JunitNotRunXml(const std::string& name, const std::string& source, const std::string& reason);

// Text for XML 1.0: &, < and > escaped (in an attribute the quote, tabs and line breaks too), and
// each character XML cannot hold (a control, a byte that is not UTF-8) made U+FFFD.
std::string XmlEscaped(std::string_view text, bool attribute);

class ReportFile {
public:
    // Checks the path and makes the new file, so a path the report cannot go to stops the run
    // before it begins: a regular file is replaced; anything else there (a directory, device,
    // FIFO, symbolic link), a directory others may change and another user's file in a sticky
    // shared directory are refused. Throws Exception.
    explicit ReportFile(std::string path);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Writes the report whole and renames it over the path. Throws Exception; once only.
    void write(const std::string& text);
    // The same in pieces: appended (or put back over what was appended at `at`), then committed.
    void append(std::string_view text);
    void writeAt(std::int64_t at, std::string_view text);
    void commit();
    bool written() const { return fd_ < 0; }
    const std::string& path() const { return path_; }

private:
    void put(std::string_view text, std::int64_t at);
    std::string path_, name_, temp_;
    int dir_ = -1, fd_ = -1;
};

// A plan's report written as its steps end, so a run of millions holds none of them: each
// testcase goes out as told, and the counts, known only at the end, are put in a place kept for
// them at the start. Errors are kept and thrown by end().
class JunitStream {
public:
    JunitStream(ReportFile& file, std::string name, std::string source);
    void step(const StepResult& result);
    // The counts, the suite's own lines (how it stopped) and the file's commit. Throws Exception.
    void end(const PlanResult& result);
    const StepTally& tally() const { return tally_; }

private:
    void flush();

    ReportFile& file_;
    std::string name_, source_, buffer_;
    std::size_t kept_ = 0;  // the head's room
    StepTally tally_;
    std::string error_;
};

}  // namespace tarvix
