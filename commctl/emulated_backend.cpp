/*
 * Forwards the comm control's open, close and write to the emulated UART's driver side, ignoring
 * the port number and line settings.
 */
#include "commctl/emulated_backend.h"

#include "emulator/emulated_uart.h"

namespace tarvix {

void EmulatedBackend::open(int, const LineSettings&) { uart_.driverOpen(); }

void EmulatedBackend::close() {
    if (uart_.driverIsOpen()) uart_.driverClose();
}

bool EmulatedBackend::isOpen() const { return uart_.driverIsOpen(); }

void EmulatedBackend::write(std::string_view bytes) { uart_.driverWrite(bytes); }

}  // namespace tarvix
