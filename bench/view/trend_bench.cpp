// The Trend tab at its bound: what one more poll costs once every series holds its 100,000
// points (the oldest goes as the newest comes), for one value and for a float's four orders.
// Run by hand: ./trend_bench [--polls N] (offscreen unless QT_QPA_PLATFORM says otherwise).
#include "frame/modbus_request.h"
#include "view/trend_panel.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace tarvix;

double MicrosPerPoll(ValueChoice choice, int polls) {
    TrendPanel panel({{}, {}, {}, 0, TrendPanel::kPointLimit});
    panel.startPolling(ModbusRequestFrame(ParseModbusRequest("read-holding 1 0 2")), 1000);
    panel.stopPolling();
    panel.choose(choice);
    const std::size_t n = panel.watched().size();
    const auto values = [&](std::int64_t i) {
        std::vector<std::optional<RegisterValue>> v;
        for (std::size_t k = 0; k < n; ++k)
            v.push_back(RegisterValue{choice.type, panel.watched()[k].order,
                                      static_cast<std::uint64_t>(0x41200000 + (i % 1000) * 0x100)});
        return v;
    };
    const std::int64_t full = static_cast<std::int64_t>(TrendPanel::kPointLimit);
    // Filled while paused, drawn at once on resume, as a paused chart catches up.
    panel.setPaused(true);
    for (std::int64_t i = 0; i < full; ++i) panel.addPoint(i * 10'000'000, values(i));
    const auto resumed = std::chrono::steady_clock::now();
    panel.setPaused(false);
    const std::chrono::duration<double, std::milli> drawn = std::chrono::steady_clock::now() - resumed;
    std::printf("  resume with %lld polls kept: %.1f ms\n", static_cast<long long>(full), drawn.count());
    const auto start = std::chrono::steady_clock::now();
    // Drawn as the window draws: every tenth poll at 100 polls a second.
    for (std::int64_t i = full; i < full + polls; ++i) {
        panel.addPoint(i * 10'000'000, values(i));
        if (i % 10 == 0) panel.redraw();
    }
    panel.redraw();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / polls;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int polls = 2000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--polls") == 0) polls = std::atoi(argv[i + 1]);
    std::printf("one uint16 series of 100,000 points: %.1f us a poll, drawn every tenth\n",
                MicrosPerPoll({ValueType::Uint16, ""}, polls));
    std::printf("float32 in four orders, 100,000 points each: %.1f us a poll\n",
                MicrosPerPoll({ValueType::Float32, ""}, polls));
    return 0;
}
