// app: the headless exchange: the window's own start-up, Set, TakeHex and Send, without showing it,
// each exchange run by the exchange engine on a thread of its own and its outcome said on standard error.
#pragma once

#include "app/error_report.h"
#include "exchange/exchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvix {

class Clock;
class TFormTarvix;

// What the handlers report goes to standard error, counted, so the exchange can tell that
// the step it ran failed.
class StandardErrorReport final : public ErrorReport {
public:
    void show(const std::string& message) override;
    int shown() const { return shown_.load(); }

private:
    std::atomic<int> shown_{0};
};

// The engine's sender over the form: TakeHex and Send run on the window's thread, as a click
// would run them, while the engine's thread waits for them (or for a stop). A handler's failure
// is told by the form's own report (standard error headless, the message box in the window).
class FormSender final : public ExchangeSender {
public:
    explicit FormSender(TFormTarvix& form) : form_(form) {}
    // The form counts what its report showed, whichever report that is: this one is not needed.
    FormSender(TFormTarvix& form, StandardErrorReport& /*report*/) : form_(form) {}
    std::optional<std::vector<std::uint8_t>> send(const std::string& hex) override;
    bool setLine(const LineFormat& format) override;
    // Any thread: a send waiting for the window's thread gives up.
    void stop();

private:
    // Runs `step` on the window's thread and waits for it (or for a stop); false when stopped.
    bool onWindow(const std::function<void()>& step);

    TFormTarvix& form_;
    std::mutex lock_;
    std::condition_variable done_;
    bool stopping_ = false;
};

// A run without the window (the --send exchanges, the sweep), each a small runner of steps on the
// engine, on a thread of its own.
// Waits until the line can carry a frame (a device program opened the pty), in a headless run's
// thread. False when stopped, or after 10 s with none, which it says on standard error.
bool WaitForLine(Clock& clock, const std::function<bool()>& lineReady, const std::atomic<bool>& stopping);

class HeadlessRun {
public:
    virtual ~HeadlessRun() = default;
    // What the line tells the engine.
    virtual ExchangeEngine& engine() = 0;
    // On the event loop; ends it with the run's exit code.
    virtual void start() = 0;
    // Before the event loop's end is acted on: the run stops and its thread ends.
    virtual void stop() = 0;
};

class HeadlessExchange final : public HeadlessRun {
public:
    struct Settings {
        std::string hex;
        int repeat = 1;
        std::chrono::milliseconds interval{1000};
        std::optional<std::chrono::milliseconds> replyTimeout;  // none: one that fits the rate
        // Whether the line can carry a frame yet (a device program opened the pty); any thread.
        std::function<bool()> lineReady;
        // Instead of `hex`: the steps of a plan, run over the same engine and sender on the
        // exchanges' thread once the line is ready; returns the exit code. `stopping` turns true
        // when the run is to end.
        std::function<int(ExchangeEngine&, ExchangeSender&, const std::atomic<bool>& stopping)> steps;
    };

    // The form has run FormCreate (and Set) already; its report is `report`.
    HeadlessExchange(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Settings settings);
    ~HeadlessExchange() override;

    ExchangeEngine& engine() override { return engine_; }
    // Ends the event loop with 0 when every answer came whole and right, else 1.
    void start() override;
    void stop() override;

private:
    void run();
    void finish(int code);

    TFormTarvix& form_;
    StandardErrorReport& report_;
    Clock& clock_;
    Settings settings_;
    FormSender sender_;
    ExchangeEngine engine_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tarvix
