/*
 * Times the window's first paint. msSinceProcessStart reads the process's start tick from
 * /proc/self/stat and subtracts it from the boot-time clock. FirstPaint, as an event filter,
 * reacts to the first Paint event by queuing a report of that time and of the time since main. It
 * writes the report to standard output and ends the loop with 0, or with 1 if the write failed.
 */
#include "app/startup_time.h"

#include "app/signals.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <unistd.h>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tarvix {

double msSinceProcessStart() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or a ')', so the last ')' ends it;
    // the next field starts two characters on.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Counting starts at 3, the first field after the name, so n reaches 22 on the start time; for
    // example 12345 ticks at 100 per second is 123.45 s after boot.
    for (int n = 3; n <= 22 && rest >> field; ++n)
        if (n == 22) {
            timespec now{};
            clock_gettime(CLOCK_BOOTTIME, &now);
            const double startS = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
            return (now.tv_sec + now.tv_nsec / 1e9 - startS) * 1e3;
        }
    return -1;
}

bool FirstPaint::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Paint && !seen_) {
        seen_ = true;
        // Queued, so the paint and its flush to the screen finish first.
        QTimer::singleShot(0, [this] {
            const double sinceMain =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mainStarted_).count();
            char text[160];
            std::snprintf(text, sizeof text,
                          "tarvix: window shown after %.0f ms (process start, /proc/self/stat; "
                          "%.1f ms since main)\n",
                          msSinceProcessStart(), sinceMain);
            // The report is this run's only output: one that could not be written is a failed run.
            QApplication::exit(WriteStandardOutput(text) ? 0 : 1);
        });
    }
    // The paint itself always goes on as usual.
    return false;
}

}  // namespace tarvix
