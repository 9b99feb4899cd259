// commctl: the comm control's backend on the emulated UART's driver side.
#pragma once

#include "commctl/comm_backend.h"

namespace tarvix {

class EmulatedUart;

// One UART, whatever COM number is set; its line format comes from the
// registers, so the control's stored settings do not apply here.
class EmulatedBackend final : public CommBackend {
public:
    explicit EmulatedBackend(EmulatedUart& uart) : uart_(uart) {}

    void open(int port, const LineSettings& settings) override;
    void close() override;
    bool isOpen() const override;
    void write(std::string_view bytes) override;

private:
    EmulatedUart& uart_;
};

}  // namespace tarvix
