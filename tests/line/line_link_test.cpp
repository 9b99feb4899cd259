/*
 * Tests LineLink, which places a symbolic link at a path pointing at a pseudo-terminal and removes
 * it when it is destroyed. A table of cases sets up what already sits at the path: files,
 * directories, foreign links, or the leftovers of a forked run that exits without destructors.
 * Some cases also inject hooks that swap a directory for a link partway through construction. Each
 * case then checks whether construction succeeds, what the error says, what remains afterwards,
 * and that no dot-named entry is left behind. Further tests cover the lock file beside the link, a
 * link replaced during a run, and IsPseudoTerminalPath.
 */
#include "line/line_link.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// What sits at a path, without following a link there.
std::string entryAt(const fs::path& p) {
    // lstat does not follow a link, so a link is reported as itself; a failed lstat counts as
    // nothing there.
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) return "link " + fs::read_symlink(p).string();
    if (S_ISDIR(st.st_mode)) return "dir";
    // Only the first line of a file is compared, so the file contents in the cases stay one line
    // long.
    std::ifstream in(p);
    std::string text;
    std::getline(in, text);
    return "file " + text;
}

struct Scratch {
    Scratch() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char t[] = "/tmp/tarvix-link-XXXXXX";
        root = mkdtemp(t);
    }
    // remove_all deletes links without following them, so a link left into another directory does
    // not take that directory's contents with it.
    ~Scratch() { fs::remove_all(root); }
    fs::path root;
};

// A pseudo-terminal this test holds: a stale link may point at such a live one.
struct OtherPty {
    OtherPty() {
        // The slave side named by ptsname is only usable after grantpt and unlockpt, and it lasts
        // as long as fd stays open.
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(fd);
        unlockpt(fd);
        path = ptsname(fd);
    }
    ~OtherPty() { close(fd); }
    int fd;
    std::string path;
};

// A run that ends without its destructors (killed, crashed) leaves its link and lock file behind.
void crashedRunLeaves(const fs::path& link, const std::string& target) {
    // The child calls _exit while the LineLink is still in scope, so its destructor never runs and
    // its link and lock stay behind. Exit code 1 marks a constructor that threw, and the parent
    // asserts that did not happen.
    const pid_t child = fork();
    if (child == 0) {
        try {
            LineLink left(link.string(), target);
            _exit(0);
        } catch (...) {
            _exit(1);
        }
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LineLink, EachKindOfEntryAtThePath) {
    // The test never opens this terminal; the "nothing there" case shows LineLink accepts it and
    // records it verbatim as the link target.
    const std::string ours = "/dev/pts/424242";
    OtherPty other;
    struct Case {
        const char* name;
        // Both callbacks receive the scratch root as dir, not the directory d that holds the link.
        std::function<void(const fs::path& dir, const fs::path& link)> before;
        std::function<LineLinkHooks(const fs::path& dir)> hooks;
        bool made;                                                             // the link now points at our pty
        std::string inError;                                                   // when refused
        std::function<void(const fs::path& dir, const fs::path& link)> check;  // what was there, afterwards
        // A 250-character name is still valid. If its lock were named as in the lock test, "."
        // plus 250 characters plus ".lock" would come to 256 characters.
        std::string linkName = "line";
    };
    const std::string longName(250, 'n');
    // holder lives outside the case so a second LineLink can be tried while the first still holds
    // the path; that case's check resets it.
    std::unique_ptr<LineLink> holder;
    const Case cases[] = {
        {"nothing there", {}, {}, true, "", {}},
        {"regular file",
         [](auto&, auto& link) { std::ofstream(link) << "keep me"; },
         {},
         false,
         "a regular file is already there",
         [](auto&, auto& link) { EXPECT_EQ(entryAt(link), "file keep me"); }},
        {"directory",
         [](auto&, auto& link) { fs::create_directory(link); },
         {},
         false,
         "a directory is already there",
         [](auto&, auto& link) { EXPECT_EQ(entryAt(link), "dir"); }},
        {"user's own link",
         [](auto& dir, auto& link) {
             std::ofstream(dir / "mine") << "mine";
             fs::create_symlink(dir / "mine", link);
         },
         {},
         false,
         "a symbolic link to /tmp/",
         [](auto& dir, auto& link) {
             EXPECT_EQ(entryAt(link), "link " + (dir / "mine").string());
             EXPECT_EQ(entryAt(dir / "mine"), "file mine");
         }},
        {"dangling link",
         [](auto&, auto& link) { fs::create_symlink("/nowhere/device", link); },
         {},
         false,
         "(which does not exist)",
         [](auto&, auto& link) { EXPECT_EQ(entryAt(link), "link /nowhere/device"); }},
        {"a crashed run's link", [&](auto&, auto& link) { crashedRunLeaves(link, other.path); }, {}, true, "", {}},
        {"a crashed run's link to a pts that is gone",
         [](auto&, auto& link) { crashedRunLeaves(link, "/dev/pts/999999"); },
         {},
         true,
         "",
         {}},
        {"another program's link to a live pts, as socat makes",
         [&](auto&, auto& link) { fs::create_symlink(other.path, link); },
         {},
         false,
         "a symbolic link to " + other.path + " is already there, and no Tarvix made it",
         [&](auto&, auto& link) { EXPECT_EQ(entryAt(link), "link " + other.path); }},
        {"a crashed run's lock, but its link was replaced since",
         [&](auto&, auto& link) {
             // The forked run's lock records /dev/pts/999999, but the link now points elsewhere,
             // so the leftover must not be treated as that run's.
             crashedRunLeaves(link, "/dev/pts/999999");
             fs::remove(link);
             fs::create_symlink(other.path, link);
         },
         {},
         false,
         "records the link to /dev/pts/999999",
         [&](auto&, auto& link) { EXPECT_EQ(entryAt(link), "link " + other.path); }},
        {"a 250-character name", {}, {}, true, "", {}, longName},
        {"a crashed run's link with a 250-character name",
         [&](auto&, auto& link) { crashedRunLeaves(link, other.path); },
         {},
         true,
         "",
         {},
         longName},
        {"a directory others may write",
         [](auto& dir, auto&) { fs::permissions(dir / "d", fs::perms::all); },
         {},
         false,
         "may be changed by another user",
         {}},
        {"a directory others may write, with the sticky bit",
         [](auto& dir, auto&) { fs::permissions(dir / "d", fs::perms::all | fs::perms::sticky_bit); },
         {},
         true,
         "",
         {}},
        {"a directory on the way swapped for a link between two steps",
         [](auto& dir, auto&) {
             // The file named line in elsewhere must survive whichever way the swap is handled.
             fs::create_directory(dir / "elsewhere");
             std::ofstream(dir / "elsewhere" / "line") << "keep me";
         },
         [](const fs::path& dir) {
             LineLinkHooks h;
             // When path walking reports reaching the scratch root, d is renamed and replaced by a
             // link to elsewhere. Construction must then refuse rather than pass through it.
             h.path.betweenSteps = [dir](const std::string& reached) {
                 if (reached != dir.string()) return;
                 fs::rename(dir / "d", dir / "d-moved");
                 fs::create_symlink(dir / "elsewhere", dir / "d");
             };
             return h;
         },
         false, "passes through the symbolic link",
         [](auto& dir, auto&) {
             EXPECT_EQ(entryAt(dir / "elsewhere" / "line"), "file keep me");
             // Exactly one entry in elsewhere proves nothing was added beside the file that was
             // kept.
             EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), fs::directory_iterator{}), 1);
         }},
        {"link held by a running instance",
         [&](auto&, auto& link) { holder = std::make_unique<LineLink>(link.string(), other.path); },
         {},
         false,
         "a running Tarvix holds it",
         [&](auto&, auto& link) {
             EXPECT_EQ(entryAt(link), "link " + other.path);
             holder.reset();
             EXPECT_EQ(entryAt(link), "nothing") << "the holder's own link goes with it";
         }},
        {"directory swapped for a symlink during creation",
         [](auto& dir, auto&) {
             fs::create_directory(dir / "elsewhere");
             std::ofstream(dir / "elsewhere" / "line") << "keep me";
         },
         [](const fs::path& dir) {
             LineLinkHooks h;
             // Here the swap happens after d was opened, so the link is made inside the renamed
             // d-moved and elsewhere is untouched.
             h.afterDirectoryOpened = [dir] {
                 fs::rename(dir / "d", dir / "d-moved");
                 fs::create_symlink(dir / "elsewhere", dir / "d");
             };
             return h;
         },
         true, "",
         [](auto& dir, auto&) {
             EXPECT_EQ(entryAt(dir / "elsewhere" / "line"), "file keep me");
             EXPECT_EQ(entryAt(dir / "d-moved" / "line"), "nothing") << "made where the directory was opened, "
                                                                        "and gone with the run";
         }},
    };
    // Every case gets a fresh scratch directory and its own d.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const fs::path dir = s.root / "d";
        fs::create_directory(dir);
        const fs::path link = dir / c.linkName;
        if (c.before) c.before(s.root, link);
        const LineLinkHooks hooks = c.hooks ? c.hooks(s.root) : LineLinkHooks{};
        std::optional<std::string> error;
        {
            // made lives in this inner block so its destructor has run before the checks below.
            std::unique_ptr<LineLink> made;
            try {
                made = std::make_unique<LineLink>(link.string(), ours, hooks);
            } catch (const Exception& e) {
                error = e.what();
            }
            // Success must match c.made; on a mismatch the message prints the error text.
            EXPECT_EQ(!error, c.made) << error.value_or("");
            if (error) {
                // Every refusal must name the link's full path as well as the case's own fragment.
                EXPECT_NE(error->find(link.string()), std::string::npos) << *error;
                EXPECT_NE(error->find(c.inError), std::string::npos) << *error;
            } else if (!c.hooks || !c.hooks(s.root).afterDirectoryOpened) {
                EXPECT_EQ(entryAt(link), "link " + ours);
            } else {
                EXPECT_EQ(entryAt(s.root / "d-moved" / "line"), "link " + ours);
            }
        }
        if (c.check) c.check(s.root, link);
        // Removal is checked only without hooks, since after a swap the path no longer leads to
        // the directory where the link was made.
        if (c.made && !c.hooks) {
            EXPECT_EQ(entryAt(link), "nothing") << "removed at the end of the run";
        }
        // Nothing of ours is left beside it.
        for (const auto& e : fs::directory_iterator(fs::exists(dir / ".") ? dir : s.root / "d-moved"))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

TEST(LineLink, AFileWhereTheLockGoesIsNeitherWaitedOnNorLost) {
    Scratch s;
    const fs::path link = s.root / "line";
    // A regular file already at the lock's place is used as it is, and its contents are still
    // intact after the run.
    std::ofstream(s.root / ".line.lock") << "someone's notes";
    { LineLink made(link.string(), "/dev/pts/424242"); }
    EXPECT_EQ(entryAt(s.root / ".line.lock"), "file someone's notes");
    EXPECT_EQ(entryAt(link), "nothing");

    fs::remove(s.root / ".line.lock");
    // A FIFO where the lock goes must be refused with "is not a regular file" and leave no link
    // behind. Opening a FIFO for reading normally blocks until a writer appears.
    ASSERT_EQ(mkfifo((s.root / ".line.lock").c_str(), 0600), 0);
    try {
        LineLink refused(link.string(), "/dev/pts/424242");
        ADD_FAILURE() << "made beside a pipe";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(entryAt(link), "nothing");
}

TEST(LineLink, LeavesALinkThatNoLongerPointsAtThisRunsTerminal) {
    Scratch s;
    const fs::path link = s.root / "line";
    {
        LineLink made(link.string(), "/dev/pts/424242");
        // The link is replaced while the run still holds it, so the destructor must spare the new
        // one.
        fs::remove(link);
        fs::create_symlink("/dev/pts/7", link);  // a later run's, or the user's
    }
    EXPECT_EQ(entryAt(link), "link /dev/pts/7");
}

TEST(LineLink, OnlyATerminalsPathCountsAsOneTarvixLeft) {
    EXPECT_TRUE(IsPseudoTerminalPath("/dev/pts/0"));
    EXPECT_TRUE(IsPseudoTerminalPath("/dev/pts/123"));
    // Only "/dev/pts/" followed by digits passes. An empty number, "..", an extra component,
    // /dev/ptmx and a relative path are each rejected.
    for (const char* p : {"/dev/pts/", "/dev/pts/../../etc/passwd", "/dev/pts/1/x", "/dev/ptmx", "dev/pts/1"})
        EXPECT_FALSE(IsPseudoTerminalPath(p)) << p;
}

}  // namespace
}  // namespace tarvix
