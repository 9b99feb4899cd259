// One plan on many ports at once, run by hand: the real program with --ports on 1, 8 and 32
// pseudo-terminal pairs, a libmodbus station on each, the same plan of N register reads on every
// port. For each count: the wall time against one port's, the program's peak resident size and
// its most threads, and from them the memory and threads each port adds; beside them the one-line
// run (--line-device once) of the same plan.
//
//   ports_bench [--counts 1,8,32] [--reads N] [--baud B] [--load N]
//
// Run it under `taskset -c 0,1` for the target's two cores: the stations share them, and so
// do the N busy threads of --load, as a compile job beside the tool would.
#include "bench/support/background_load.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

struct Args {
    std::vector<int> counts = {1, 8, 32};
    int reads = 100;
    int baud = 115200;
    int load = 0;
};

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], v = argv[i + 1];
        if (name == "--counts") {
            a.counts.clear();
            std::stringstream s(v);
            for (std::string n; std::getline(s, n, ',');) a.counts.push_back(std::atoi(n.c_str()));
        } else if (name == "--reads") {
            a.reads = std::atoi(v.c_str());
        } else if (name == "--baud") {
            a.baud = std::atoi(v.c_str());
        } else if (name == "--load") {
            a.load = std::atoi(v.c_str());
        }
    }
    return a;
}

// A libmodbus station on a new pseudo-terminal pair, its device side named.
class Station {
public:
    explicit Station(int baud) {
        p_.setProgram(QString::fromLatin1(TARVIX_MODBUS_PEER));
        p_.setArguments({"/dev/ptmx", QString::number(baud)});
        p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p_.start();
    }
    std::string path() {
        if (path_.empty() && p_.waitForStarted(5000)) {
            while (!p_.canReadLine() && p_.waitForReadyRead(5000)) {
            }
            const QString line = QString::fromLatin1(p_.readLine()).trimmed();
            if (line.startsWith("ready /dev/")) path_ = line.mid(6).toStdString();
        }
        return path_;
    }
    ~Station() {
        p_.closeWriteChannel();
        if (!p_.waitForFinished(3000)) p_.kill();
    }

private:
    QProcess p_;
    std::string path_;
};

struct Measured {
    int code = -1;
    double seconds = 0;
    long maxRssKb = 0;
    int maxThreads = 0;
};

int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return 0;
}

// The program run to its end, its threads looked at every 2 ms, its peak size from the kernel.
Measured run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TARVIX_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/tmp/tarvix-ports-bench.err", O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Measured m;
    pid_t pid = 0;
    const auto start = Steady::now();
    if (posix_spawn(&pid, TARVIX_BINARY, &files, nullptr, argv.data(), environ) != 0) return m;
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        m.maxThreads = std::max(m.maxThreads, threadsOf(pid));
        usleep(2000);
    }
    m.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    m.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.maxRssKb = usage.ru_maxrss;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parseArgs(argc, argv);
    const tarvix::bench::BackgroundLoad load(a.load);
    QCoreApplication app(argc, argv);
    char dirName[] = "/tmp/tarvix-ports-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dirName) ? dirName : "/tmp";
    const std::string plan = dir + "/plan.yaml";
    std::ofstream(plan) << "name: rack\nsteps:\n  - repeat: " << a.reads
                        << "\n  -   request: read-holding 1 0 10\n      expect: {crc: ok}\n  - end\n";
    const std::vector<std::string> common = {
        "--uart", "emulated", "--line",       "device", "--baud", std::to_string(a.baud),
        "--plan", plan,       "--log-format", "jsonl"};
    std::printf("one plan of %d ten-register reads on every port at %d baud, --load %d\n", a.reads, a.baud, a.load);
    {
        Station one(a.baud);
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--line-device", one.path()});
        const Measured m = run(args);
        std::printf("one line (--line-device once): %.3f s, exit %d, peak %ld KiB, %d threads\n", m.seconds, m.code,
                    m.maxRssKb, m.maxThreads);
    }
    Measured base;
    for (const int n : a.counts) {
        std::vector<std::unique_ptr<Station>> stations;
        for (int i = 0; i < n; ++i) stations.push_back(std::make_unique<Station>(a.baud));
        std::ofstream ports(dir + "/ports.txt");
        for (int i = 0; i < n; ++i) ports << "meter-" << i + 1 << " " << stations[i]->path() << "\n";
        ports.close();
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--ports", dir + "/ports.txt", "--report", dir + "/rack.xml"});
        const Measured m = run(args);
        if (n == a.counts.front()) base = m;
        std::printf("%2d ports: %.3f s (%.2f x one port), exit %d, peak %ld KiB, %d threads", n, m.seconds,
                    m.seconds / base.seconds, m.code, m.maxRssKb, m.maxThreads);
        if (n != a.counts.front())
            std::printf("; each port adds %.0f KiB and %.1f threads",
                        double(m.maxRssKb - base.maxRssKb) / (n - a.counts.front()),
                        double(m.maxThreads - base.maxThreads) / (n - a.counts.front()));
        std::printf("\n");
    }
    std::remove(plan.c_str());
    std::remove((dir + "/ports.txt").c_str());
    std::remove((dir + "/rack.xml").c_str());
    ::rmdir(dir.c_str());
    return 0;
}
