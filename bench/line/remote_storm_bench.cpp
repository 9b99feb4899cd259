// The remote line against hostile port servers on 127.0.0.1, run by hand: for each storm, the
// process's memory above its idle figure and its processor time, as a share of one core.
//
//   remote_storm_bench [--seconds N] [--load N]
//
// Each server runs in a process of its own, started before any thread of ours, so its memory and
// processor time are not counted. The idle figure is the process with one line connected to a
// server that only answers. Goal: every storm within +10 MB of idle, under 10 % of a core.
#include "bench/support/background_load.h"
#include "emulator/emulated_uart.h"
#include "line/remote_line.h"
#include "line/telnet.h"
#include "platform/clock.h"
#include "tests/line/rfc2217_peer.h"
#include "uart/uart.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarvix;
using tarvix::testing::Rfc2217Peer;

namespace {

struct Server {
    const char* what;
    std::string storm;  // empty: answers only
    bool reads;
    bool closeAtOnce;
};

struct Started {
    pid_t pid;
    std::string address;
};

std::string negotiations(std::initializer_list<std::pair<int, int>> list) {
    std::string s;
    for (const auto& [verb, option] : list)
        telnet::AppendNegotiation(s, static_cast<std::uint8_t>(verb), static_cast<std::uint8_t>(option));
    return s;
}

// A server in a child process; its address comes back through a pipe.
Started start(const Server& s) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    Started started{fork(), ""};
    if (started.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        Rfc2217Peer peer;
        peer.readNothing = !s.reads;
        peer.closeAtOnce = s.closeAtOnce;
        if (!s.storm.empty()) peer.storm(s.storm);
        const std::string address = peer.address() + "\n";
        [[maybe_unused]] const ssize_t w = write(fds[1], address.data(), address.size());
        for (;;) pause();
    }
    close(fds[1]);
    char buf[64] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) std::exit(1);
    started.address.assign(buf, static_cast<std::size_t>(n - 1));
    return started;
}

double rssMb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double peakMb = 0, cpuShare = 0;
    std::uint64_t bytesIn = 0;
    std::size_t controlHigh = 0;
    int notes = 0;
};

// One line on the server for `seconds`, as the program has it: the UART set to 115200 and left alone.
Figures run(const std::string& address, double seconds) {
    Figures f;
    Clock& clock = SteadyClock::instance();
    auto* line = new RemoteLine(clock, RemoteLine::Protocol::Rfc2217, address);
    std::atomic<int> notes{0};
    line->setNoteHandler([&](const std::string&) { ++notes; });
    {
        EmulatedUart uart(clock, std::unique_ptr<LineEnd>(line));
        const UartBinding bound(&uart, &clock);
        SetPortAndBaud("3f8", "115200");
        const double cpu0 = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            f.peakMb = std::max(f.peakMb, rssMb());
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.cpuShare = (cpuSeconds() - cpu0) / wall;
        f.bytesIn = line->bytesReceived();
        f.controlHigh = line->controlQueueHighWater();
    }
    f.notes = notes.load();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int load = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        else if (arg == "--load")
            load = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: remote_storm_bench [--seconds N] [--load N]\n");
            return 2;
        }
    }
    using telnet::kDo, telnet::kDont, telnet::kWill, telnet::kComPortOption, telnet::kBinary;
    const std::string doDont =
        negotiations({{kDo, kComPortOption}, {kDont, kComPortOption}, {kDo, kBinary}, {kDont, kBinary}});
    const Server servers[] = {
        {"idle: a server that only answers", "", true, false},
        {"DO storm, reading", negotiations({{kDo, 99}}), true, false},
        {"DO storm, not reading", negotiations({{kDo, 99}}), false, false},
        {"WILL storm, reading", negotiations({{kWill, 99}}), true, false},
        {"WILL storm, not reading", negotiations({{kWill, 99}}), false, false},
        {"DO/DONT 44 and BINARY, reading", doDont, true, false},
        {"DO/DONT 44 and BINARY, not reading", doDont, false, false},
        {"accepts and closes at once", "", true, true},
    };
    // Every process before any thread of ours.
    std::vector<Started> started;
    for (const Server& s : servers) started.push_back(start(s));
    const bench::BackgroundLoad background(load);
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("remote line against hostile servers, %.0f s each%s\n", seconds,
                load > 0 ? (", with " + std::to_string(load) + " busy threads beside").c_str() : "");
    std::printf("%-38s %9s %9s %8s %12s %9s %6s\n", "server", "RSS MB", "+idle MB", "CPU %", "bytes read", "ctl high",
                "notes");
    double idleMb = 0;
    bool allMet = true;
    for (std::size_t i = 0; i < started.size(); ++i) {
        const Server& s = servers[i];
        const Figures f = run(started[i].address, seconds);
        if (idleMb == 0) idleMb = f.peakMb;
        const double above = f.peakMb - idleMb;
        const bool met = above <= 10.0 && f.cpuShare < 0.10;
        allMet = allMet && met;
        std::printf("%-38s %9.1f %+9.1f %8.1f %12llu %9zu %6d%s\n", s.what, f.peakMb, above, 100 * f.cpuShare,
                    static_cast<unsigned long long>(f.bytesIn), f.controlHigh, f.notes, met ? "" : "  (goal missed)");
        std::fflush(stdout);
    }
    std::printf("control queue bound: %zu bytes; goal (+10 MB, under 10 %% of a core): %s\n",
                RemoteLine::kControlQueueBound, allMet ? "met" : "missed");
    for (const Started& s : started) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
    }
    return allMet ? 0 : 1;
}
