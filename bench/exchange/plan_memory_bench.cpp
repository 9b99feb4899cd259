// The big plan's memory, run by hand: 16 nested repeats around `wait: 0s` (3^14 x 2 = 9,565,938
// steps, just under the most a plan may run), run as a plan job runs it (each step told, noted nowhere, streamed into a
// JUnit report), with the process's resident size every second. Bounded, it stays flat however many steps have run.
//
//   plan_memory_bench [--seconds N] [--report PATH]   (10 s; the report in /tmp)
#include "exchange/exchange.h"
#include "exchange/junit.h"
#include "exchange/plan.h"
#include "exchange/plan_runner.h"
#include "platform/clock.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace tarvix;

namespace {

// Nothing here is sent: the plan only waits.
class NoLine final : public ExchangeSender {
public:
    std::optional<std::vector<std::uint8_t>> send(const std::string&) override { return std::nullopt; }
    bool setLine(const LineFormat&) override { return true; }
};

double ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    std::string report = "/tmp/tarvix-plan-memory-bench.xml";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--report") == 0) report = argv[i + 1];
    }
    std::string yaml = "name: big\nsteps:\n";
    for (int d = 0; d < 16; ++d)
        yaml += "  - " + std::string(2 * d, ' ') + "repeat: " + (d < 14 ? "3" : d == 14 ? "2" : "1") + "\n";
    yaml += "  - " + std::string(32, ' ') + "wait: 0s\n";
    for (int d = 15; d >= 0; --d) yaml += "  - " + std::string(2 * d, ' ') + "end\n";
    const Plan plan = ParsePlan(yaml, "big.yaml");

    Clock& clock = SteadyClock::instance();
    NoLine line;
    ExchangeEngine engine(clock, line, {});
    ReportFile file(report);
    JunitStream stream(file, plan.name, "big.yaml");
    const std::int64_t start = clock.nowNs();
    std::int64_t next = start + 1'000'000'000;
    std::int64_t steps = 0;
    std::printf("%8s %12s %10s\n", "seconds", "steps", "RSS MB");
    std::printf("%8d %12lld %10.1f\n", 0, 0LL, ResidentMb());
    PlanRunner::Settings s;
    s.told = [&](const StepResult& r) {
        stream.step(r);
        if (++steps % 4096 != 0) return;
        if (const std::int64_t now = clock.nowNs(); now >= next) {
            std::printf("%8lld %12lld %10.1f\n", static_cast<long long>((now - start) / 1'000'000'000),
                        static_cast<long long>(steps), ResidentMb());
            std::fflush(stdout);
            next += 1'000'000'000;
        }
    };
    s.stopping = [&] { return clock.nowNs() - start >= std::int64_t{seconds} * 1'000'000'000; };
    s.stopCause = [] { return std::string("stopped by the bench's time"); };
    s.notRun = [&](const StepResult& r) { stream.step(r); };
    s.keep = false;
    PlanRunner runner(engine, line, clock, s);
    const PlanResult result = runner.run(plan);
    stream.end(result);
    std::printf("%lld steps run, %lld told in all; report %s\n", static_cast<long long>(steps),
                static_cast<long long>(result.tally.tests), report.c_str());
    return 0;
}
