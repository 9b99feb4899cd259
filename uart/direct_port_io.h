// uart: the direct backend of the port-I/O seam: ioperm on the eight ports of the UART in use, then inb/outb.
#pragma once

#include "platform/errors.h"
#include "uart/port_io.h"

#include <atomic>
#include <functional>

namespace tarvix {

// The system refused access to the ports (no privilege, no x86, no ioperm).
class EPortAccess : public Exception {
public:
    using Exception::Exception;
};

class DirectPortIo final : public PortIo {
public:
    // ioperm(from, num, turnOn) -> 0 or -1 with errno; replaceable so the
    // refusal can be tested without touching real ports.
    using IopermFn = std::function<int(unsigned long, unsigned long, int)>;
    using InFn = std::function<std::uint8_t(std::uint16_t)>;
    using OutFn = std::function<void(std::uint16_t, std::uint8_t)>;

    DirectPortIo();
    DirectPortIo(IopermFn ioperm, InFn in, OutFn out);

    std::uint8_t in(std::uint16_t port) override;
    void out(std::uint16_t port, std::uint8_t value) override;
    void baseChanged(std::uint16_t base) override;

private:
    void ensureAccess();

    IopermFn ioperm_;
    InFn in_;
    OutFn out_;
    // Port permissions are per thread on Linux, so each thread asks again
    // whenever the base has moved since it last asked.
    std::atomic<std::uint16_t> base_{0};
    std::atomic<unsigned> generation_;
};

}  // namespace tarvix
