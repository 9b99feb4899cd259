// The Plan tab's cost by plan size: building the rows and showing them, then a run's worth of
// verdicts (each step's "running…" and "pass"), at 1,000, 10,000 and 95,000 steps (about the most
// a plan under the 1 MiB cap holds), with every tenth step inside a repeat.
// Run by hand: ./plan_panel_bench [--steps N] (offscreen unless QT_QPA_PLATFORM says otherwise).
#include "view/plan_panel.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tarvix;
using Ms = std::chrono::duration<double, std::milli>;

std::vector<PlanPanel::Entry> Steps(int n) {
    std::vector<PlanPanel::Entry> steps;
    steps.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (i % 10 == 0)
            steps.push_back({"repeat 3", "3 times", 0, false});
        else
            steps.push_back({"read step " + std::to_string(i), "read-holding 1 0 10", 1, true});
    }
    return steps;
}

void Measure(int n) {
    const std::vector<PlanPanel::Entry> steps = Steps(n);
    PlanPanel panel({});
    panel.resize(640, 480);
    const auto start = std::chrono::steady_clock::now();
    panel.setPlan("bench (bench.yaml)", steps);
    panel.show();
    QApplication::processEvents();
    const Ms built = std::chrono::steady_clock::now() - start;

    const auto run = std::chrono::steady_clock::now();
    panel.setRunning(true);
    for (int i = 0; i < n; ++i) {
        panel.setVerdict(i, PlanPanel::Verdict::Running);
        panel.setVerdict(i, PlanPanel::Verdict::Passed);
        if (i % 1000 == 0) QApplication::processEvents();  // the window draws as verdicts come
    }
    panel.setRunning(false);
    QApplication::processEvents();
    const Ms told = std::chrono::steady_clock::now() - run;

    const auto again = std::chrono::steady_clock::now();
    panel.clearVerdicts();
    panel.setPlan("bench (bench.yaml)", steps);  // Reload
    QApplication::processEvents();
    const Ms reloaded = std::chrono::steady_clock::now() - again;
    std::printf("%6d steps: built and shown %8.1f ms, every verdict told %8.1f ms, reloaded %8.1f ms\n", n,
                built.count(), told.count(), reloaded.count());
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<int> sizes = {1'000, 10'000, 95'000};
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--steps") == 0) sizes = {std::atoi(argv[i + 1])};
    for (const int n : sizes) Measure(n);
    return 0;
}
