// portio: the direct backend of the port-I/O seam: inb/outb on the UART in use, within the start-up grant.
#pragma once

#include "platform/errors.h"
#include "portio/port_rights.h"
#include "uart/port_io.h"

#include <atomic>
#include <functional>

namespace tarvix {

// The system refused access to the ports (no privilege, no x86, no ioperm), or the base is not one Tarvix may reach.
class EPortAccess : public Exception {
public:
    using Exception::Exception;
};

class DirectPortIo final : public PortIo {
public:
    // ioperm(from, num, turnOn) -> 0 or -1 with errno.
    using IopermFn = std::function<int(unsigned long, unsigned long, int)>;
    using InFn = std::function<std::uint8_t(std::uint16_t)>;
    using OutFn = std::function<void(std::uint16_t, std::uint8_t)>;

    // Over the start-up grant: made before any other thread existed, so every
    // thread holds it and none asks the system again.
    explicit DirectPortIo(PortGrant grant);
    DirectPortIo(PortGrant grant, InFn in, OutFn out);
    // Where threads do not inherit a grant: each thread asks for the window of
    // the base in use, and only for a base of `allowed`.
    DirectPortIo(PortGrant allowed, IopermFn perThread, InFn in, OutFn out);

    std::uint8_t in(std::uint16_t port) override;
    void out(std::uint16_t port, std::uint8_t value) override;
    // Throws EPortAccess for a base outside the grant, before anything is written.
    void baseChanged(std::uint16_t base) override;

private:
    void ensureAccess(std::uint16_t port);

    PortGrant grant_;
    IopermFn perThread_;  // empty when the grant is inherited
    InFn in_;
    OutFn out_;
    std::atomic<bool> baseSet_{false};
    std::atomic<std::uint16_t> base_{0};
    // Bumped on every move, so a thread asking per thread knows its window is stale.
    std::atomic<unsigned> generation_;
};

}  // namespace tarvix
