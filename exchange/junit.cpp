/*
 * Writes JUnit-style XML reports of plan runs. JunitXml builds a whole report in memory.
 * JunitStream instead appends testcases to a ReportSink as steps end: it first puts blanks where
 * the head goes, and at end() overwrites them at offset 0 with the real counts. ReportFile is a
 * sink that fills a temporary file in the target's directory and swaps it into place on commit,
 * refusing targets that are not regular files. SuiteSpool is an unnamed temporary sink for one
 * suite, and WriteJoinedReport copies several spools under a single testsuites root. Every text
 * that reaches the XML passes through XmlEscaped.
 */
#include "exchange/junit.h"

#include "platform/errors.h"
#include "platform/safe_path.h"
#include "trace/frame_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tarvix {
namespace {

// Written in place of each byte that does not start a character XML may hold.
constexpr const char* kReplacement = "\xEF\xBF\xBD";
// A stream's testcases go out in pieces this big at most (plus one testcase).
constexpr std::size_t kFlushBytes = 64 * 1024;
// Appended to each refusal of a target that is not a regular file.
constexpr const char* kOnlyRegular = "; the report is written only to a regular file, which it replaces";

// A negative span shows as 0.000. 1'500'000'000 ns gives "1.500".
std::string Seconds(std::int64_t ns) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", static_cast<double>(ns < 0 ? 0 : ns) / 1e9);
    return t;
}

// The bytes of one UTF-8 character at `at` that XML 1.0 may hold; 0 for none.
std::size_t XmlCharacterAt(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    // XML 1.0 allows no control characters but tab, LF and CR, so byte 0x01 gives 0.
    if (b < 0x80) return b >= 0x20 || b == '\t' || b == '\n' || b == '\r' ? 1 : 0;
    // The lead byte sets the length. C0 and C1, which can only start overlong pairs, give 0, as do
    // continuation bytes and F5 or above.
    const std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the text gives 0.
    if (n == 0 || at + n > s.size()) return 0;
    // Keeps the lead's payload bits: 0x1F for n=2, 0x0F for n=3, 0x07 for n=4.
    std::uint32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[at + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    // Two-byte overlongs were already excluded by the lead range. E0 80 80 decodes to 0, below
    // 0x800, so it gives 0.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

std::string Attribute(const char* name, std::string_view value) {
    return std::string(" ") + name + "=\"" + XmlEscaped(value, true) + "\"";
}

std::string Describe(const std::string& path) { return "the report file '" + path + "'"; }

}  // namespace

// A rejected byte becomes one replacement, and the scan resumes at the next byte. Each
// continuation byte of a broken sequence is then rejected in turn, so E0 41 gives one replacement
// followed by 'A'.
std::string XmlEscaped(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = XmlCharacterAt(text, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        const char c = text[i];
        if (n > 1)
            out.append(text.substr(i, n));
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (attribute && c == '"')
            out += "&quot;";
        else if (attribute && c == '\n')
            out += "&#10;";
        else if (attribute && c == '\r')
            out += "&#13;";
        else if (attribute && c == '\t')
            out += "&#9;";
        else
            out += c;
        i += n;
    }
    return out;
}

namespace {

std::string XmlDeclaration() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

// The errors count is 0 for a run's suite and 1 for a not-run one.
std::string Counts(std::int64_t tests, std::int64_t failures, std::int64_t errors) {
    return Attribute("tests", std::to_string(tests)) + Attribute("failures", std::to_string(failures)) +
           Attribute("errors", std::to_string(errors));
}

// Everything before the first testcase: the root and the suite's head, or the suite's alone.
std::string Head(const PlanResult& result, const StepTally& tally, const std::string& suite, bool suiteOnly) {
    const std::string skipped = std::to_string(tally.skipped);
    // Counts come from the tally passed in, while the name, time and start come from the result.
    // JunitStream relies on that split.
    const std::string time = Seconds(result.endNs - result.startNs);
    const std::string counts = Counts(tally.tests, tally.failed, 0);
    std::string x;
    if (!suiteOnly)
        x = XmlDeclaration() + "<testsuites" + Attribute("name", result.name) + counts + Attribute("time", time) +
            ">\n";
    // The common schema counts skipped tests on a suite only. Its timestamp has no zone; it is UTC.
    x += "  <testsuite" + Attribute("name", suite.empty() ? result.name : suite) + counts +
         Attribute("skipped", skipped) + Attribute("time", time) +
         Attribute("timestamp", result.startUtc.substr(0, 19)) + ">\n";
    return x;
}

std::string Testcase(const StepResult& s, const std::string& suite, const std::string& source) {
    // classname is the suite's name.
    std::string x = "    <testcase" + Attribute("name", s.name) + Attribute("classname", suite) +
                    Attribute("time", Seconds(s.endNs - s.startNs)) + ">\n";
    const std::string where = source + (s.line > 0 ? ":" + std::to_string(s.line) : "");
    if (s.skipped)
        x += "      <skipped" + Attribute("message", s.reason) + "/>\n";
    else if (!s.passed)
        x += "      <failure" + Attribute("message", s.reason) + Attribute("type", s.setUp ? "setup" : "expectation") +
             ">" + XmlEscaped(where + ": " + s.name + ": " + s.reason, false) + "</failure>\n";
    std::string out;
    // Each log line ends in a newline. system-out is written even when the log is empty.
    for (const std::string& line : s.log) out += line + "\n";
    x += "      <system-out>" + XmlEscaped(out, false) + "</system-out>\n";
    x += "    </testcase>\n";
    return x;
}

std::string Tail(const PlanResult& result, bool suiteOnly) {
    std::string x;
    // The stop cause is written only for a stopped run, and only when it is not empty.
    if (result.stopped && !result.stopCause.empty())
        x += "    <system-out>" + XmlEscaped(result.stopCause + "\n", false) + "</system-out>\n";
    return x + (suiteOnly ? "  </testsuite>\n" : "  </testsuite>\n</testsuites>\n");
}

std::string NotRunSuite(const std::string& suite, const std::string& source, const std::string& reason) {
    // One test counted as an error, with no failures. The timestamp is the current time, since
    // nothing ran.
    const std::string counts = Counts(1, 0, 1);
    std::string x = "  <testsuite" + Attribute("name", suite) + counts + Attribute("skipped", "0") +
                    Attribute("time", "0.000") + Attribute("timestamp", CurrentUtcIso8601().substr(0, 19)) + ">\n";
    x += "    <testcase" + Attribute("name", "the plan") + Attribute("classname", suite) + Attribute("time", "0.000") +
         ">\n";
    x += "      <error" + Attribute("message", reason) + Attribute("type", "not run") + ">" +
         XmlEscaped(source + ": " + reason, false) + "</error>\n";
    return x + "    </testcase>\n  </testsuite>\n";
}

}  // namespace

std::string JunitXml(const PlanResult& result, const std::string& source) {
    StepTally tally;
    // The tally is rebuilt from the steps, not taken from the result.
    for (const StepResult& s : result.steps) tally.add(s);
    // An empty suite name makes Head use the plan's name.
    std::string x = Head(result, tally, "", false);
    for (const StepResult& s : result.steps) x += Testcase(s, result.name, source);
    return x + Tail(result, false);
}

std::string JunitNotRunXml(const std::string& name, const std::string& source, const std::string& reason,
                           const std::string& suite) {
    // The root repeats the single suite's counts: 1 test, 1 error.
    return XmlDeclaration() + "<testsuites" + Attribute("name", name) + Counts(1, 0, 1) + Attribute("time", "0.000") +
           ">\n" + NotRunSuite(suite.empty() ? name : suite, source, reason) + "</testsuites>\n";
}

std::string JunitNotRunSuite(const std::string& suite, const std::string& source, const std::string& reason) {
    return NotRunSuite(suite, source, reason);
}

JunitStream::JunitStream(ReportSink& file, std::string name, std::string source, JunitForm form)
    : file_(file), name_(std::move(name)), source_(std::move(source)), form_(std::move(form)) {
    // Room for the widest counts and time there can be; what is left over is blanks inside the tag.
    PlanResult widest;
    widest.name = name_;
    // A placeholder of the 19 characters Head keeps of a timestamp.
    widest.startUtc = "0000-00-00T00:00:00";
    widest.endNs = std::numeric_limits<std::int64_t>::max();
    StepTally most;
    most.tests = most.failed = most.skipped = std::numeric_limits<std::int64_t>::max();
    kept_ = Head(widest, most, form_.suite, form_.suiteOnly).size();
    buffer_.assign(kept_, ' ');
}

void JunitStream::step(const StepResult& result) {
    // The tally grows even after a failed write, but no testcase is buffered once error_ is set.
    tally_.add(result);
    if (!error_.empty()) return;
    buffer_ += Testcase(result, form_.suite.empty() ? name_ : form_.suite, source_);
    // The first flush also carries the kept_ blanks. Each later piece is at most 64 KiB plus one
    // testcase.
    if (buffer_.size() >= kFlushBytes) flush();
}

// A write error is kept instead of thrown, so the plan runs on and end() reports it. The buffer is
// dropped either way.
void JunitStream::flush() {
    try {
        file_.append(buffer_);
    } catch (const Exception& e) {
        error_ = e.what();
    }
    buffer_.clear();
}

void JunitStream::end(const PlanResult& result) {
    if (error_.empty()) {
        // The tail goes out last. A run that failed to write skips it and throws below.
        buffer_ += Tail(result, form_.suiteOnly);
        flush();
    }
    if (!error_.empty()) throw Exception(error_);
    std::string head = Head(result, tally_, form_.suite, form_.suiteOnly);
    // The difference is inserted before the closing ">\n", so the padding is blanks inside the
    // last tag. A 300-byte head with kept_ 340 gets 40 blanks there.
    head.insert(head.size() - 2, kept_ - head.size(), ' ');
    file_.writeAt(0, head);
    file_.commit();
}

ReportFile::ReportFile(std::string path) : path_(std::move(path)) {
    std::string dirText;
    // Every later call is relative to dir_, the directory opened here, so the entry that is
    // checked and the one replaced lie in the same directory.
    SplitPath(path_, dirText, name_);
    if (name_.empty() || name_ == "." || name_ == "..")
        throw Exception(Describe(path_) + " is a directory" + kOnlyRegular);
    std::string why;
    dir_ = OpenDirectoryWithoutLinks(dirText, why);
    if (dir_ < 0) throw Exception(Describe(path_) + " cannot be made: " + why);
    // Closes the directory, because a constructor that throws runs no destructor.
    const auto fail = [&](const std::string& reason) {
        ::close(dir_);
        dir_ = -1;
        return Exception(Describe(path_) + reason);
    };
    // Checked before anything is made, so a refused target leaves no temporary file behind.
    if (const std::string refused = ReplaceRefused(dir_, name_, kOnlyRegular); !refused.empty()) throw fail(refused);
    // temp_ receives the temporary file's name, which later calls use to rename or remove it.
    fd_ = CreateFileBeside(dir_, name_, ".tarvix-report-", temp_);
    if (fd_ < 0) throw fail(std::string(" cannot be made: ") + std::strerror(errno));
}

ReportFile::~ReportFile() {
    // Only a report never committed still has fd_. Its temporary file is removed.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(dir_, temp_.c_str(), 0);
    }
    if (dir_ >= 0) ::close(dir_);
}

void ReportFile::append(std::string_view text) { put(text, -1); }

void ReportFile::writeAt(std::int64_t at, std::string_view text) { put(text, at); }

// A negative at appends at the file's position. Otherwise pwrite writes at at plus what is already
// written. EINTR is retried, and a write of 0 bytes reads as ENOSPC.
void ReportFile::put(std::string_view text, std::int64_t at) {
    if (fd_ < 0) throw Exception(Describe(path_) + " was written already");
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = at < 0 ? ::write(fd_, text.data() + off, text.size() - off)
                                 : ::pwrite(fd_, text.data() + off, text.size() - off,
                                            static_cast<off_t>(at + static_cast<std::int64_t>(off)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception(Describe(path_) + " cannot be written: " + std::strerror(n < 0 ? errno : ENOSPC));
        off += static_cast<std::size_t>(n);
    }
}

void ReportFile::commit() {
    // After commit fd_ is -1, so a second commit or write is refused.
    if (fd_ < 0) throw Exception(Describe(path_) + " was written already");
    // Whole on the disk before it takes the path: a reader finds the old report or the new one.
    if (::fsync(fd_) != 0) throw Exception(Describe(path_) + " cannot be written: " + std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
    // The entry may have changed since the start (a file another user planted there): it is
    // swapped out and looked at again, and put back where it may not be replaced.
    if (::renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) == 0) {
        // After the swap, temp_ names what was at the path. If that was not a regular file, it is
        // swapped back and the new report is removed.
        if (const std::string refused = ReplaceRefused(dir_, temp_, kOnlyRegular); !refused.empty()) {
            ::renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE);
            ::unlinkat(dir_, temp_.c_str(), 0);
            throw Exception(Describe(path_) + refused);
        }
        ::unlinkat(dir_, temp_.c_str(), 0);
        return;
    }
    // ENOENT means nothing was at the path. EINVAL means the file system cannot swap. Anything
    // else fails as it stands.
    const int swapErr = errno;
    int err = 0;
    if (swapErr == ENOENT) {
        // Nothing there now: nothing may appear there meanwhile either.
        if (::renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) != 0) err = errno;
    } else if (swapErr == EINVAL) {
        // A file system that cannot swap: the entry is looked at once more just before.
        if (const std::string refused = ReplaceRefused(dir_, name_, kOnlyRegular); !refused.empty()) {
            ::unlinkat(dir_, temp_.c_str(), 0);
            throw Exception(Describe(path_) + refused);
        }
        if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) err = errno;
    } else {
        err = swapErr;
    }
    if (err != 0) {
        ::unlinkat(dir_, temp_.c_str(), 0);
        if (err == EISDIR || err == ENOTDIR) throw Exception(Describe(path_) + " is a directory" + kOnlyRegular);
        // RENAME_NOREPLACE found something made at the path after the swap was tried.
        if (err == EEXIST) throw Exception(Describe(path_) + " appeared while the plan ran; it is left as it is");
        throw Exception(Describe(path_) + " cannot be replaced: " + std::strerror(err));
    }
}

SuiteSpool::SuiteSpool(const std::string& beside) {
    std::string dir, name;
    SplitPath(beside, dir, name);
    // O_TMPFILE makes an unnamed file in the directory, mode 0600, that vanishes when closed. It
    // never needs removing.
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A file system without unnamed files: the system's temporary directory.
    if (fd_ < 0) fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) throw Exception(Describe(beside) + " cannot be made: " + std::strerror(errno));
}

SuiteSpool::~SuiteSpool() {
    if (fd_ >= 0) ::close(fd_);
}

// Appends at size_, the furthest end written so far, not at the descriptor's position.
void SuiteSpool::append(std::string_view text) { writeAt(size_, text); }

void SuiteSpool::writeAt(std::int64_t at, std::string_view text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::pwrite(fd_, text.data() + off, text.size() - off,
                                   static_cast<off_t>(at + static_cast<std::int64_t>(off)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw Exception(std::string("a port's part of the report cannot be written: ") +
                            std::strerror(n < 0 ? errno : ENOSPC));
        off += static_cast<std::size_t>(n);
    }
    // size_ only grows. Writing inside earlier text, as at offset 0, leaves it.
    size_ = std::max(size_, at + static_cast<std::int64_t>(text.size()));
}

void SuiteSpool::copyTo(ReportSink& to) const {
    char piece[64 * 1024];
    // Reads with pread, so the descriptor's position never matters. Reaching the file's end before
    // size_ reads as EIO.
    for (std::int64_t at = 0; at < size_;) {
        const ssize_t n = ::pread(fd_, piece, std::min<std::int64_t>(sizeof piece, size_ - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw Exception(std::string("a port's part of the report cannot be read: ") +
                            std::strerror(n < 0 ? errno : EIO));
        to.append(std::string_view(piece, static_cast<std::size_t>(n)));
        at += n;
    }
}

void WriteJoinedReport(ReportSink& to, const std::string& name, std::int64_t timeNs,
                       const std::vector<const SuiteSpool*>& suites) {
    // The root's counts sum every spool's tally and errors.
    std::int64_t tests = 0, failed = 0, errors = 0;
    for (const SuiteSpool* s : suites) {
        tests += s->tally.tests;
        failed += s->tally.failed;
        errors += s->errors;
    }
    to.append(XmlDeclaration() + "<testsuites" + Attribute("name", name) + Counts(tests, failed, errors) +
              Attribute("time", Seconds(timeNs)) + ">\n");
    // Suites are copied in the vector's order. commit comes last, so the target is replaced only
    // once everything is written.
    for (const SuiteSpool* s : suites) s->copyTo(to);
    to.append("</testsuites>\n");
    to.commit();
}

}  // namespace tarvix
