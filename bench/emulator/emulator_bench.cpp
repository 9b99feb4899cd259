// Emulator figures, run by hand: receiving from a pseudo-terminal peer at 115200 through
// ReadByte, and how closely SendBlock keeps the line rate and DTR to the last stop bit.
//
//   emulator_bench [--uart-model 16450|16550a|16750] [--load N]
//
// SendBlock runs at 115200, then with the divisor rewritten to 12 (as a serial
// driver that opened the same UART does) at a chosen 300, 4800 and 115200.
//
// The poller paces itself as the reader thread does: without pause on a 16450, with
// sleeps at a real-time priority (where allowed) on a part with FIFOs.
#include "bench/support/background_load.h"
#include "emulator/emulated_uart.h"
#include "line/pty_line.h"
#include "platform/clock.h"
#include "platform/realtime.h"
#include "receive/reader.h"
#include "tests/support/device_peer.h"
#include "uart/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace tarvix;

namespace {

int openPeer(const std::string& path) {
    const int fd = tarvix::testing::OpenRawDevice(path);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return fd;
}

std::uint8_t pattern(int i) { return static_cast<std::uint8_t>(i * 7 + 3); }

UartKind gModel = UartKind::U16550A;

void receiveBench() {
    constexpr int kBytes = 100'000;
    Clock& clock = SteadyClock::instance();
    auto* pty = new PtyLine(clock);
    EmulatedUart uart(clock, std::unique_ptr<LineEnd>(pty), gModel);
    const UartBinding bound(&uart, &clock);
    SetPortAndBaud("3f8", "115200");

    const int fd = openPeer(pty->path());
    std::atomic<bool> peerDone{false};
    std::thread peer([&] {
        std::vector<std::uint8_t> bytes(kBytes);
        for (int i = 0; i < kBytes; ++i) bytes[i] = pattern(i);
        std::size_t off = 0;
        while (off < bytes.size()) {  // blocking writes: back to back, as fast as the line takes them
            const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
            if (n > 0) off += static_cast<std::size_t>(n);
        }
        peerDone = true;
    });

    const std::int64_t pause = cLueRS::pauseNs(FifoDepth(), ProgrammedCharacterNs());
    const bool realTime = pause > 0 && SetThreadRealTime(true);
    int taken = 0;
    int skipped = 0;  // bytes of the pattern that never came, found from where it resumes
    int next = 0;
    std::int64_t first = 0, last = 0;
    std::int64_t idleSince = clock.nowNs();
    // A poll that comes more than a character after the one before can lose a
    // byte on a part without FIFOs: such stalls are the machine's, not the model's.
    const std::int64_t c = uart.characterTimeNs();
    std::int64_t previousPoll = idleSince, longestStall = 0;
    int stalls = 0;
    for (;;) {
        const std::uint16_t r = ReadByte();
        const std::int64_t now = clock.nowNs();
        if (taken > 0 && taken < kBytes && now - previousPoll > c) {
            ++stalls;
            longestStall = std::max(longestStall, now - previousPoll);
        }
        previousPoll = now;
        if (!(r & NoByte)) {
            if (taken == 0) first = now;
            last = now;
            int ahead = 0;
            while (ahead < 256 && pattern(next + ahead) != r) ++ahead;
            skipped += ahead;
            next += ahead + 1;
            ++taken;
            idleSince = now;
            if (taken == kBytes) break;
        } else if (peerDone && now - idleSince > 2'000'000'000) {
            break;
        } else if (pause > 0) {
            clock.sleepForNs(pause);
        }
    }
    peer.join();
    close(fd);
    const auto stats = uart.stats();
    const double seconds = (last - first) / 1e9;
    SetThreadRealTime(false);
    std::printf("receive on a %s at 115200 8N1, %d bytes written by the peer, polled by one thread (%s):\n",
                UartKindName(gModel), kBytes,
                pause == 0 ? "without pause"
                : realTime ? "paced, real-time priority"
                           : "paced");
    std::printf("  taken %d, lost %d (overruns counted %llu, received %llu, gaps in the pattern %d)\n", taken,
                kBytes - taken, static_cast<unsigned long long>(stats.overruns),
                static_cast<unsigned long long>(stats.received), skipped);
    std::printf("  %.1f bytes/s taken over %.3f s (line: 11520)\n", (taken - 1) / seconds, seconds);
    std::printf("  over a character time between polls %d times, longest %.3f ms (the receiver holds %.3f ms)\n",
                stalls, longestStall / 1e6, FifoDepth() * c / 1e6);
}

std::int64_t median(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// chosen: the rate Set programs; driverDivisor: what a serial driver that opened
// the same UART writes over it behind SendBlock's back (0: nothing).
void sendBench(const char* chosen, std::uint16_t driverDivisor) {
    constexpr int kBytes = 500;
    constexpr int kRuns = 20;
    Clock& clock = SteadyClock::instance();
    auto* pty = new PtyLine(clock);
    EmulatedUart uart(clock, std::unique_ptr<LineEnd>(pty), gModel);
    const UartBinding bound(&uart, &clock);
    SetPortAndBaud("3f8", chosen);
    if (driverDivisor) {
        uart.out(PortLCR, 0x80 | 0x03);
        uart.out(PortDLL, static_cast<std::uint8_t>(driverDivisor & 0xFF));
        uart.out(PortDLM, static_cast<std::uint8_t>(driverDivisor >> 8));
        uart.out(PortLCR, 0x03);
    }

    const int fd = openPeer(pty->path());
    std::atomic<bool> stop{false};
    std::atomic<long> heard{0};
    std::thread peer([&] {
        char buf[4096];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) heard += n;
            }
        }
    });
    // The pty only takes bytes once it has noticed the peer.
    while (!pty->peerPresent()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<std::uint8_t> block(kBytes);
    for (int i = 0; i < kBytes; ++i) block[i] = pattern(i);
    const std::int64_t c = uart.characterTimeNs();
    std::vector<std::int64_t> walls, gaps, dtrLags;
    std::int64_t cpu = 0;
    int longGaps = 0;  // over a tenth of a character: the poller was kept from the CPU
    for (int run = 0; run < kRuns; ++run) {
        uart.trace().enable(true);
        const std::int64_t t0 = clock.nowNs();
        const std::int64_t cpu0 = threadCpuNs();
        SendBlock(block.data(), kBytes);
        cpu += threadCpuNs() - cpu0;
        walls.push_back(clock.nowNs() - t0);
        std::int64_t lastEnd = -1, maxGap = 0, dtrDrop = 0;
        for (const auto& e : uart.trace().events()) {
            if (e.kind == TraceEvent::Kind::ByteStart && lastEnd >= 0) {
                maxGap = std::max(maxGap, e.timeNs - lastEnd);
                if (e.timeNs - lastEnd > c / 10) ++longGaps;
            }
            if (e.kind == TraceEvent::Kind::ByteEnd) lastEnd = e.timeNs;
            if (e.kind == TraceEvent::Kind::DtrDropped) dtrDrop = e.timeNs;
        }
        gaps.push_back(maxGap);
        dtrLags.push_back(dtrDrop - lastEnd);
    }
    // Let the last bytes drain to the peer before counting.
    for (int i = 0; i < 200 && heard < static_cast<long>(kBytes) * kRuns; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    peer.join();
    close(fd);

    const std::int64_t ideal = kBytes * c;
    auto pct = [&](std::int64_t wall) { return 100.0 * (wall - ideal) / ideal; };
    std::int64_t wallSum = 0;
    for (const std::int64_t w : walls) wallSum += w;
    std::printf("SendBlock of %d bytes chosen at %s, divisor %s, %d runs (character %.3f ms, ideal %.3f ms):\n", kBytes,
                chosen, driverDivisor ? std::to_string(driverDivisor).c_str() : "as Set wrote it", kRuns, c / 1e6,
                ideal / 1e6);
    std::printf("  sending thread's CPU: %.1f %% of the wall time\n", 100.0 * cpu / wallSum);
    std::printf("  wall time median %.3f ms (%+.3f %%), max %.3f ms (%+.3f %%)\n", median(walls) / 1e6,
                pct(median(walls)), *std::max_element(walls.begin(), walls.end()) / 1e6,
                pct(*std::max_element(walls.begin(), walls.end())));
    std::printf("  largest stop-to-start gap: median %lld ns, max %lld ns (half a character: %lld ns)\n",
                static_cast<long long>(median(gaps)),
                static_cast<long long>(*std::max_element(gaps.begin(), gaps.end())), static_cast<long long>(c / 2));
    std::printf("  (1.5 characters: %lld ns)\n", static_cast<long long>(c * 3 / 2));
    std::printf("  gaps over a tenth of a character: %d of %d\n", longGaps, (kBytes - 1) * kRuns);
    std::printf("  last stop bit to DTR low: median %lld ns, max %lld ns (one bit: %lld ns)\n",
                static_cast<long long>(median(dtrLags)),
                static_cast<long long>(*std::max_element(dtrLags.begin(), dtrLags.end())),
                static_cast<long long>(c / 10));
    std::printf("  peer heard %ld of %d bytes, pty dropped %llu\n", heard.load(), kBytes * kRuns,
                static_cast<unsigned long long>(pty->droppedCount()));
}

}  // namespace

int main(int argc, char** argv) {
    int load = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--uart-model" && i + 1 < argc && UartKindFromName(argv[i + 1])) {
            gModel = *UartKindFromName(argv[++i]);
        } else if (arg == "--load" && i + 1 < argc) {
            load = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: emulator_bench [--uart-model 16450|16550a|16750] [--load N]\n");
            return 2;
        }
    }
    const tarvix::bench::BackgroundLoad background(load);
    std::printf("--uart-model %s --load %d\n", UartKindName(gModel), load);
    receiveBench();
    sendBench("115200", 0);
    // A serial driver's 9600 (divisor 12) written over the chosen rate.
    sendBench("300", 12);
    sendBench("4800", 12);
    sendBench("115200", 12);
}
