// line: the loopback plug, a wire from the transmitter back to the receiver.
#pragma once

#include "emulator/line_end.h"

namespace tarvix {

// The loopback plug: every byte sent comes back, shifting in while it goes out.
class LoopbackLine final : public LineEnd {
public:
    void connect(LineReceiver* receiver) override { receiver_ = receiver; }
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t) override {
        if (receiver_) receiver_->receive({std::span(&byte, 1), startNs});
    }

private:
    LineReceiver* receiver_ = nullptr;
};

}  // namespace tarvix
