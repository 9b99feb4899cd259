// The window on a serial-device line, run by hand: a 500-byte frame to an echoing peer and back
// at 115200, each way's wall time against its line time, and bytes lost.
//
//   device_line_bench [--frames N] [--model 16450|16550a|16750]
//   device_line_bench --stream [--seconds N] [--uart-model 16450|16550a|16750] [--load N]
//                     [--line-flow hold|none] [--peer line-rate|answers|blocking] [--answer-every MS]
//
// --stream: a peer writes a counting stream into the device line for the given time while the
// window shows it, each byte timed from the peer's write to the window; the run is
// window_load_bench's, on the device line (it lies beside this one).
//
// The device side of a pseudo-terminal pair stands in for the device; a thread at the far end
// writes back every byte as soon as it has read it.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "line/device_line.h"
#include "platform/clock.h"
#include "receive/display.h"
#include "tests/support/pty_pair.h"
#include "uart/uart.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace tarvix;

namespace {

constexpr int k115200Index = 17;
constexpr int kFrameBytes = 500;  // 498 bytes and the CRC
constexpr std::int64_t kWaitForEchoNs = 2'000'000'000;

class PrintedReport final : public ErrorReport {
public:
    void show(const std::string& message) override {
        ++count;
        std::fprintf(stderr, "window report: %s\n", message.c_str());
    }
    int count = 0;
};

struct Args {
    int frames = 10;
    UartKind kind = UartKind::U16550A;
};

// The stream mode is the window bench's own run on the device line.
[[noreturn]] void runStream(int argc, char** argv) {
    std::string self = argv[0];
    const auto slash = self.rfind('/');
    const std::string bench =
        (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/window_load_bench";
    std::vector<std::string> args = {bench, "--line", "device"};
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) != "--stream") args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(bench.c_str(), raw.data());
    std::perror(bench.c_str());
    std::exit(1);
}

Args parseArgs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--stream") runStream(argc, argv);
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--frames")
            a.frames = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--model" && value == "16450")
            a.kind = UartKind::U16450;
        else if (arg == "--model" && value == "16550a")
            a.kind = UartKind::U16550A;
        else if (arg == "--model" && value == "16750")
            a.kind = UartKind::U16750;
        else {
            std::fprintf(stderr,
                         "usage: device_line_bench [--frames N] [--model 16450|16550a|16750]\n"
                         "       device_line_bench --stream [--seconds N] [--uart-model 16450|16550a|16750] "
                         "[--load N] [--line-flow hold|none] [--peer line-rate|answers|blocking] "
                         "[--answer-every MS]\n");
            std::exit(2);
        }
    }
    return a;
}

// The far end: reads and writes straight back, noting when the frame's first and last bytes came.
struct EchoPeer {
    explicit EchoPeer(tarvix::testing::PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
    ~EchoPeer() {
        stop = true;
        thread_.join();
    }
    void run() {
        Clock& clock = SteadyClock::instance();
        std::uint8_t buf[512];
        while (!stop) {
            pollfd p{pty_.fd(), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
            const ssize_t n = read(pty_.fd(), buf, sizeof buf);
            if (n <= 0) continue;
            const std::int64_t now = clock.nowNs();
            if (got == 0) firstInNs = now;
            got += static_cast<int>(n);
            lastInNs = now;
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = write(pty_.fd(), buf + off, static_cast<std::size_t>(n - off));
                if (w > 0) off += w;
            }
            if (firstEchoNs == 0) firstEchoNs = now;
            lastEchoNs = clock.nowNs();
        }
    }
    void reset() { got = 0, firstInNs = lastInNs = firstEchoNs = lastEchoNs = 0; }

    tarvix::testing::PtyPair& pty_;
    std::atomic<bool> stop{false};
    std::atomic<int> got{0};
    std::atomic<std::int64_t> firstInNs{0}, lastInNs{0}, firstEchoNs{0}, lastEchoNs{0};
    std::thread thread_;
};

std::string frameEntry() {
    std::string entry;
    char hex[4];
    for (int i = 0; i < kFrameBytes - 2; ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", (i * 7 + 3) & 0xFF);
        entry += hex;
    }
    return entry;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Clock& clock = SteadyClock::instance();

    tarvix::testing::PtyPair pty;
    auto owned = std::make_unique<DeviceLine>(clock, pty.device());
    DeviceLine& line = *owned;
    EmulatedUart uart(clock, std::move(owned), args.kind);
    const UartBinding bound(&uart);
    PrintedReport report;
    EchoPeer peer(pty);

    std::vector<double> outRatios, inRatios, dtrAfterUart, dtrAfterFarEnd;
    std::uint64_t lost = 0, overruns = 0;
    {
        TFormTarvix form(MakeEmulatedComm(uart), &report);
        form.FormCreate(std::nullopt);
        form.ComboBoxBaud->setCurrentIndex(k115200Index);
        form.ButtonSet->click();
        form.show();
        form.EditHex->setText(QString::fromLatin1(frameEntry()));
        form.ButtonHex->click();
        if (report.count || form.SendCount != kFrameBytes) {
            std::fprintf(stderr, "the window did not come up cleanly (frame of %d bytes)\n", form.SendCount);
            return 1;
        }
        const std::int64_t charNs = uart.characterTimeNs();
        const double lineMs = kFrameBytes * charNs / 1e6;
        std::printf("device line on %s, %s, 115200 8N1: %d-byte frame, line time %.2f ms each way\n",
                    pty.device().c_str(),
                    args.kind == UartKind::U16450   ? "16450"
                    : args.kind == UartKind::U16750 ? "16750"
                                                    : "16550A",
                    kFrameBytes, lineMs);
        std::printf("TEMT from: %s\n", line.hasLineStatus() ? "the driver's line status" : "tcdrain and the line time");
        // The UART's own pacing (its first start bit to its last stop bit) is the window's and the
        // model's; what the device line adds is the lag behind it at each end.
        std::printf(
            "frame  out wall ms  out/line  in wall ms  in/line  UART tx ms  out lag us  in lag us  taken  overruns\n");

        for (int f = 0; f < args.frames; ++f) {
            peer.reset();
            uart.trace().clear();
            uart.trace().enable(true);
            const auto before = uart.stats();
            const std::uint64_t appendedBefore = form.display().TotalAppended;
            QTimer::singleShot(0, form.ButtonSend, [&] { form.ButtonSend->click(); });
            const std::int64_t deadline = clock.nowNs() + kWaitForEchoNs;
            while (clock.nowNs() < deadline &&
                   !(uart.stats().received + uart.stats().overruns - before.received - before.overruns >= kFrameBytes &&
                     form.handOver().empty() && form.display().TotalAppended - appendedBefore >= kFrameBytes))
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            QApplication::processEvents();
            const auto after = uart.stats();
            std::int64_t firstStart = 0, lastEnd = 0, lastReceived = 0, dtrDropped = 0;
            for (const TraceEvent& e : uart.trace().events()) {
                if (e.kind == TraceEvent::Kind::ByteStart && firstStart == 0) firstStart = e.timeNs;
                if (e.kind == TraceEvent::Kind::ByteEnd) lastEnd = e.timeNs;
                if (e.kind == TraceEvent::Kind::DtrDropped) dtrDropped = e.timeNs;
                if (e.kind == TraceEvent::Kind::ByteReceived) lastReceived = e.timeNs;
            }
            const double outMs = (peer.lastInNs - firstStart) / 1e6;
            const double inMs = (lastReceived - peer.firstEchoNs) / 1e6;
            const int shown = static_cast<int>(form.display().TotalAppended - appendedBefore);
            const double txMs = (lastEnd - firstStart) / 1e6;
            const double outLagUs = (peer.lastInNs - lastEnd) / 1e3;
            const double inLagUs = (lastReceived - peer.lastEchoNs) / 1e3;
            // TEMT waits for the device: how long after the UART's own last stop bit DTR dropped,
            // and how long after the last byte reached the far end.
            dtrAfterUart.push_back((dtrDropped - lastEnd) / 1e3);
            dtrAfterFarEnd.push_back((dtrDropped - peer.lastInNs) / 1e3);
            outRatios.push_back(outMs / lineMs);
            inRatios.push_back(inMs / lineMs);
            lost += static_cast<std::uint64_t>(kFrameBytes - std::min(shown, kFrameBytes)) +
                    static_cast<std::uint64_t>(kFrameBytes - std::min(peer.got.load(), kFrameBytes));
            overruns += after.overruns - before.overruns;
            std::printf("%5d  %11.2f  %8.3f  %10.2f  %7.3f  %10.2f  %10.0f  %9.0f  %5d  %8llu\n", f + 1, outMs,
                        outMs / lineMs, inMs, inMs / lineMs, txMs, outLagUs, inLagUs, shown,
                        static_cast<unsigned long long>(after.overruns - before.overruns));
        }
        form.shutdown();
    }
    std::printf(
        "median out/line %.3f (worst %.3f), median in/line %.3f (worst %.3f); bytes lost %llu "
        "(overruns %llu, not written %llu)\n",
        median(outRatios), *std::max_element(outRatios.begin(), outRatios.end()), median(inRatios),
        *std::max_element(inRatios.begin(), inRatios.end()), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(overruns), static_cast<unsigned long long>(line.droppedCount()));
    std::printf(
        "DTR dropped after the UART's last stop bit: median %.0f us (%.0f to %.0f); after the far end had the "
        "last byte: median %.0f us (%.0f to %.0f)\n",
        median(dtrAfterUart), *std::min_element(dtrAfterUart.begin(), dtrAfterUart.end()),
        *std::max_element(dtrAfterUart.begin(), dtrAfterUart.end()), median(dtrAfterFarEnd),
        *std::min_element(dtrAfterFarEnd.begin(), dtrAfterFarEnd.end()),
        *std::max_element(dtrAfterFarEnd.begin(), dtrAfterFarEnd.end()));
    return lost == 0 ? 0 : 1;
}
