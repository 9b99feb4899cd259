// commctl: the comm control's backend on a real serial device, through Qt SerialPort.
#pragma once

#include "commctl/comm_backend.h"

#include <map>
#include <memory>
#include <string>

class QSerialPort;

namespace tarvix {

class SerialBackend final : public CommBackend {
public:
    // COMn is /dev/ttyS<n-1> unless deviceMap says otherwise.
    explicit SerialBackend(std::map<int, std::string> deviceMap = {});
    ~SerialBackend() override;

    std::string devicePath(int port) const;

    void open(int port, const LineSettings& settings) override;
    void close() override;
    bool isOpen() const override;
    void write(std::string_view bytes) override;

private:
    [[noreturn]] void fail(const std::string& what) const;

    std::map<int, std::string> deviceMap_;
    std::unique_ptr<QSerialPort> port_;
    std::string path_;
};

}  // namespace tarvix
