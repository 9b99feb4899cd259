/*
 * Connects the exchange engine's thread to the form. FormSender queues each step onto the window's
 * thread and blocks until the step finishes or a stop arrives. A step counts as failed when the
 * form's report count rose while it ran. StandardErrorReport keeps that count. HeadlessRun checks
 * it before posting its single job, and the job's end quits the Qt event loop with the job's code.
 */
#include "app/headless.h"

#include "app/form_tarvix.h"
#include "exchange/scan.h"
#include "platform/clock.h"
#include "uart/uart.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include <iostream>
#include <memory>

namespace tarvix {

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
                // Checked and marked under the lock: a stop that lands first leaves the step
                // unstarted, and the waiter returns.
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
    // The Call is shared, so a step still queued after this returns can run later, find stopping_
    // set and touch nothing of the caller's.
    done_.wait(g, [&] { return call->done || (stopping_ && !call->started); });
    return call->done;
}

std::optional<std::vector<std::uint8_t>> FormSender::send(const std::string& hex) {
    std::optional<std::vector<std::uint8_t>> sent;
    onWindow([&] {
        // A count that rises marks a handler as failed; a failed TakeHex means Send is never
        // clicked.
        const int before = form_.ReportsShown();
        form_.EditHex->setText(QString::fromStdString(hex));
        form_.ButtonHex->click();
        if (form_.ReportsShown() == before) form_.ButtonSend->click();
        // The handler said why; this send has no answer to wait for. The buffer counts from 1,
        // as the form's own handlers do.
        if (form_.ReportsShown() == before)
            sent.emplace(form_.SendBuffer.begin() + 1, form_.SendBuffer.begin() + 1 + form_.SendCount);
    });
    // Empty when stopped or when either handler reported; otherwise the SendCount bytes from index
    // 1, e.g. 3 gives SendBuffer[1..3].
    return sent;
}

bool FormSender::setLine(const LineFormat& format) {
    bool set = false;
    onWindow([&] {
        // The rate is found by its text in the list, e.g. 9600 as "9600"; an absent rate is
        // refused before anything is clicked.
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
        // True only when neither Set nor the shape step reported.
        set = form_.ReportsShown() == before;
    });
    return set;
}

void FormSender::stop() {
    {
        std::lock_guard g(lock_);
        // Set under the lock, so a waiter cannot miss it between its predicate check and its wait.
        stopping_ = true;
    }
    done_.notify_all();
}

LineFormat WindowLine(const TFormTarvix& form) {
    // toUInt gives 0 for text that is not a number.
    return ScanLine(form.ComboBoxBaud->currentText().toUInt(), ProgrammedLineFormat());
}

void NoteOnStandardError(const std::string& text) { std::cerr << "tarvix: " << text << std::endl; }

FormExchange::FormExchange(TFormTarvix& form, Clock& clock, ExchangeEngine::Settings engineSettings,
                           ExchangeHost::Settings hostSettings)
    : sender(form),
      engine(clock, sender, std::move(engineSettings)),
      host(engine, sender, clock, std::move(hostSettings)) {}

void HeadlessRun::start(const std::function<HostJob()>& make) {
    if (report_.shown() > 0) {
        finish(1);
        return;
    }
    HostJob job = make();
    auto ended = std::move(job.ended);
    // The job's own callback runs first; a stop ends nothing, since the program is already ending.
    job.ended = [ended = std::move(ended)](int code, bool stopped) {
        if (ended) ended(code, stopped);
        if (!stopped) finish(code);
    };
    host_.post(std::move(job));
}

void HeadlessRun::finish(int code) {
    // Queued, so the exit is carried out by the event loop, whichever thread finishes the job.
    QMetaObject::invokeMethod(
        qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace tarvix
