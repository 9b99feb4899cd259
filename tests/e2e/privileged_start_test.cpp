// The program on a real X server (a private Xvfb), where Qt does reach for the session bus:
// a start with the direct backend, or any privileged one, runs no program even where the bus
// address names one, and its window opens; a signal while the start-up report is open ends the
// program with 128 + the signal's number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

// Generous: a loaded machine takes seconds to show a window.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        poll(nullptr, 0, 20);
    }
    return true;
}

// A private X server on a display number it picks itself (-displayfd), so runs beside other
// servers on the machine never share one; -ac lets the control run as another user reach it, and
// -noreset keeps it from refusing a client while it resets after the last one left.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-ac", "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "1024x768x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

const std::string& Display() {
    static XServer server;
    return server.display();
}

std::string output(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
    }
    return text;
}

// The program's shown top-level windows; `box` only those a modal box has (transient for the window).
bool tarvixWindowShown(bool box) {
    const std::string on = " -display " + Display();
    std::istringstream list(output("xwininfo -root -children" + on));
    for (std::string line; std::getline(list, line);) {
        if (line.find("\"Tarvix\"") == std::string::npos) continue;
        std::istringstream words(line);
        std::string id;
        words >> id;
        if (output("xwininfo -id " + id + on).find("IsViewable") == std::string::npos) continue;
        if (!box || output("xprop -id " + id + on + " WM_TRANSIENT_FOR").find("window id") != std::string::npos)
            return true;
    }
    return false;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A directory with a program that leaves a mark when it runs.
struct Trap {
    Trap() {
        char t[] = "/tmp/tarvix-exec-XXXXXX";
        dir = mkdtemp(t);
        chmod(dir.c_str(), 0777);  // the control run may be another user's
        program = dir + "/evil";
        marker = dir + "/ran";
        std::ofstream(program) << "#!/bin/sh\ntouch '" << marker << "'\n";
        chmod(program.c_str(), 0755);
    }
    ~Trap() {
        unlink(marker.c_str());
        unlink(program.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, program, marker;
};

class ProgramRun {
public:
    ProgramRun(const std::vector<std::string>& args, const std::string& busAddress, unsigned asUser = 0) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 &&
                entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("XAUTHORITY=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("DISPLAY=" + Display());
        if (!busAddress.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
        std::vector<char*> argv{const_cast<char*>(TARVIX_BINARY)}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            if (asUser && (setgroups(0, nullptr) != 0 || setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~ProgramRun() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {err_, pidfd_})
            if (fd >= 0) close(fd);
    }
    pid_t pid() const { return pid_; }
    // The exit code once the process is gone within `deadline`; -1 while it runs, -2 if a signal ended it.
    int waitExit(std::chrono::milliseconds deadline) {
        pollfd p{pidfd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        ended_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
    std::string err() {
        char buf[4096];
        for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, static_cast<std::size_t>(n));
        return err_text_;
    }

private:
    pid_t pid_ = -1;
    int err_ = -1, pidfd_ = -1;
    bool ended_ = false;
    std::string err_text_;
};

TEST(PrivilegedStart, ABusAddressNamingAProgramRunsNothingAndTheWindowStillOpens) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        unsigned asUser;  // 0: this test's user
        bool runs;
    };
    ASSERT_FALSE(Display().empty()) << "Xvfb did not start";
    const bool root = getuid() == 0;
    std::vector<Case> cases = {{"direct backend", {}, 0, false}};
    // Control: a plain user's emulated run connects to the bus its own session names.
    cases.push_back({"plain user, emulated (control)", {"--uart", "emulated"}, root ? kNobody : 0, true});
    if (root) cases.push_back({"emulated under root", {"--uart", "emulated"}, 0, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trap trap;
        ProgramRun run(c.args, "unixexec:path=" + trap.program, c.asUser);
        ASSERT_GT(run.pid(), 0);
        ASSERT_TRUE(pollUntil([] { return tarvixWindowShown(false); })) << run.err();
        if (c.runs) {
            EXPECT_TRUE(pollUntil([&] { return exists(trap.marker); })) << "the bus address is used here";
        }
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.waitExit(30000ms), 128 + SIGTERM) << run.err();
        if (!c.runs) {
            EXPECT_FALSE(exists(trap.marker)) << "a program ran\n" << run.err();
        }
    }
}

TEST(ProgramSignals, ASignalWhileTheStartUpReportIsOpenEndsTheProgram) {
    ASSERT_FALSE(Display().empty()) << "Xvfb did not start";
    for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        // Nothing at the address: Set's report at start.
        ProgramRun run({"--uart", "emulated", "--fault", "absent"}, "");
        ASSERT_GT(run.pid(), 0);
        ASSERT_TRUE(pollUntil([] { return tarvixWindowShown(true); })) << "the report is open\n" << run.err();
        ASSERT_EQ(kill(run.pid(), signo), 0);
        EXPECT_EQ(run.waitExit(30000ms), 128 + signo) << run.err();
    }
}

}  // namespace
