// The sweep's figures, run by hand: the window's own Set, TakeHex and Send through the exchange
// engine, on the emulated 16550A, against a station on the wire that answers only at its own
// 19200 8E1 and address 17, as a device whose settings are lost would.
//
//   scan_bench [--probes N] [--latency MS] [--full] [--load N]
//
// 1. Each rate at 8N1 and 8E1: N probes to stations that are not there, each probe's time from
//    its send to the next against its line time (the request's 8 characters and the answer's 7)
//    and against the wait the sweep gives it.
// 2. The default sweep where nothing answers (18 rates x 4 formats x 247 stations): from the
//    times per probe measured in 1 (8O1 and 8N2 have 8E1's eleven bits), beside the sweep's own
//    estimate; with --full the whole sweep is run as well, which takes hours.
// 3. The default sweep against the station: with --scan-first, run in full; without it, the
//    sweep where nothing answers and what the station found costs beyond its probe.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "app/headless.h"
#include "bench/support/background_load.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "exchange/scan.h"
#include "frame/crc.h"
#include "platform/clock.h"
#include "uart/line_format.h"
#include "uart/uart.h"

#include <QApplication>
#include <QMetaObject>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarvix;

namespace {

constexpr std::uint8_t kAddress = 17;
constexpr std::int64_t kStationLatencyNs = 1'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> f) {
    const std::uint16_t crc = Crc16(f.data(), static_cast<std::int32_t>(f.size()));
    f.push_back(crc & 0xFF);
    f.push_back(crc >> 8);
    return f;
}

// The device on the wire: it hears what the part sends only when the line runs at its own rate
// and format, and answers the requests to its address a millisecond after the silence.
class Station final : public LineEnd {
public:
    explicit Station(LineFormat own) : own_(own), thread_([this] { run(); }) {}
    ~Station() override {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void connect(LineReceiver* receiver) override { receiver_ = receiver; }
    void transmit(std::uint8_t byte, std::int64_t, std::int64_t endNs) override {
        {
            std::lock_guard g(m_);
            heard_.push_back({byte, endNs, readable_});
        }
        cv_.notify_all();
    }
    void lineSettings(const LineFormat& f) override {
        std::lock_guard g(m_);
        readable_ = f.baud == own_.baud && FrameShapeText(f) == FrameShapeText(own_);
    }

private:
    struct Heard {
        std::uint8_t byte;
        std::int64_t endNs;
        bool readable;
    };

    void run() {
        std::vector<std::uint8_t> request;
        std::unique_lock g(m_);
        while (!stop_) {
            cv_.wait(g, [&] { return stop_ || !heard_.empty(); });
            while (!heard_.empty()) {
                const Heard h = heard_.front();
                heard_.pop_front();
                if (!h.readable) {
                    request.clear();
                    continue;
                }
                request.push_back(h.byte);
                const std::size_t length = requestLength(request);
                if (length == 0) request.clear();
                if (request.size() < length) continue;
                const std::vector<std::uint8_t> answer = answerTo(request);
                request.clear();
                g.unlock();
                // The part shifts them in back to back from the time given.
                const std::int64_t at = h.endNs + 4 * CharacterTimeNs(own_) + kStationLatencyNs;
                receiver_->receive({answer, at});
                g.lock();
            }
        }
    }

    static std::size_t requestLength(const std::vector<std::uint8_t>& r) {
        if (r.size() < 2) return 2;
        return r[1] == 3 || r[1] == 4 ? 8 : r[1] == 17 ? 4 : r[1] == 43 ? 7 : 0;
    }

    static std::vector<std::uint8_t> answerTo(const std::vector<std::uint8_t>& r) {
        if (r[0] != kAddress || !CrcGood(r)) return {};
        switch (r[1]) {
            case 3: return withCrc({kAddress, 3, 2, 0x12, 0x34});
            case 43:
                return withCrc({kAddress, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 4,   'A', 'C',
                                'M',      'E',  0x01, 2,    'X',  '1',  0x02, 3,    '2',  '.', '3'});
            case 17: return withCrc({kAddress, 0x11, 0x03, 0xB4, 0xFF, 'X'});
            default: return withCrc({kAddress, static_cast<std::uint8_t>(r[1] | 0x80), 1});
        }
    }

    LineFormat own_;
    LineReceiver* receiver_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Heard> heard_;
    bool readable_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class PrintedReport final : public ErrorReport {
public:
    void show(const std::string& message) override { std::fprintf(stderr, "window report: %s\n", message.c_str()); }
};

struct Args {
    int probes = 10;
    std::int64_t latencyNs = kScanDefaultLatencyNs;
    bool full = false;
    int load = 0;
};

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--probes" && hasValue)
            a.probes = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--latency" && hasValue)
            a.latencyNs = std::int64_t{std::atoi(argv[++i])} * kNsPerMs;
        else if (arg == "--load" && hasValue)
            a.load = std::atoi(argv[++i]);
        else if (arg == "--full")
            a.full = true;
        else {
            std::fprintf(stderr, "usage: scan_bench [--probes N] [--latency MS] [--full] [--load N]\n");
            std::exit(2);
        }
    }
    return a;
}

double ms(std::int64_t ns) { return static_cast<double>(ns) / kNsPerMs; }

// The measurements, on a thread of their own while the window's loop runs the form's steps.
void measure(const Args& args, ExchangeEngine& engine, FormSender& sender, const LineFormat& start) {
    Clock& clock = SteadyClock::instance();
    // Each probe's start, from the sweep's progress: a probe's time runs from its send to the next.
    std::vector<std::int64_t> starts;
    const auto sweep = [&](ScanSettings s) {
        s.latencyNs = args.latencyNs;
        s.startLine = start;
        starts.clear();
        ScanEvents events;
        events.progress = [&](const ScanProgress&) { starts.push_back(clock.nowNs()); };
        ScanRunner runner(engine, sender, clock, s, events);
        return runner.run();
    };

    std::printf("1. time per probe where nothing answers (%d probes each, latency %.0f ms)\n", args.probes,
                ms(args.latencyNs));
    std::printf("  rate    format  line ms  wait ms  probe ms  probe/line  beyond wait ms  estimate ms\n");
    std::map<std::pair<std::uint32_t, int>, std::int64_t> perProbe;  // rate, bits -> ns
    for (const std::uint32_t rate : ScanDefaultRates()) {
        for (const char* shape : {"8N1", "8E1"}) {
            ScanSettings s;
            s.rates = {rate};
            s.shapes = ParseScanShapes(shape);
            s.stations.clear();
            // One more than timed: the last probe's time ends at the next one's send.
            for (int i = 0; i <= args.probes; ++i) s.stations.push_back(static_cast<std::uint8_t>(200 + i));
            sweep(s);
            const LineFormat line = ScanLine(rate, FrameShapeFromText(shape));
            const std::int64_t c = CharacterTimeNs(line);
            const std::int64_t probeNs = (starts.back() - starts.front()) / args.probes;
            perProbe[{rate, shape[1] == 'N' ? 10 : 11}] = probeNs;
            const std::int64_t lineNs = 15 * c;
            const std::int64_t waitNs = ScanReplyWaitNs(line, 7, args.latencyNs);
            std::printf("  %-6u  %-6s  %7.2f  %7.2f  %8.2f  %10.1f  %14.2f  %11.2f\n", rate, shape, ms(lineNs),
                        ms(waitNs), ms(probeNs), static_cast<double>(probeNs) / static_cast<double>(lineNs),
                        ms(probeNs - 8 * c - waitNs), ms(ScanProbeNs(line, args.latencyNs)));
        }
    }

    ScanSettings all;
    all.latencyNs = args.latencyNs;
    std::int64_t fromMeasured = 0;
    for (const LineFormat& l : ScanOrder(all)) {
        const int bits = l.parity == Parity::None && l.stopBits == StopBits::One ? 10 : 11;
        fromMeasured += 247 * perProbe[{l.baud, bits}];
    }
    std::printf("\n2. the default sweep where nothing answers: %zu settings x 247 stations = %zu probes\n",
                ScanOrder(all).size(), ScanOrder(all).size() * 247);
    std::printf("  from the probe times measured: %s; the sweep's own estimate: %s\n",
                ScanDurationText(fromMeasured).c_str(), ScanDurationText(EstimateScanNs(all)).c_str());
    if (args.full) {
        const ScanResult r = sweep(all);
        std::printf("  run in full: %s, %zu probes, %zu found\n", ScanDurationText(r.elapsedNs).c_str(), r.probes,
                    r.finds.size());
    }

    std::printf("\n3. the default sweep against station 17 at 19200 8E1\n");
    ScanSettings first;
    first.firstOnly = true;
    const ScanResult r = sweep(first);
    if (r.finds.empty()) {
        std::printf("  NOT FOUND\n");
    } else {
        std::printf("  %s\n", ScanFindText(r.finds.front()).c_str());
        std::printf("  --scan-first: found after %s and %zu probes; %s\n", ScanDurationText(r.elapsedNs).c_str(),
                    r.probes, ScanEndText(r, first).c_str());
    }
    ScanSettings one;
    one.rates = {19200};
    one.shapes = ParseScanShapes("8E1");
    one.stations = {kAddress, 200};
    sweep(one);
    const std::int64_t foundNs = starts[1] - starts[0];
    const std::int64_t silentNs = perProbe[{19200, 11}];
    std::printf(
        "  the station found: its probe and questions (43/14, 17) %.1f ms, where a silent probe takes %.1f ms\n",
        ms(foundNs), ms(silentNs));
    std::printf("  without --scan-first: the whole sweep, about %s\n",
                ScanDurationText(fromMeasured + foundNs - silentNs).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bench::BackgroundLoad load(args.load);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Clock& clock = SteadyClock::instance();
    EmulatedUart uart(clock, std::make_unique<Station>(ScanLine(19200, FrameShapeFromText("8E1"))));
    const UartBinding bound(&uart);
    PrintedReport report;
    int rc = 0;
    {
        TFormTarvix form(MakeEmulatedComm(uart), &report);
        form.FormCreate(std::nullopt);
        FormSender sender(form);
        ExchangeEngine engine(clock, sender, {});
        uart.trace().setListener(&engine);
        std::printf(
            "scan bench: emulated 16550A, a station at 19200 8E1, address 17, answering 1 ms after the "
            "silence%s\n\n",
            args.load ? (", " + std::to_string(args.load) + " busy threads beside").c_str() : "");
        std::thread worker([&] {
            measure(args, engine, sender, ScanLine(9600, LineFormat{}));
            QMetaObject::invokeMethod(
                qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
        });
        rc = QApplication::exec();
        worker.join();
        uart.trace().setListener(nullptr);
        form.shutdown();
    }
    return rc;
}
