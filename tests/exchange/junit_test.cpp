// The JUnit report: its elements and counts as the schema has them, read back by a real consumer
// (Python's xml.etree), and its file made as the line log's is.
#include "exchange/junit.h"

#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace tarvix {
namespace {

using testing::TempDir;

// Builds one step result; startNs and endNs are nanoseconds, and line is the step's line in the
// plan source, which the failure text quotes.
StepResult Step(const std::string& name, bool passed, const std::string& reason, std::vector<std::string> log,
                std::int64_t startNs, std::int64_t endNs, int line) {
    StepResult r;
    r.name = name;
    r.passed = passed;
    r.reason = reason;
    r.log = std::move(log);
    r.startNs = startNs;
    r.endNs = endNs;
    r.line = line;
    return r;
}

// Three steps: one passed, one failed, one not run; names and messages with the characters
// XML must escape, and a control byte and a byte that is not UTF-8, which it cannot hold.
PlanResult Result() {
    PlanResult p;
    p.name = "bench <&\"> plan";
    p.startUtc = "2026-12-16T19:45:00.123Z";
    // The suite spans 2'500'000'000 - 1'000'000'000 ns = 1.5 s, written as 1.500; the first step
    // spans 12 ms and the second 250.5 ms.
    p.startNs = 1'000'000'000;
    p.endNs = 2'500'000'000;
    p.steps.push_back(Step("read ten registers", true, "", {"12.0 \xC2\xB5s > 01 03 00 00 00 0A C5 CD", "pass"},
                           1'000'000'000, 1'012'000'000, 3));
    p.steps.push_back(Step("write \"5\" & <check>", false, "register 3: 4355 (1103) came, 3 expected",
                           {"line\x01with a control", "bad \xFF byte", "fail: register 3"}, 1'100'000'000,
                           1'350'500'000, 7));
    // The skipped step has zero times and is marked skipped after construction, since Step has no
    // such argument.
    StepResult skipped = Step("later", false, "not run: the plan's baud and format could not be set", {}, 0, 0, 9);
    skipped.skipped = true;
    p.steps.push_back(skipped);
    return p;
}

// One element as read back; depth is the number of elements open around it, so the root is 0.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
    int depth;
};

// Flattens the XML into its elements in document order. open holds indexes into out rather than
// pointers, because push_back may move the elements; character data goes to the innermost open
// element only, so a parent's text never includes its children's.
std::vector<Element> Elements(const std::string& xml) {
    QXmlStreamReader r(QByteArray::fromStdString(xml));
    std::vector<Element> out;
    std::vector<std::size_t> open;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            Element e{r.name().toString().toStdString(), {}, {}, static_cast<int>(open.size())};
            for (const auto& a : r.attributes())
                e.attributes[a.name().toString().toStdString()] = a.value().toString().toStdString();
            out.push_back(e);
            open.push_back(out.size() - 1);
        } else if (r.isCharacters() && !open.empty()) {
            out[open.back()].text += r.text().toString().toStdString();
        } else if (r.isEndElement()) {
            open.pop_back();
        }
    }
    // A parse error fails the calling test but still returns what was read before it.
    EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
    return out;
}

TEST(Junit, TheSchemasElementsAndCounts) {
    const std::string xml = JunitXml(Result(), "plans/bench.yaml");
    // rfind from position 0 only matches at the start, so this checks that the declaration is the
    // first line.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    const std::vector<Element> all = Elements(xml);
    const std::set<std::string> schema = {"testsuites", "testsuite", "testcase", "failure", "skipped", "system-out"};
    // Every element must be one the schema names; an extra one fails with its name.
    for (const Element& e : all) EXPECT_TRUE(schema.count(e.name)) << e.name;
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].name, "testsuites");
    std::vector<const Element*> suites, cases;
    for (const Element& e : all) {
        if (e.name == "testsuite") suites.push_back(&e);
        if (e.name == "testcase") cases.push_back(&e);
    }
    ASSERT_EQ(suites.size(), 1u);
    // Three tests: one failure and one skipped, no errors; time 1.500 is 1.5 s; the timestamp
    // keeps whole seconds and drops the fraction and the zone letter.
    const std::map<std::string, std::string> counts = {{"name", "bench <&\"> plan"},
                                                       {"tests", "3"},
                                                       {"failures", "1"},
                                                       {"errors", "0"},
                                                       {"skipped", "1"},
                                                       {"time", "1.500"},
                                                       {"timestamp", "2026-12-16T19:45:00"}};
    // Compared as a whole map, so any extra attribute on the suite fails too.
    EXPECT_EQ(suites[0]->attributes, counts);
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_EQ(cases[0]->attributes.at("name"), "read ten registers");
    EXPECT_EQ(cases[0]->attributes.at("classname"), "bench <&\"> plan");
    EXPECT_EQ(cases[0]->attributes.at("time"), "0.012");
    EXPECT_EQ(cases[1]->attributes.at("name"), "write \"5\" & <check>");
    // 250.5 ms (1'350'500'000 - 1'100'000'000 ns) rounds to 0.251 at three places.
    EXPECT_EQ(cases[1]->attributes.at("time"), "0.251");
    // Each testcase's children, in order.
    std::vector<std::vector<std::string>> children(3);
    // at is the index of the testcase last seen; its children sit at depth 3, below testsuites
    // (0), testsuite (1) and testcase (2).
    int at = -1;
    for (const Element& e : all) {
        if (e.name == "testcase") ++at;
        if (e.depth == 3 && at >= 0) children[static_cast<std::size_t>(at)].push_back(e.name);
        if (e.name == "failure") {
            EXPECT_EQ(e.attributes.at("message"), "register 3: 4355 (1103) came, 3 expected");
            EXPECT_EQ(e.attributes.at("type"), "expectation");
            EXPECT_EQ(e.text, "plans/bench.yaml:7: write \"5\" & <check>: register 3: 4355 (1103) came, 3 expected");
        }
        if (e.name == "skipped") {
            EXPECT_EQ(e.attributes.at("message"), "not run: the plan's baud and format could not be set");
        }
    }
    EXPECT_EQ(children[0], std::vector<std::string>({"system-out"}));
    EXPECT_EQ(children[1], std::vector<std::string>({"failure", "system-out"}));
    EXPECT_EQ(children[2], std::vector<std::string>({"skipped", "system-out"}));
}

TEST(Junit, WhatXmlCannotHoldIsReplaced) {
    // As element text only <, > and & are escaped; quotes and the newline stay.
    EXPECT_EQ(XmlEscaped("a<b>&\"c\"\n", false), "a&lt;b&gt;&amp;\"c\"\n");
    // As an attribute the quote, newline and tab become references, so a reader's attribute
    // normalisation cannot turn them into spaces.
    EXPECT_EQ(XmlEscaped("a\"\n\tb", true), "a&quot;&#10;&#9;b");
    // The control byte, the lone 0xFF and each of the three bytes starting 0xED become one
    // replacement sequence apiece, five in all, while the valid two-byte sequence passes
    // unchanged.
    EXPECT_EQ(XmlEscaped("\x01\xFF\xC2\xB5\xED\xA0\x80", false),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xC2\xB5\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Python's reader finds what was written: the counts, each name and message, each step's lines.
TEST(Junit, ReadBackByPythonsXmlEtree) {
    TempDir dir;
    const std::string path = dir.file("report.xml");
    {
        ReportFile file(path);
        // The report is written in its own scope, so the ReportFile is gone before the consumer
        // reads the path.
        file.write(JunitXml(Result(), "bench.yaml"));
    }
    // Interpreter and consumer script come from build definitions; stderr is merged so a consumer
    // failure shows in the message.
    const std::string command = std::string(TARVIX_PYTHON) + " " + TARVIX_JUNIT_CONSUMER + " " + path + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // Reads the consumer's whole output until fread returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
    QJsonParseError error{};
    // The consumer prints what it read as one JSON object, parsed here with Qt.
    const QJsonObject read = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << out;
    EXPECT_EQ(read["root"].toString(), "testsuites");
    const QJsonArray suites = read["suites"].toArray();
    ASSERT_EQ(suites.size(), 1);
    const QJsonObject suite = suites[0].toObject();
    EXPECT_EQ(suite["name"].toString().toStdString(), "bench <&\"> plan");
    EXPECT_EQ(suite["tests"].toInt(), 3);
    EXPECT_EQ(suite["failures"].toInt(), 1);
    EXPECT_EQ(suite["skipped"].toInt(), 1);
    EXPECT_DOUBLE_EQ(suite["time"].toDouble(), 1.5);
    const QJsonArray cases = suite["cases"].toArray();
    ASSERT_EQ(cases.size(), 3);
    // The consumer's out joins a case's log lines, each ended by a newline.
    EXPECT_EQ(cases[0].toObject()["out"].toString().toStdString(), "12.0 \xC2\xB5s > 01 03 00 00 00 0A C5 CD\npass\n");
    EXPECT_TRUE(cases[0].toObject()["failure"].isNull());
    const QJsonObject failed = cases[1].toObject();
    EXPECT_EQ(failed["name"].toString().toStdString(), "write \"5\" & <check>");
    EXPECT_EQ(failed["failure"].toString().toStdString(), "register 3: 4355 (1103) came, 3 expected");
    // The control byte and the non-UTF-8 byte each come back as one replacement sequence.
    EXPECT_EQ(failed["out"].toString().toStdString(),
              "line\xEF\xBF\xBDwith a control\nbad \xEF\xBF\xBD byte\nfail: register 3\n");
    EXPECT_TRUE(cases[2].toObject()["skipped"].toBool());
}

// Runs a shell command with stderr merged into the returned output; status is -1 if popen fails,
// otherwise pclose's wait status, 0 when the command exited 0.
std::string RunCommand(const std::string& command, int& status) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    status = ::pclose(p);
    return out;
}

// The CI servers' schema takes the report: a passed, a failed, a set-up that failed (its own
// type) and a skipped step; and it is a real check, refusing a count where the schema has none.
TEST(Junit, TheCommonSchemaTakesTheReport) {
    PlanResult result = Result();
    StepResult setUp =
        Step("set the line to 9600 8E1", false,
             "the line could not take 9600 8E1: a pseudo-terminal carries 8 data bits without parity", {}, 0, 0, 4);
    // A step that failed in set-up; its failure carries its own type.
    setUp.setUp = true;
    // Inserted second, so failure types come in step order: setup before expectation; the skipped
    // step adds none.
    result.steps.insert(result.steps.begin() + 1, setUp);
    const std::string xml = JunitXml(result, "bench.yaml");
    std::vector<std::string> types;
    for (const Element& e : Elements(xml))
        if (e.name == "failure") types.push_back(e.attributes.at("type"));
    EXPECT_EQ(types, std::vector<std::string>({"setup", "expectation"}));

    TempDir dir;
    // Writes the text to the same path each time and has xmllint check it against the JUnit
    // schema; returns whether it passed and the tool's output.
    const auto valid = [&](const std::string& text) {
        const std::string path = dir.file("report.xml");
        std::ofstream(path) << text;
        int status = 0;
        const std::string out =
            RunCommand(std::string(TARVIX_XMLLINT) + " --noout --schema " + TARVIX_JUNIT_SCHEMA + " " + path, status);
        return std::pair{status == 0, out};
    };
    const auto [taken, why] = valid(xml);
    EXPECT_TRUE(taken) << why;
    std::string counted = xml;
    // 12 is the length of "<testsuites ", so the tag is rewritten with a skipped count the schema
    // forbids on the root.
    counted.replace(counted.find("<testsuites "), 12, "<testsuites skipped=\"1\" ");
    EXPECT_FALSE(valid(counted).first) << "the schema has no skipped count on testsuites";
}

std::string Contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReportFile, ANewFileReplacesTheOldOneAndNothingIsLeftBehind) {
    TempDir dir;
    const std::string path = dir.file("report.xml");
    { std::ofstream(path) << "old"; }
    // A second name for the same inode; had the report been written into the old file, partner
    // would change too.
    ASSERT_EQ(::link(path.c_str(), dir.file("partner").c_str()), 0);
    {
        ReportFile file(path);
        file.write("<new/>");
    }
    EXPECT_EQ(Contents(path), "<new/>");
    EXPECT_EQ(Contents(dir.file("partner")), "old") << "a hard link's partner is never written into";
    // A report never written leaves the old file and no hidden one.
    { ReportFile unwritten(path); }
    EXPECT_EQ(Contents(path), "<new/>");
    std::size_t entries = 0;
    // dir.file("") is the directory itself; the two entries are report.xml and partner, so no
    // temporary file was left.
    for (const auto& e : std::filesystem::directory_iterator(dir.file(""))) entries += e.exists();
    EXPECT_EQ(entries, 2u);
}

TEST(ReportFile, WhatIsNoRegularFileIsRefused) {
    TempDir dir;
    // A link to an existing system file: following it would overwrite that file.
    ASSERT_EQ(::symlink("/etc/passwd", dir.file("link.xml").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    struct Case {
        std::string path, message;
    };
    const Case cases[] = {
        {dir.file("link.xml"), "the report file '" + dir.file("link.xml") +
                                   "' is a symbolic link; the report is written only to a regular file, which it "
                                   "replaces"},
        {dir.file("sub"), "the report file '" + dir.file("sub") +
                              "' is a directory; the report is written only to a regular file, which it replaces"},
        {dir.file("none/report.xml"), "the report file '" + dir.file("none/report.xml") + "' cannot be made: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            ReportFile file(c.path);
            ADD_FAILURE() << "opened";
        } catch (const Exception& e) {
            // rfind at 0 checks that the message starts with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// What appears at the path while the plan runs is looked at again by the final rename: what the
// report may not replace stays where it is, and nothing hidden is left behind.
TEST(ReportFile, TheFinalRenameLooksAgainAtWhatItReplaces) {
    // Only root can chown a file to another user, so the last case runs only as root and with a
    // nobody account.
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> plant;  // empty: nothing appears
        std::string message;                                 // empty: the report takes the path
        bool rootOnly = false;
    };
    const std::string only = "; the report is written only to a regular file, which it replaces";
    const Case cases[] = {
        {"nothing there", nullptr, ""},
        {"our own file", [](const std::string& p) { std::ofstream(p) << "planted"; }, ""},
        {"a symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0); },
         "' is a symbolic link" + only},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "' is a directory" + only},
        {"another user's file in a sticky shared directory",
         [&](const std::string& p) {
             std::ofstream(p) << "planted";
             ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
         },
         "' is refused: it belongs to ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && (!root || !nobody)) continue;
        TempDir dir;
        const std::string shared = dir.file("shared");
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        // 01777 makes shared world-writable with the sticky bit, as a shared temporary directory
        // is.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const std::string path = shared + "/report.xml";
        // Opened before the plant, so the plant stands for what appears at the path while the plan
        // runs; what meets it is the check in write's final rename.
        ReportFile file(path);
        if (c.plant) c.plant(path);
        try {
            file.write("<new/>");
            // Reached only when write took the path, which only the cases with no message allow.
            EXPECT_EQ(c.message, "") << "taken";
            EXPECT_EQ(Contents(path), "<new/>");
        } catch (const Exception& e) {
            const std::string want = "the report file '" + path + c.message;
            // Only the start of the message is compared; the owner case's text goes on past
            // "belongs to ".
            EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "what was planted stays";
            // A planted symlink or directory has no contents to read back; a planted regular file
            // must be untouched.
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(Contents(path), "planted");
            }
        }
        std::size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(shared))
            entries += e.path().filename() != "report.xml";
        EXPECT_EQ(entries, 0u) << "nothing hidden is left";
    }
}

// Streamed step by step, the report reads as the whole one does (blanks inside the suite's tag
// aside), and the schema takes it; a stopped run names its cause in the suite, and a plan that
// never ran leaves one testcase in error.
TEST(JunitStream, TheStreamedReportsReadBackAsWritten) {
    struct Case {
        const char* what;
        std::string cause;  // stopped by it; empty: ran to its end
        bool ran = true;
    };
    // Ran to its end, stopped with a cause, and never ran, which writes the one-testcase error
    // report instead of a stream.
    const Case cases[] = {{"ran to its end", ""}, {"stopped", "stopped by SIGTERM"}, {"never ran", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("report.xml");
        { std::ofstream(path) << "<stale/>"; }
        PlanResult result = Result();
        result.stopped = !c.cause.empty();
        result.stopCause = c.cause;
        std::vector<Element> want;
        {
            ReportFile file(path);
            if (c.ran) {
                JunitStream stream(file, result.name, "bench.yaml");
                // Each step is appended as it comes; end then finishes the suite from the whole
                // result.
                for (const StepResult& s : result.steps) stream.step(s);
                EXPECT_EQ(stream.tally().tests, 3);
                stream.end(result);
                // The reference: the same result written whole, to compare element by element.
                want = Elements(JunitXml(result, "bench.yaml"));
            } else {
                file.write(JunitNotRunXml(result.name, "bench.yaml", "not run: the line was never ready"));
            }
        }
        const std::string text = Contents(path);
        const std::vector<Element> got = Elements(text);
        std::vector<std::string> suiteOut;
        // A system-out at depth 2 belongs to the testsuite itself; it carries the stop cause and
        // is absent when the plan ran to its end.
        for (const Element& e : got)
            if (e.name == "system-out" && e.depth == 2) suiteOut.push_back(e.text);
        EXPECT_EQ(suiteOut, c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause + "\n"});
        if (c.ran) {
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].name, want[i].name);
                // Attributes are compared as maps, so blanks and order inside a tag do not matter.
                EXPECT_EQ(got[i].attributes, want[i].attributes) << got[i].name;
                EXPECT_EQ(got[i].text, want[i].text) << got[i].name;
            }
        } else {
            // The not-run report is testsuites, testsuite, testcase, then error at index 3.
            ASSERT_GE(got.size(), 4u);
            EXPECT_EQ(got[1].attributes.at("tests"), "1");
            EXPECT_EQ(got[1].attributes.at("errors"), "1");
            EXPECT_EQ(got[3].name, "error");
            EXPECT_EQ(got[3].attributes.at("message"), "not run: the line was never ready");
        }
        int status = 0;
        const std::string out =
            RunCommand(std::string(TARVIX_XMLLINT) + " --noout --schema " + TARVIX_JUNIT_SCHEMA + " " + path, status);
        // Every case, streamed or not run, must pass the schema.
        EXPECT_EQ(status, 0) << out;
    }
}

// Several ports' suites, each streamed into its spool, join into one report the schema takes: a
// suite a port named by it, the root's counts their sums, a port that never ran in error.
TEST(JunitStream, SeveralPortsJoinIntoOneReport) {
    TempDir dir;
    const std::string path = dir.file("rack.xml");
    PlanResult result = Result();
    // Three spools for the one final path, one per port.
    SuiteSpool ran(path), stopped(path), never(path);
    {
        JunitStream stream(ran, result.name, "bench.yaml", {"meter-1", true});
        StepResult big = result.steps[0];
        // 2000 lines of 64 bytes, 128000 bytes of log, so the join copies it in more than one
        // piece.
        big.log.assign(2000, std::string(64, 'x'));  // past one piece of the copy
        stream.step(big);
        for (std::size_t i = 1; i < result.steps.size(); ++i) stream.step(result.steps[i]);
        stream.end(result);
        // The spool keeps the stream's tally, which the join sums into the root's counts.
        ran.tally = stream.tally();
    }
    {
        PlanResult cut = result;
        cut.stopped = true;
        cut.stopCause = "stopped by SIGINT";
        JunitStream stream(stopped, cut.name, "bench.yaml", {"meter-2", true});
        // Only the first step before the stop.
        stream.step(cut.steps[0]);
        stream.end(cut);
        stopped.tally = stream.tally();
    }
    never.write(JunitNotRunSuite("meter-3", "bench.yaml", "not run: the serial device is gone"));
    // The never-run suite's counts are set by hand: one test and, separately, one error.
    never.tally = {1, 0, 0};
    never.errors = 1;
    {
        ReportFile file(path);
        // 2'500'000'000 ns is the root's time, written as 2.500.
        WriteJoinedReport(file, result.name, 2'500'000'000, {&ran, &stopped, &never});
    }
    const std::string text = Contents(path);
    const std::vector<Element> got = Elements(text);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].name, "testsuites");
    // The root's tests is the sum over suites, the never-run suite adding its 1.
    const std::int64_t tests = ran.tally.tests + stopped.tally.tests + 1;
    EXPECT_EQ(got[0].attributes.at("tests"), std::to_string(tests));
    EXPECT_EQ(got[0].attributes.at("failures"), std::to_string(ran.tally.failed + stopped.tally.failed));
    EXPECT_EQ(got[0].attributes.at("errors"), "1");
    EXPECT_EQ(got[0].attributes.at("time"), "2.500");
    std::vector<std::string> suites, classes;
    for (const Element& e : got) {
        if (e.name == "testsuite") suites.push_back(e.attributes.at("name"));
        // Only the first testcase's classname is kept: it is the port's suite name, not the plan's
        // name.
        if (e.name == "testcase" && classes.empty()) classes.push_back(e.attributes.at("classname"));
    }
    EXPECT_EQ(suites, std::vector<std::string>({"meter-1", "meter-2", "meter-3"}));
    EXPECT_EQ(classes, std::vector<std::string>({"meter-1"}));
    // The large log survived the copy into the joined file.
    EXPECT_NE(text.find(std::string(64, 'x')), std::string::npos);
    int status = 0;
    const std::string out =
        RunCommand(std::string(TARVIX_XMLLINT) + " --noout --schema " + TARVIX_JUNIT_SCHEMA + " " + path, status);
    EXPECT_EQ(status, 0) << out;
}

// A write that fails part way (a full disk) is said by end(), which renames nothing over the old report.
TEST(JunitStream, AFailedWriteIsToldAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("report.xml");
    ReportFile file(path);
    JunitStream stream(file, "p", "p.yaml");
    // Writing commits the file, so each append the stream makes after it fails.
    file.write("<written/>");  // the file is committed, so each append after fails
    StepResult big;
    big.name = "step";
    big.passed = true;
    big.log.assign(2000, std::string(64, 'x'));
    stream.step(big);
    stream.step(big);
    // step does not raise the failed appends, and it still counts both tests.
    EXPECT_EQ(stream.tally().tests, 2);
    // end reports the failed write by throwing.
    EXPECT_THROW(stream.end(PlanResult{}), Exception);
    // The committed content stays; nothing was renamed over it.
    EXPECT_EQ(Contents(path), "<written/>");
}

}  // namespace
}  // namespace tarvix
