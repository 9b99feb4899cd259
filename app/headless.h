// app: the form's sender for the exchange engine, the engine and job host over it for the form's
// line, and the headless run: one job on the host, its end the program's exit code.
#pragma once

#include "app/error_report.h"
#include "exchange/exchange.h"
#include "exchange/host.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    std::optional<std::vector<std::uint8_t>> send(const std::string& hex) override;
    bool setLine(const LineFormat& format) override;
    // Any thread: a send waiting for the window's thread gives up.
    void stop() override;

private:
    // Runs `step` on the window's thread and waits for it (or for a stop); false when stopped.
    bool onWindow(const std::function<void()>& step);

    TFormTarvix& form_;
    std::mutex lock_;
    std::condition_variable done_;
    bool stopping_ = false;
};

// The rate and frame shape the window has set: the rate as its list names it (2000, not the
// 2021 the divisor runs at), the shape as line set-up programmed it. On the window's thread.
LineFormat WindowLine(const TFormTarvix& form);

// "tarvix: TEXT" on standard error: what the host and its jobs say.
void NoteOnStandardError(const std::string& text);

// The form's line as the exchanges reach it: its sender, the engine the line tells, and the host
// every job runs on. Closed (host.close()) before the form goes.
struct FormExchange {
    FormExchange(TFormTarvix& form, Clock& clock, ExchangeEngine::Settings engineSettings,
                 ExchangeHost::Settings hostSettings);
    FormSender sender;
    ExchangeEngine engine;
    ExchangeHost host;
};

// A run without the window: one job on the host. Its end ends the event loop with the job's
// code; a stop (the program ending) ends nothing.
class HeadlessRun {
public:
    HeadlessRun(StandardErrorReport& report, ExchangeHost& host) : report_(report), host_(host) {}
    // On the event loop: the job `make` gives is posted. Where start-up or Set failed already
    // (and said why), nothing is made or asked: the loop ends with 1.
    void start(const std::function<HostJob()>& make);

private:
    static void finish(int code);

    StandardErrorReport& report_;
    ExchangeHost& host_;
};

}  // namespace tarvix
