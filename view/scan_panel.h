// view: the frame view's Sweep tab: the sweep's rates, formats, stations and latency, Start and
// Stop, a progress bar, and each station found as the sweep runs, a job on the line's host.
#pragma once

#include "exchange/host.h"
#include "exchange/scan.h"

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace tarvix {

class ScanPanel final : public QWidget {
public:
    using Dispatch = std::function<void(const std::function<void()>&)>;
    struct Settings {
        // Where the sweep runs; it outlives the panel, and whatever its sender waits for on the
        // window's thread is ended (the host's close) before the panel goes.
        ExchangeHost* host = nullptr;
        // The rate and shape the window has set, read at Start: the sweep sets it back.
        std::function<LineFormat()> currentLine;
        // Where a handler's failure goes (a field that does not parse); empty: not caught here.
        Dispatch dispatch;
    };

    explicit ScanPanel(Settings settings, QWidget* parent = nullptr);
    // Stops a running sweep and waits for its end.
    ~ScanPanel() override;

    // Start's handler: reads the fields (throws Exception for one that does not parse) and sweeps;
    // throws EHostBusy, and starts nothing, where another job runs on the line.
    void start();
    // Stop's handler: the running probe ends at once and the line is set back. Another panel's
    // job is left alone.
    void stop();
    bool running() const { return running_; }

    QLineEdit* ratesEdit() const { return rates_; }
    QLineEdit* formatsEdit() const { return formats_; }
    QLineEdit* stationsEdit() const { return stations_; }
    QSpinBox* latencyBox() const { return latency_; }
    QCheckBox* firstBox() const { return first_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* stopButton() const { return stop_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* statusLabel() const { return status_; }
    QPlainTextEdit* resultsView() const { return results_; }

private:
    void build();
    void run(const std::function<void()>& handler);
    // From the sweep's thread to the window's.
    void post(std::function<void()> call);
    void finished(const ScanResult& result, const ScanSettings& swept);
    void showRunning(bool running);

    Settings settings_;
    bool running_ = false;  // the window's thread only
    ExchangeHost::JobId job_ = 0;

    QLineEdit *rates_ = nullptr, *formats_ = nullptr, *stations_ = nullptr;
    QSpinBox* latency_ = nullptr;
    QCheckBox* first_ = nullptr;
    QPushButton *start_ = nullptr, *stop_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QPlainTextEdit* results_ = nullptr;
};

}  // namespace tarvix
