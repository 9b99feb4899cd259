// commctl: the two ways to make the comm control, on a real serial device or on the emulated UART.
#include "commctl/comm_control.h"
#include "commctl/emulated_backend.h"
#include "commctl/ms_comm.h"
#include "commctl/serial_backend.h"

namespace tarvix {

std::unique_ptr<TMSComm> MakeSerialComm(std::map<int, std::string> deviceMap) {
    return std::make_unique<TMSComm>(
        std::make_unique<CommControl>(std::make_unique<SerialBackend>(std::move(deviceMap))));
}

std::unique_ptr<TMSComm> MakeEmulatedComm(EmulatedUart& uart) {
    return std::make_unique<TMSComm>(std::make_unique<CommControl>(std::make_unique<EmulatedBackend>(uart)));
}

}  // namespace tarvix
