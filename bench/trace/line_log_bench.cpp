// bench: how soon a frame the gap ends is in the line log after the device wrote it.
//
// ./line_log_bench [--frames N] [--load N] [--line pty|device] [--hold-ms MS]
//
// A device on its own writes a 25-byte frame every 20 ms at 115200 8N1 into a held line of the
// emulated 16550A; a poller reads the part as the reader does. Each frame is timed from the
// device's write to the log's writer having written its line (onFrame follows the write).
// The log goes to a pipe nobody reads slower than it comes.
#include "bench/support/background_load.h"
#include "emulator/emulated_uart.h"
#include "line/device_line.h"
#include "line/pty_line.h"
#include "platform/clock.h"
#include "tests/support/device_peer.h"
#include "trace/line_log.h"
#include "uart/uart.h"
#include "uart/uart_state.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarvix;

namespace {

constexpr std::size_t kFrameBytes = 25;
constexpr auto kEvery = std::chrono::milliseconds(20);
constexpr std::uint16_t kBase = 0x3F8;

struct Args {
    int frames = 500;
    int load = 0;
    bool device = false;
    int holdMs = -1;  // the log's own unless given
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            a.frames = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--load" && i + 1 < argc) {
            a.load = std::atoi(argv[++i]);
        } else if (arg == "--hold-ms" && i + 1 < argc) {
            a.holdMs = std::atoi(argv[++i]);
        } else if (arg == "--line" && i + 1 < argc) {
            a.device = std::string(argv[++i]) == "device";
        } else {
            std::fprintf(stderr, "usage: line_log_bench [--frames N] [--load N] [--line pty|device] [--hold-ms MS]\n");
            std::exit(2);
        }
    }
    return a;
}

// Frame i's byte k: its number in the first two, so each is told from the others.
std::uint8_t frameByte(std::size_t i, std::size_t k) {
    return static_cast<std::uint8_t>(k == 0 ? i >> 8 : k == 1 ? i & 0xFF : k);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    const bench::BackgroundLoad load(args.load);
    Clock& clock = SteadyClock::instance();

    std::unique_ptr<LineEnd> line;
    std::string peerPath;
    int farEnd = -1;
    if (args.device) {
        farEnd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (farEnd < 0 || grantpt(farEnd) != 0 || unlockpt(farEnd) != 0 || ptsname_r(farEnd, name, sizeof name) != 0) {
            std::perror("pseudo-terminal pair");
            return 1;
        }
        termios raw{};
        tcgetattr(farEnd, &raw);
        cfmakeraw(&raw);
        tcsetattr(farEnd, TCSANOW, &raw);
        line = std::make_unique<DeviceLine>(clock, name);
    } else {
        auto pty = std::make_unique<PtyLine>(clock);
        peerPath = pty->path();
        line = std::move(pty);
    }
    EmulatedUart uart(clock, std::move(line), UartKind::U16550A, LineFlow::Hold);
    const UartBinding bound(&uart);
    TheUart().farEndWaits = uart.farEndWaits();
    SetPortBase(kBase);
    SetBaudRate(115200);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 1;
    }
    std::thread drain([fd = pipeFds[0]] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });

    std::mutex lock;
    std::vector<std::int64_t> loggedNs;
    std::vector<std::vector<std::uint8_t>> loggedBytes;
    LineLog::Settings s;
    s.header = {"bench", "16550a", args.device ? "device" : "pty", "", "", true};
    s.divisor = ProgrammedDivisor();
    if (args.holdMs >= 0) s.holdNs = std::int64_t{args.holdMs} * 1'000'000;
    s.onFrame = [&](const LoggedFrame& f) {
        if (f.dir != FrameDirection::In) return;
        const std::int64_t now = clock.nowNs();
        std::lock_guard g(lock);
        loggedNs.push_back(now);
        loggedBytes.push_back(f.bytes);
    };
    auto log = std::make_unique<LineLog>(pipeFds[1], clock, s);
    uart.trace().setListener(log.get());

    std::atomic<bool> polling{true};
    std::thread poller([&] {
        while (polling.load(std::memory_order_relaxed)) {
            if (ReadByte() & NoByte) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    const int fd = args.device ? farEnd : testing::OpenRawDevice(peerPath);
    if (fd < 0) {
        std::perror("the device's end");
        return 1;
    }
    std::vector<std::int64_t> writtenNs;
    writtenNs.reserve(static_cast<std::size_t>(args.frames));
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (int i = 0; i < args.frames; ++i) {
        std::this_thread::sleep_until(start + i * kEvery);
        std::uint8_t frame[kFrameBytes];
        for (std::size_t k = 0; k < kFrameBytes; ++k) frame[k] = frameByte(static_cast<std::size_t>(i), k);
        writtenNs.push_back(clock.nowNs());
        if (::write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
            std::perror("device write");
            return 1;
        }
    }
    // The last frames: the log ends them in well under a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard g(lock);
            if (loggedNs.size() >= writtenNs.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    polling = false;
    poller.join();
    uart.trace().setListener(nullptr);
    log->close();
    ::close(pipeFds[1]);
    drain.join();

    // Each logged frame should hold whole written ones: two writes a stalled device makes back to
    // back are one frame on the wire. Each written frame is timed by the frame it is found in.
    std::lock_guard g(lock);
    std::vector<std::int64_t> foundNs(writtenNs.size(), -1);
    int wrong = 0, joined = 0;
    for (std::size_t f = 0; f < loggedBytes.size(); ++f) {
        const auto& bytes = loggedBytes[f];
        bool whole = !bytes.empty() && bytes.size() % kFrameBytes == 0;
        for (std::size_t at = 0; whole && at < bytes.size(); at += kFrameBytes) {
            const std::size_t i = std::size_t{bytes[at]} << 8 | bytes[at + 1];
            for (std::size_t k = 0; whole && k < kFrameBytes; ++k)
                whole = i < writtenNs.size() && bytes[at + k] == frameByte(i, k);
            if (whole) foundNs[i] = loggedNs[f];
        }
        if (!whole) {
            ++wrong;
            if (std::getenv("BENCH_DEBUG"))
                std::fprintf(stderr, "frame of %zu bytes, at %zu of the log\n", bytes.size(), f);
        }
        if (bytes.size() > kFrameBytes) ++joined;
    }
    std::vector<double> ms;
    for (std::size_t i = 0; i < writtenNs.size(); ++i)
        if (foundNs[i] >= 0) ms.push_back(static_cast<double>(foundNs[i] - writtenNs[i]) / 1e6);
    std::printf("%s line, 115200 8N1, a %zu-byte frame every %lld ms, --load %d (load average %s)\n",
                args.device ? "device" : "pty", kFrameBytes, static_cast<long long>(kEvery.count()), args.load,
                loadAverage().c_str());
    std::printf("  from the device's write to the frame's line in the log: median %.2f ms, 99th %.2f ms, max %.2f ms\n",
                percentile(ms, 0.5), percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
    std::printf(
        "  %zu frames written, %zu timed; %zu logged, %d not as written, %d holding frames the device wrote back to "
        "back; %llu events dropped\n",
        writtenNs.size(), ms.size(), loggedNs.size(), wrong, joined,
        static_cast<unsigned long long>(log->droppedEvents()));
    return ms.size() == writtenNs.size() && wrong == 0 ? 0 : 1;
}
