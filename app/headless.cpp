#include "app/headless.h"

#include "app/form_tarvix.h"
#include "frame/modbus_reading.h"
#include "platform/clock.h"
#include "uart/uart.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include <iostream>

namespace tarvix {
namespace {

constexpr auto kTick = std::chrono::milliseconds(5);
// A device program that never opens the pty: the script hears so instead of waiting for ever.
constexpr std::int64_t kLineReadyWithinNs = 10'000'000'000;
constexpr std::int64_t kLongestModbusCharacters = 256 + 4;  // the longest frame and its gap
constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

void StandardErrorReport::show(const std::string& message) {
    ++shown_;
    std::cerr << "tarvix: " << ReportText(message) << std::endl;
}

HeadlessExchange::HeadlessExchange(TFormTarvix& form, StandardErrorReport& report, Clock& clock, Settings settings)
    : form_(form), report_(report), clock_(clock), settings_(std::move(settings)) {
    timer_.setInterval(kTick);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
}

std::chrono::milliseconds HeadlessExchange::DefaultReplyTimeout(std::int64_t characterNs) {
    return std::chrono::milliseconds(1000 + (kLongestModbusCharacters * characterNs + kNsPerMs - 1) / kNsPerMs);
}

void HeadlessExchange::frameLogged(const LoggedFrame& frame) {
    if (frame.dir != FrameDirection::In) return;
    std::lock_guard g(lock_);
    answers_.push_back(frame);
}

void HeadlessExchange::start() {
    if (report_.shown() > 0) {
        // Start-up or Set failed, and said why: nothing can be asked.
        QTimer::singleShot(0, [this] { finish(1); });
        return;
    }
    const auto timeout = settings_.replyTimeout.value_or(DefaultReplyTimeout(ProgrammedCharacterNs()));
    timeoutNs_ = std::chrono::nanoseconds(timeout).count();
    step_ = Step::WaitLine;
    stepStartNs_ = clock_.nowNs();
    timer_.start();
}

void HeadlessExchange::tick() {
    const std::int64_t now = clock_.nowNs();
    switch (step_) {
        case Step::WaitLine:
            if (!settings_.lineReady || settings_.lineReady()) {
                step_ = Step::Send;
            } else if (now - stepStartNs_ > kLineReadyWithinNs) {
                std::cerr << "tarvix: no device program opened the line within 10 s; nothing was sent" << std::endl;
                finish(1);
                return;
            }
            break;
        case Step::Pause:
            if (now - sendStartNs_ >= std::chrono::nanoseconds(settings_.interval).count()) step_ = Step::Send;
            break;
        case Step::Send: break;
        case Step::WaitAnswer: {
            std::optional<LoggedFrame> answer;
            {
                std::lock_guard g(lock_);
                while (!answers_.empty() && !answer) {
                    // Whatever began before this send is no answer to it.
                    if (answers_.front().startNs >= sendStartNs_) answer = answers_.front();
                    answers_.pop_front();
                }
            }
            const std::int64_t lag = std::chrono::nanoseconds(settings_.logLag).count();
            if (answer || now > sendEndNs_ + timeoutNs_ + lag) judge(answer);
            return;
        }
    }
    if (step_ == Step::Send) send();
}

void HeadlessExchange::send() {
    const int before = report_.shown();
    {
        // What is left from the last exchange (a late echo, noise) is no answer to this one.
        std::lock_guard g(lock_);
        answers_.clear();
    }
    sendStartNs_ = clock_.nowNs();
    form_.EditHex->setText(QString::fromStdString(settings_.hex));
    form_.ButtonHex->click();
    if (report_.shown() == before) form_.ButtonSend->click();
    sendEndNs_ = clock_.nowNs();
    ++sent_;
    if (report_.shown() != before) {
        // The handler said why on standard error; this send has no answer to wait for.
        ++failed_;
        judge(std::nullopt);
        return;
    }
    step_ = Step::WaitAnswer;
}

void HeadlessExchange::judge(const std::optional<LoggedFrame>& answer) {
    if (step_ == Step::WaitAnswer) {
        const std::string which = "send " + std::to_string(sent_) + " of " + std::to_string(settings_.repeat);
        const std::int64_t ms = timeoutNs_ / kNsPerMs;
        if (!answer) {
            std::cerr << "tarvix: " << which << ": no answer within " << ms << " ms" << std::endl;
            ++failed_;
        } else if (answer->endNs > sendEndNs_ + timeoutNs_) {
            std::cerr << "tarvix: " << which << ": the answer did not end within " << ms << " ms" << std::endl;
            ++failed_;
        } else if (!CrcGood(answer->bytes)) {
            std::cerr << "tarvix: " << which << ": the answer's " << CrcVerdict(answer->bytes) << std::endl;
            ++failed_;
        }
    }
    if (sent_ >= settings_.repeat) {
        finish(failed_ ? 1 : 0);
        return;
    }
    step_ = Step::Pause;
}

void HeadlessExchange::finish(int code) {
    timer_.stop();
    QApplication::exit(code);
}

}  // namespace tarvix
