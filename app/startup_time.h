// app: --startup-time: how long after the process started the window was first painted.
#pragma once

#include <QObject>

#include <chrono>

class QEvent;

namespace tarvix {

// Milliseconds since the kernel started this process: its start time in /proc/self/stat
// (clock ticks since boot, 10 ms steps) against the boot-time clock. Negative if unreadable.
double msSinceProcessStart();

// An event filter for the window: on its first paint, reports and ends the event loop.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(std::chrono::steady_clock::time_point mainStarted) : mainStarted_(mainStarted) {}
    bool eventFilter(QObject*, QEvent* event) override;

private:
    std::chrono::steady_clock::time_point mainStarted_;
    bool seen_ = false;
};

}  // namespace tarvix
