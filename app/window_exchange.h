// app: the exchange engine beside the shown window, for what the frame view's panels ask (the
// sweep): the form's own Set, TakeHex and Send through a FormSender, from a panel's own thread.
#pragma once

#include "app/headless.h"
#include "exchange/exchange.h"

#include <memory>

namespace tarvix {

class Clock;
class TFormTarvix;

class WindowExchange {
public:
    // `shared`: an engine the window has already (a plan's), which the line tells; else one of
    // its own. The line tells one engine, so the panels share it.
    WindowExchange(TFormTarvix& form, Clock& clock, ExchangeEngine* shared = nullptr)
        : sender_(form),
          own_(shared ? nullptr : std::make_unique<ExchangeEngine>(clock, sender_, ExchangeEngine::Settings{})),
          engine_(shared ? *shared : *own_) {}

    ExchangeEngine& engine() { return engine_; }
    ExchangeSender& sender() { return sender_; }
    // Before the window goes: what a panel runs ends, and a send waiting for the window's thread
    // gives up.
    void stop() {
        engine_.stop();
        sender_.stop();
    }

private:
    FormSender sender_;
    std::unique_ptr<ExchangeEngine> own_;
    ExchangeEngine& engine_;
};

}  // namespace tarvix
