#include "commctl/emulated_backend.h"

#include "commctl/comm_control.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"

namespace tarvix {

void EmulatedBackend::open(int, const LineSettings&) { uart_.driverOpen(); }

void EmulatedBackend::close() {
    if (uart_.driverIsOpen()) uart_.driverClose();
}

bool EmulatedBackend::isOpen() const { return uart_.driverIsOpen(); }

void EmulatedBackend::write(std::string_view bytes) { uart_.driverWrite(bytes); }

std::unique_ptr<TMSComm> MakeEmulatedComm(EmulatedUart& uart) {
    return std::make_unique<TMSComm>(
        std::make_unique<CommControl>(std::make_unique<EmulatedBackend>(uart)));
}

}  // namespace tarvix
