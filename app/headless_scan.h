// app: the sweep without the window (--scan): the form's own Set, TakeHex and Send through the
// engine, each station found on standard output, the progress on standard error.
#pragma once

#include "app/headless.h"
#include "exchange/scan.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace tarvix {

class Clock;
class TFormTarvix;

// The rate and frame shape the window has set: the rate as its list names it (2000, not the
// 2021 the divisor runs at), the shape as line set-up programmed it. On the window's thread.
LineFormat WindowLine(const TFormTarvix& form);

class HeadlessScan final : public HeadlessRun {
public:
    struct Settings {
        ScanSettings scan;  // its start line is taken from the window at start()
        bool jsonl = false;
        // Whether the line can carry a frame yet (a device program opened the pty); any thread.
        std::function<bool()> lineReady;
    };

    // The form has run FormCreate (and Set) already; its report is `report`.
    HeadlessScan(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Settings settings);
    ~HeadlessScan() override;

    ExchangeEngine& engine() override { return engine_; }
    // Says the sweep's estimated time, then sweeps; ends the event loop with 0 when a station
    // answered, 1 when none did.
    void start() override;
    void stop() override;

private:
    void run();
    void progress(const ScanProgress& p);
    void finish(int code);

    TFormTarvix& form_;
    StandardErrorReport& report_;
    Clock& clock_;
    Settings settings_;
    FormSender sender_;
    ExchangeEngine engine_;
    std::unique_ptr<ScanRunner> runner_;
    std::atomic<bool> stopping_{false};
    std::int64_t lastProgressNs_ = 0;
    std::size_t lastSetting_ = static_cast<std::size_t>(-1);  // the furthest setting told in this pass
    std::size_t lastPass_ = 0;
    std::thread thread_;
};

}  // namespace tarvix
