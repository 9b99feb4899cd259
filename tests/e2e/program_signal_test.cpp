// The program as the system sees it: SIGTERM, SIGINT and SIGHUP end it as closing the window does, idle,
// in the middle of a send and under a flood; a closed standard output does not end it; and a run on
// the emulated UART holds no right to port I/O.
#include "tests/support/device_peer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Lets ProgramRun copy this process's environment into the child's.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarvix::testing::DevicePeer;

// Pipe is a normal pipe. ReaderClosed closes the read end, so writes fail with EPIPE. Closed
// closes descriptor 1 in the child, so writes fail with EBADF.
enum class Stdout { Pipe, ReaderClosed, Closed };

// Checks every 2 ms, with 10 s as the default limit.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        poll(nullptr, 0, 2);
    }
    return true;
}

std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    // Reads until end of file or an error. On a blocking descriptor that waits for every writer to
    // close; a descriptor of -1, as out_ under ReaderClosed, gives "".
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

int threadCount(pid_t pid) {
    // Counts the entries under /proc/PID/task other than "." and "..". A process that is gone, or
    // whose directory cannot be opened, gives 0.
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return 0;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow the link, so a link whose target is gone still counts as present.
    return lstat(path.c_str(), &st) == 0;
}

// The program started with fork and exec, its standard output as asked.
class ProgramRun {
public:
    // The inherited QT_QPA_PLATFORM is dropped in favour of offscreen; extraEnv goes last.
    ProgramRun(const std::vector<std::string>& args, Stdout mode, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QT_QPA_PLATFORM=", 0) != 0) env.emplace_back(*e);
        env.emplace_back("QT_QPA_PLATFORM=offscreen");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> argv{const_cast<char*>(TARVIX_BINARY)}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2], err[2];
        // O_CLOEXEC keeps the pipe ends out of the new program; dup2 onto 1 and 2 clears that flag
        // on the copies, so those stay open.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        // Closed before the fork: no process holds a reader, so every write fails.
        if (mode == Stdout::ReaderClosed) close(out[0]), out[0] = -1;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            // Under Closed, descriptor 1 is closed after the dup2, so the program starts with no
            // standard output at all.
            if (mode == Stdout::Closed) close(STDOUT_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // The parent closes both write ends, so its reads see end of file once the child's copies
        // close.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        // The pidfd becomes readable when the child exits, which lets waitExit wait with a
        // timeout.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~ProgramRun() {
        // status_ below 0 means the child was never reaped, so it is killed and reaped here.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {out_, err_, pidfd_})
            if (fd >= 0) close(fd);
    }
    pid_t pid() const { return pid_; }
    // The exit code once the process is gone within `deadline`; -1 while it runs, -2 if a signal ended it.
    int waitExit(std::chrono::milliseconds deadline) {
        pollfd p{pidfd_, POLLIN, 0};
        // The poll returns 0 on timeout, so -1 means the process is still running.
        if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = st;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
    // Blocks until the program's standard error closes, so it is only called once the process has
    // ended.
    std::string err() { return readAll(err_); }
    // Reads what came so far without waiting for the end.
    std::string errSoFar() {
        // Non-blocking, so read fails with EAGAIN once the pipe is empty and the loop ends without
        // waiting for the exit.
        fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
        return readAll(err_);
    }
    std::string out() { return readAll(out_); }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, pidfd_ = -1;
    int status_ = -1;
};

// The program creates the link itself; the destructor removes it in case the program left it
// behind.
struct Scratch {
    Scratch() {
        char t[] = "/tmp/tarvix-signal-XXXXXX";
        dir = mkdtemp(t);
        link = dir + "/line";
    }
    ~Scratch() {
        unlink(link.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, link;
};

// Two hex digits per byte, so 200 bytes give 400 characters of "5A".
std::string longFrame(std::size_t bytes) {
    std::string hex;
    for (std::size_t i = 0; i < bytes; ++i) hex += "5A";
    return hex;
}

// 202 bytes at 10 bits each take 2020 / 1200, about 1.7 s, long enough for the signal to land
// mid-send.
constexpr std::size_t kLongFrame = 200;  // and its CRC: 1.7 s at 1200 baud

TEST(ProgramSignals, EndTheProgramAsClosingTheWindowDoes) {
    enum class While { Idle, Sending, Flooded };
    // Three signals in three states make nine runs, each with its own program and link.
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        for (const While what : {While::Idle, While::Sending, While::Flooded}) {
            SCOPED_TRACE(std::string(strsignal(signo)) + (what == While::Idle      ? ", idle"
                                                          : what == While::Sending ? ", sending"
                                                                                   : ", flooded"));
            Scratch s;
            std::vector<std::string> args{"--uart", "emulated"};
            if (what == While::Flooded) {
                // The flood line has no link, so no peer reads from it.
                args.insert(args.end(), {"--line", "flood"});
            } else {
                args.insert(args.end(), {"--line", "pty", "--line-link", s.link});
                if (what == While::Sending)
                    args.insert(args.end(), {"--baud", "1200", "--send", longFrame(kLongFrame)});
                else
                    args.insert(args.end(), {"--send", "01"});
            }
            ProgramRun run(args, Stdout::Pipe);
            ASSERT_GT(run.pid(), 0);
            std::unique_ptr<DevicePeer> peer;
            if (what == While::Flooded) {
                // The window's thread, the UART's, the flood's and the reader: the window is up.
                ASSERT_TRUE(pollUntil([&] { return threadCount(run.pid()) >= 4; })) << run.err();
            } else {
                ASSERT_TRUE(pollUntil([&] { return exists(s.link); })) << run.err();
                peer = std::make_unique<DevicePeer>(s.link, O_NONBLOCK);
                ASSERT_TRUE(peer->ok());
                // The frame reaching the device shows the window's event loop has run.
                const std::size_t first = what == While::Sending ? 1 : 3;
                ASSERT_EQ(peer->read(first).size(), first) << run.err();
            }
            ASSERT_EQ(kill(run.pid(), signo), 0);
            // Waits at most 1 s for the exit.
            const int code = run.waitExit(1000ms);
            EXPECT_EQ(code, 128 + signo) << "gone within 1 s with 128 + the signal\n" << run.err();
            EXPECT_FALSE(exists(s.link)) << "the link is removed";
            if (what == While::Sending) {
                const std::string rest = peer->readAvailable();
                // The whole frame is kLongFrame plus 2 CRC bytes. Fewer than that, counting the
                // first byte read, means the send was cut short.
                EXPECT_LT(1 + rest.size(), kLongFrame + 2) << "the send stopped before its end";
            }
            EXPECT_EQ(run.err().find("Sending stopped"), std::string::npos) << "no report holds the exit";
        }
    }
}

TEST(ProgramSignals, AClosedStandardOutputIsReportedAndDoesNotEndTheProgram) {
    struct Case {
        Stdout mode;
        const char* reason;
    };
    // The reasons are the system's messages for EPIPE and EBADF.
    for (const Case c : {Case{Stdout::ReaderClosed, "Broken pipe"}, Case{Stdout::Closed, "Bad file descriptor"}}) {
        SCOPED_TRACE(c.reason);
        Scratch s;
        ProgramRun run({"--uart", "emulated", "--line", "pty", "--line-link", s.link, "--send", "01"}, c.mode);
        ASSERT_TRUE(pollUntil([&] { return exists(s.link); })) << run.err();
        DevicePeer peer(s.link);
        ASSERT_TRUE(peer.ok());
        // Three bytes reaching the device after the failed write to standard output show the
        // program carried on.
        ASSERT_EQ(peer.read(3).size(), 3u) << "the program runs on after the failed write";
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.waitExit(1000ms), 128 + SIGTERM);
        EXPECT_FALSE(exists(s.link));
        const std::string err = run.err();
        EXPECT_NE(err.find(std::string("cannot write to standard output: ") + c.reason), std::string::npos) << err;
    }
}

// A field of /proc/PID/status, such as "CapEff".
std::string statusField(pid_t pid, const std::string& name) {
    // Keeps the last line starting "name:". It strips spaces and tabs before the value and spaces
    // and the newline after it; no file or no such field gives "".
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return {};
    char line[256];
    std::string value;
    while (fgets(line, sizeof line, f))
        if (std::string(line).rfind(name + ":", 0) == 0) {
            value = line + name.size() + 1;
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \n") + 1);
        }
    fclose(f);
    return value;
}

TEST(ProgramPrivilege, TheEmulatedUartRunsWithoutTheRightToPortIoAndWithoutOutsidePlugins) {
    // Bit 17 is CAP_SYS_RAWIO.
    constexpr std::uint64_t kRawio = std::uint64_t{1} << 17;
    // This test counts as privileged when its own permitted set is not empty.
    const bool privileged = std::stoull(statusField(getpid(), "CapPrm"), nullptr, 16) != 0;
    Scratch s;
    ProgramRun run({"--uart", "emulated", "--line", "pty", "--line-link", s.link, "--send", "01"}, Stdout::Pipe,
                   {"QT_PLUGIN_PATH=" + s.dir, "QT_QPA_GENERIC_PLUGINS=evdevmouse"});
    ASSERT_TRUE(pollUntil([&] { return exists(s.link); })) << run.err();
    DevicePeer peer(s.link);
    ASSERT_EQ(peer.read(3).size(), 3u) << "the window is up";
    // Checks that port I/O is held in none of the effective, permitted, inheritable or ambient
    // sets.
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
        EXPECT_EQ(std::stoull(statusField(run.pid(), set), nullptr, 16) & kRawio, 0u) << set;
    EXPECT_EQ(statusField(run.pid(), "NoNewPrivs"), "1");
    // Only a privileged start is checked for the bit in the bounding set.
    if (privileged) {
        EXPECT_EQ(std::stoull(statusField(run.pid(), "CapBnd"), nullptr, 16) & kRawio, 0u)
            << "root may drop it for good";
    }
    // errSoFar, because the program is still running and err() would wait for its end.
    const std::string err = run.errSoFar();
    if (privileged) {
        EXPECT_NE(err.find("raised privileges"), std::string::npos) << err;
        EXPECT_NE(err.find("QT_PLUGIN_PATH, QT_QPA_GENERIC_PLUGINS"), std::string::npos) << err;
    }
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.waitExit(1000ms), 128 + SIGTERM);
}

}  // namespace
