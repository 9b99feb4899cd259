#include "commctl/comm_control.h"
#include "commctl/ms_comm.h"
#include "commctl/serial_backend.h"

namespace tarvix {

std::unique_ptr<TMSComm> MakeSerialComm(std::map<int, std::string> deviceMap) {
    return std::make_unique<TMSComm>(
        std::make_unique<CommControl>(std::make_unique<SerialBackend>(std::move(deviceMap))));
}

}  // namespace tarvix
