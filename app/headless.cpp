#include "app/headless.h"

#include "app/form_tarvix.h"
#include "platform/clock.h"
#include "uart/uart.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include <iostream>

namespace tarvix {
namespace {

// A device program that never opens the pty: the script hears so instead of waiting for ever.
constexpr std::int64_t kLineReadyWithinNs = 10'000'000'000;
constexpr std::int64_t kLineReadyLookNs = 5'000'000;

ExchangeEngine::Settings engineSettings(const HeadlessExchange::Settings& s) {
    ExchangeEngine::Settings e;
    if (s.replyTimeout) e.replyTimeoutNs = std::chrono::nanoseconds(*s.replyTimeout).count();
    return e;
}

}  // namespace

void StandardErrorReport::show(const std::string& message) {
    ++shown_;
    std::cerr << "tarvix: " << ReportText(message) << std::endl;
}

bool FormSender::onWindow(const std::function<void()>& step) {
    struct Call {
        bool started = false, done = false;
    };
    auto call = std::make_shared<Call>();
    QMetaObject::invokeMethod(
        &form_,
        [this, call, step] {
            {
                std::lock_guard g(lock_);
                if (stopping_) return;
                call->started = true;
            }
            step();
            {
                std::lock_guard g(lock_);
                call->done = true;
            }
            done_.notify_all();
        },
        Qt::QueuedConnection);
    // A step once started is waited for: it writes into its caller's frame.
    std::unique_lock g(lock_);
    done_.wait(g, [&] { return call->done || (stopping_ && !call->started); });
    return call->done;
}

std::optional<std::vector<std::uint8_t>> FormSender::send(const std::string& hex) {
    std::optional<std::vector<std::uint8_t>> sent;
    onWindow([&] {
        const int before = form_.ReportsShown();
        form_.EditHex->setText(QString::fromStdString(hex));
        form_.ButtonHex->click();
        if (form_.ReportsShown() == before) form_.ButtonSend->click();
        // The handler said why; this send has no answer to wait for. The buffer counts from 1,
        // as the form's own handlers do.
        if (form_.ReportsShown() == before)
            sent.emplace(form_.SendBuffer.begin() + 1, form_.SendBuffer.begin() + 1 + form_.SendCount);
    });
    return sent;
}

bool FormSender::setLine(const LineFormat& format) {
    bool set = false;
    onWindow([&] {
        const int index = form_.ComboBoxBaud->findText(QString::number(format.baud));
        if (index < 0) {
            std::cerr << "tarvix: the window offers no rate of " << format.baud << " baud" << std::endl;
            return;
        }
        const int before = form_.ReportsShown();
        form_.ComboBoxBaud->setCurrentIndex(index);
        form_.ButtonSet->click();
        // Set programs 8N1; the shape follows it, through the same wrapper as the click.
        if (form_.ReportsShown() == before) form_.dispatch([&] { SetFrameShape(format); });
        set = form_.ReportsShown() == before;
    });
    return set;
}

void FormSender::stop() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    done_.notify_all();
}

HeadlessExchange::HeadlessExchange(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Settings settings)
    : form_(form),
      report_(report),
      clock_(clock),
      settings_(std::move(settings)),
      sender_(form),
      engine_(clock, sender_, engineSettings(settings_)) {}

HeadlessExchange::~HeadlessExchange() { stop(); }

void HeadlessExchange::start() {
    if (report_.shown() > 0) {
        // Start-up or Set failed, and said why: nothing can be asked.
        finish(1);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

void HeadlessExchange::stop() {
    stopping_ = true;
    engine_.stop();
    sender_.stop();
    if (thread_.joinable()) thread_.join();
}

bool WaitForLine(Clock& clock, const std::function<bool()>& lineReady, const std::atomic<bool>& stopping) {
    const std::int64_t waitFrom = clock.nowNs();
    while (lineReady && !lineReady()) {
        if (stopping) return false;
        if (clock.nowNs() - waitFrom > kLineReadyWithinNs) {
            std::cerr << "tarvix: no device program opened the line within 10 s; nothing was sent" << std::endl;
            return false;
        }
        clock.sleepForNs(kLineReadyLookNs);
    }
    return true;
}

void HeadlessExchange::run() {
    if (!WaitForLine(clock_, settings_.lineReady, stopping_)) {
        if (!stopping_) finish(1);
        return;
    }
    if (settings_.steps) {
        const int code = settings_.steps(engine_, sender_, stopping_);
        if (!stopping_) finish(code);
        return;
    }
    int failed = 0;
    const std::int64_t intervalNs = std::chrono::nanoseconds(settings_.interval).count();
    for (int sent = 1; sent <= settings_.repeat && !stopping_; ++sent) {
        const std::int64_t started = clock_.nowNs();
        const ExchangeOutcome outcome = engine_.exchange(settings_.hex);
        if (stopping_) return;
        if (!outcome.right) {
            ++failed;
            // A refused send was told by its handler already.
            if (!outcome.request.empty())
                std::cerr << "tarvix: send " << sent << " of " << settings_.repeat << ": " << outcome.reason
                          << std::endl;
        }
        // --interval counts from one send's start to the next; the engine keeps the line's own gap.
        const std::int64_t next = started + intervalNs;
        if (sent < settings_.repeat)
            while (!stopping_ && clock_.nowNs() < next)
                clock_.sleepForNs(std::min<std::int64_t>(next - clock_.nowNs(), 10'000'000));
    }
    finish(failed ? 1 : 0);
}

void HeadlessExchange::finish(int code) {
    QMetaObject::invokeMethod(
        qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace tarvix
