// The sweep's figures, run by hand: the window's own Set, TakeHex and Send through the exchange
// engine, on the emulated 16550A, against a station on the wire that answers only at its own
// 19200 8E1 and address 17 (or 1), as a device whose settings are lost would.
//
//   scan_bench [--probes N] [--full | --full-fast] [--load N]
//
// 1. Each rate at 8N1 and 8E1, at the quick pass's allowance and the full one: N probes to
//    stations that are not there (3 below 1200), each probe's time from its send to the next
//    against its bound, the request's 8 characters, the silence and the allowance.
//    Where a silent probe's time beyond its bound goes, at 115200 and 9600: the engine's wait
//    for a quiet line, the form's steps beside the request's line time, the request's end to the
//    engine's return beyond the wait for a first byte.
// 2. What a Set costs, and the default sweep where nothing answers (18 rates x 4 formats x 247
//    stations, both passes): from the times measured in 1 (8O1 and 8N2 have 8E1's eleven bits),
//    the rates of 1200 and up apart, beside the sweep's own estimate; --full runs it, for hours;
//    --full-fast runs it over the rates of 1200 and up only, with the station silent.
// 3. The default sweep with --scan-first against the station at address 1 and at 17.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "app/headless.h"
#include "bench/support/background_load.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "exchange/scan.h"
#include "frame/crc.h"
#include "frame/modbus_request.h"
#include "platform/clock.h"
#include "trace/frame_splitter.h"
#include "uart/line_format.h"
#include "uart/uart.h"

#include <QApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace tarvix;

namespace {

constexpr std::uint8_t kAddress = 17;
constexpr std::uint32_t kFewProbesBelow = 1200;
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
    void setAddress(std::uint8_t a) { address_ = a; }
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

    std::vector<std::uint8_t> answerTo(const std::vector<std::uint8_t>& r) const {
        const std::uint8_t a = address_;
        if (r[0] != a || !CrcGood(r)) return {};
        switch (r[1]) {
            case 3: return withCrc({a, 3, 2, 0x12, 0x34});
            case 43:
                return withCrc({a,   0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 4,   'A', 'C',
                                'M', 'E',  0x01, 2,    'X',  '1',  0x02, 3,    '2',  '.', '3'});
            case 17: return withCrc({a, 0x11, 0x03, 0xB4, 0xFF, 'X'});
            default: return withCrc({a, static_cast<std::uint8_t>(r[1] | 0x80), 1});
        }
    }

    LineFormat own_;
    std::atomic<std::uint8_t> address_{kAddress};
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

// The form's sender, with the start of its last send noted.
class TimedSender final : public ExchangeSender {
public:
    TimedSender(ExchangeSender& inner, Clock& clock) : inner_(inner), clock_(clock) {}
    std::optional<std::vector<std::uint8_t>> send(const std::string& hex) override {
        startNs = clock_.nowNs();
        return inner_.send(hex);
    }
    bool setLine(const LineFormat& format) override { return inner_.setLine(format); }
    void stop() override { inner_.stop(); }
    std::string lineRefusal(const LineFormat& format) override { return inner_.lineRefusal(format); }

    std::atomic<std::int64_t> startNs{0};

private:
    ExchangeSender& inner_;
    Clock& clock_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size() - 1) + 0.5))];
}

struct Args {
    int probes = 10;
    bool full = false;
    bool fullFast = false;
    int load = 0;
};

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--probes" && hasValue)
            a.probes = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--load" && hasValue)
            a.load = std::atoi(argv[++i]);
        else if (arg == "--full")
            a.full = true;
        else if (arg == "--full-fast")
            a.fullFast = true;
        else {
            std::fprintf(stderr, "usage: scan_bench [--probes N] [--full | --full-fast] [--load N]\n");
            std::exit(2);
        }
    }
    return a;
}

double ms(std::int64_t ns) { return static_cast<double>(ns) / kNsPerMs; }

// The measurements, on a thread of their own while the window's loop runs the form's steps.
void measure(const Args& args, ExchangeEngine& engine, TimedSender& sender, Station& station, const LineFormat& start) {
    Clock& clock = SteadyClock::instance();
    // Each probe's start, from the sweep's progress: a probe's time runs from its send to the next.
    std::vector<std::int64_t> starts;
    const auto sweep = [&](ScanSettings s) {
        s.startLine = start;
        starts.clear();
        ScanEvents events;
        events.progress = [&](const ScanProgress&) { starts.push_back(clock.nowNs()); };
        ScanRunner runner(engine, sender, clock, s, events);
        return runner.run();
    };

    const ScanSettings defaults;
    const std::vector<std::int64_t> latencies = ScanPassLatencies(defaults);
    std::printf("1. time per probe where nothing answers (%d probes each, %d below %u)\n", args.probes,
                std::min(args.probes, 3), kFewProbesBelow);
    std::printf("  rate    format  allow ms  bound ms  probe ms  probe/bound  beyond ms  estimate ms\n");
    // allowance, rate, bits -> ns
    std::map<std::tuple<std::int64_t, std::uint32_t, int>, std::int64_t> perProbe;
    double worst = 0;
    for (const std::uint32_t rate : ScanDefaultRates()) {
        for (const std::int64_t latency : latencies) {
            for (const char* shape : {"8N1", "8E1"}) {
                ScanSettings s;
                s.rates = {rate};
                s.shapes = ParseScanShapes(shape);
                s.latencyNs = latency;
                s.quickLatencyNs.reset();
                s.stations.clear();
                const int probes = rate < kFewProbesBelow ? std::min(args.probes, 3) : args.probes;
                // One more than timed: the last probe's time ends at the next one's send.
                for (int i = 0; i <= probes; ++i) s.stations.push_back(static_cast<std::uint8_t>(200 + i));
                sweep(s);
                const LineFormat line = ScanLine(rate, FrameShapeFromText(shape));
                const std::int64_t c = CharacterTimeNs(line);
                const std::int64_t probeNs = (starts.back() - starts.front()) / probes;
                perProbe[{latency, rate, shape[1] == 'N' ? 10 : 11}] = probeNs;
                const std::int64_t boundNs = 8 * c + ModbusGapNs(c, rate) + latency;
                const double over = static_cast<double>(probeNs) / static_cast<double>(boundNs);
                worst = std::max(worst, over);
                std::printf("  %-6u  %-6s  %8.0f  %8.2f  %8.2f  %11.2f  %9.2f  %11.2f\n", rate, shape, ms(latency),
                            ms(boundNs), ms(probeNs), over, ms(probeNs - boundNs), ms(ScanProbeNs(line, latency)));
            }
        }
    }
    std::printf("  the worst probe over its bound: %.2f\n", worst);

    // Straight through the engine, as the sweep asks, with each leg timed.
    constexpr int kLegProbes = 200;
    std::printf("\n   where a silent probe's time goes at %lld ms (%d probes each; median / 99th, ms)\n",
                static_cast<long long>(latencies.front() / kNsPerMs), kLegProbes);
    std::printf(
        "  rate    format  quiet wait    send to the request's end    the request's end to the    whole probe\n"
        "                                beyond its line time         return beyond the wait      beyond the bound\n");
    for (const std::uint32_t rate : {115200u, 9600u}) {
        const LineFormat line = ScanLine(rate, FrameShapeFromText("8N1"));
        sender.setLine(line);
        const std::int64_t c = CharacterTimeNs(line);
        const std::int64_t firstByteNs = ScanFirstByteNs(line, latencies.front());
        const std::int64_t replyNs = ScanReplyWaitNs(line, 7, latencies.front());
        std::vector<double> quiet, form, after, whole;
        for (int i = 0; i <= kLegProbes; ++i) {
            ModbusRequest r;
            r.station = 200;
            r.function = 3;
            r.count = 1;
            const std::vector<std::uint8_t> frame = ModbusRequestFrame(r);
            const std::string hex = HexPairs(std::span(frame).first(frame.size() - 2));
            const std::int64_t from = clock.nowNs();
            const ExchangeOutcome o = engine.exchange(hex, replyNs, firstByteNs);
            const std::int64_t to = clock.nowNs();
            if (i == 0) continue;  // the first follows the Set
            const auto lineNs = static_cast<std::int64_t>(frame.size()) * c;
            quiet.push_back(ms(sender.startNs - from));
            form.push_back(ms(o.requestEndNs - sender.startNs - lineNs));
            after.push_back(ms(to - o.requestEndNs - firstByteNs));
            whole.push_back(ms(to - from - (lineNs + ModbusGapNs(c, rate) + latencies.front())));
        }
        std::printf("  %-6u  8N1     %4.2f / %4.2f   %12.2f / %5.2f   %19.2f / %5.2f   %9.2f / %5.2f\n", rate,
                    median(quiet), percentile99(quiet), median(form), percentile99(form), median(after),
                    percentile99(after), median(whole), percentile99(whole));
    }

    // A Set to and fro between two settings, as the likely order's first rounds do.
    constexpr int kSets = 20;
    const std::int64_t setFrom = clock.nowNs();
    for (int i = 0; i < kSets; ++i) sender.setLine(ScanLine(i % 2 ? 9600 : 19200, FrameShapeFromText("8E1")));
    const std::int64_t setNs = (clock.nowNs() - setFrom) / kSets;

    ScanSettings all;
    all.setNs = setNs;
    std::int64_t fromMeasured = 0, fast = 0;
    const std::vector<LineFormat> order = ScanOrder(all);
    const std::vector<ScanStep> steps = ScanSteps(all);
    for (const std::int64_t latency : latencies) {
        std::optional<std::size_t> at;
        for (const ScanStep& step : steps) {
            const LineFormat& l = order[step.setting];
            const int bits = l.parity == Parity::None && l.stopBits == StopBits::One ? 10 : 11;
            const std::int64_t t = perProbe[{latency, l.baud, bits}] + (at == step.setting ? 0 : setNs);
            at = step.setting;
            fromMeasured += t;
            if (l.baud >= kScanSlowBelow) fast += t;
        }
    }
    std::printf(
        "\n2. a Set takes %.2f ms; the default sweep where nothing answers: %zu settings x 247 stations x "
        "%zu passes = %zu probes\n",
        ms(setNs), order.size(), latencies.size(), ScanPlannedProbes(all));
    std::printf(
        "  from the probe times measured: %s, the rates of %u and up %s, below %s; the sweep's own estimate: "
        "%s (below %u: %s)\n",
        ScanDurationText(fromMeasured).c_str(), kScanSlowBelow, ScanDurationText(fast).c_str(),
        ScanDurationText(fromMeasured - fast).c_str(), ScanDurationText(EstimateScanNs(all)).c_str(), kScanSlowBelow,
        ScanDurationText(EstimateScanSlowNs(all)).c_str());
    if (args.fullFast) {
        ScanSettings fastRates = all;
        std::erase_if(fastRates.rates, [](std::uint32_t r) { return r < kScanSlowBelow; });
        station.setAddress(0);  // asked by no probe: nothing answers
        const ScanResult r = sweep(fastRates);
        station.setAddress(kAddress);
        std::printf("  the rates of %u and up run in full: %s, %zu probes, %zu found; the sweep's own estimate %s\n",
                    kScanSlowBelow, ScanDurationText(r.elapsedNs).c_str(), r.probes, r.finds.size(),
                    ScanDurationText(EstimateScanNs(fastRates)).c_str());
    }
    if (args.full) {
        const ScanResult r = sweep(all);
        std::printf("  run in full: %s, %zu probes, %zu found\n", ScanDurationText(r.elapsedNs).c_str(), r.probes,
                    r.finds.size());
    }

    std::printf("\n3. the default sweep with --scan-first against the station at 19200 8E1\n");
    for (const std::uint8_t address : {std::uint8_t{1}, kAddress}) {
        station.setAddress(address);
        ScanSettings first;
        first.firstOnly = true;
        const ScanResult r = sweep(first);
        if (r.finds.empty()) {
            std::printf("  address %u: NOT FOUND\n", address);
            continue;
        }
        std::printf("  address %u: found after %s and %zu probes (pass %zu); %s\n", address,
                    ScanDurationText(r.elapsedNs).c_str(), r.probes, r.passes, ScanEndText(r, first).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bench::BackgroundLoad load(args.load);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Clock& clock = SteadyClock::instance();
    auto owned = std::make_unique<Station>(ScanLine(19200, FrameShapeFromText("8E1")));
    Station& station = *owned;
    EmulatedUart uart(clock, std::move(owned));
    const UartBinding bound(&uart);
    PrintedReport report;
    int rc = 0;
    {
        TFormTarvix form(MakeEmulatedComm(uart), &report);
        form.FormCreate(std::nullopt);
        FormSender formSender(form);
        TimedSender sender(formSender, clock);
        ExchangeEngine engine(clock, sender, {});
        uart.trace().setListener(&engine);
        std::printf(
            "scan bench: emulated 16550A, a station at 19200 8E1, address 17, answering 1 ms after the "
            "silence%s\n\n",
            args.load ? (", " + std::to_string(args.load) + " busy threads beside").c_str() : "");
        std::thread worker([&] {
            measure(args, engine, sender, station, ScanLine(9600, LineFormat{}));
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
