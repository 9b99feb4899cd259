// app: the exchange engine beside the shown window, for what the frame view's panels ask (the
// sweep): the form's own Set, TakeHex and Send through a FormSender, from a panel's own thread.
#pragma once

#include "app/headless.h"
#include "exchange/exchange.h"

namespace tarvix {

class Clock;
class TFormTarvix;

class WindowExchange {
public:
    WindowExchange(TFormTarvix& form, Clock& clock) : sender_(form), engine_(clock, sender_, {}) {}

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
    ExchangeEngine engine_;
};

}  // namespace tarvix
