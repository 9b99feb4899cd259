// app: the headless exchange: the window's own start-up, Set, TakeHex and Send, without showing it,
// each answer taken from the line log and judged by its end and its CRC.
#pragma once

#include "app/error_report.h"
#include "trace/frame_splitter.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tarvix {

class Clock;
class TFormTarvix;

// What the handlers report goes to standard error, counted, so the exchange can tell that
// the step it ran failed.
class StandardErrorReport final : public ErrorReport {
public:
    void show(const std::string& message) override;
    int shown() const { return shown_; }

private:
    int shown_ = 0;
};

class HeadlessExchange {
public:
    struct Settings {
        std::string hex;
        int repeat = 1;
        std::chrono::milliseconds interval{1000};
        std::optional<std::chrono::milliseconds> replyTimeout;  // none: one that fits the rate
        // Whether the line can carry a frame yet (a device program opened the pty).
        std::function<bool()> lineReady;
        // How far behind the line the log tells a frame: the log's hold and its period.
        std::chrono::milliseconds logLag{200};
    };

    // The form has run FormCreate (and Set) already; its report is `report`.
    HeadlessExchange(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Settings settings);

    // Any thread: each frame the log wrote.
    void frameLogged(const LoggedFrame& frame);
    // On the event loop; ends it with 0 when every answer came whole with a good CRC, else 1.
    void start();

    // The default reply time-out at a character time: a second and the longest Modbus RTU frame.
    static std::chrono::milliseconds DefaultReplyTimeout(std::int64_t characterNs);

private:
    enum class Step { WaitLine, Send, WaitAnswer, Pause };
    void tick();
    void send();
    void judge(const std::optional<LoggedFrame>& answer);
    void finish(int code);

    TFormTarvix& form_;
    StandardErrorReport& report_;
    Clock& clock_;
    Settings settings_;
    QTimer timer_;
    Step step_ = Step::WaitLine;
    int sent_ = 0;
    int failed_ = 0;
    std::int64_t stepStartNs_ = 0;
    std::int64_t sendStartNs_ = 0;
    std::int64_t sendEndNs_ = 0;
    std::int64_t timeoutNs_ = 0;

    std::mutex lock_;
    std::deque<LoggedFrame> answers_;
};

}  // namespace tarvix
