/*
 * Gives PortIo register access through ioperm, inb and outb, or through functions passed to the
 * constructor. Each in or out first calls ensureAccess, which compares the calling thread's
 * recorded grant with the instance's generation. On a mismatch it releases that thread's previous
 * eight-port grant and asks ioperm for the current base. baseChanged stores the new base and draws
 * a fresh generation from a process-wide counter, so every thread asks again on its next access.
 * Without x86 port I/O, ioperm fails with ENOSYS, reads give 0xFF and writes do nothing.
 */
#include "uart/direct_port_io.h"

#include "uart/registers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TARVIX_HAVE_PORT_IO 1
#endif

namespace tarvix {
namespace {

int systemIoperm(unsigned long from, unsigned long num, int on) {
#ifdef TARVIX_HAVE_PORT_IO
    return ::ioperm(from, num, on);
#else
    (void)from;
    (void)num;
    (void)on;
    errno = ENOSYS;
    return -1;
#endif
}

std::uint8_t systemIn(std::uint16_t port) {
#ifdef TARVIX_HAVE_PORT_IO
    return ::inb(port);
#else
    (void)port;
    // 0xFF is what a read with nothing behind the port gives (reg::kFloatingBus).
    return 0xFF;
#endif
}

void systemOut(std::uint16_t port, std::uint8_t value) {
#ifdef TARVIX_HAVE_PORT_IO
    ::outb(value, port);
#else
    (void)port;
    (void)value;
#endif
}

struct ThreadGrant {
    unsigned generation = 0;
    std::uint16_t base = 0;
    bool held = false;
};
// The calling thread's last successful grant, kept per thread because ioperm grants are per
// thread.
thread_local ThreadGrant tGrant;
// Shared by all instances so a thread never mistakes one instance's grant for another's.
std::atomic<unsigned> gNextGeneration{1};

}  // namespace

DirectPortIo::DirectPortIo() : DirectPortIo(systemIoperm, systemIn, systemOut) {}

DirectPortIo::DirectPortIo(IopermFn ioperm, InFn in, OutFn out)
    : ioperm_(std::move(ioperm)), in_(std::move(in)), out_(std::move(out)),
      generation_(gNextGeneration.fetch_add(1)) {}

void DirectPortIo::baseChanged(std::uint16_t base) {
    base_ = base;
    generation_ = gNextGeneration.fetch_add(1);
}

void DirectPortIo::ensureAccess() {
    const unsigned generation = generation_.load();
    // An equal generation means this thread already holds the ports of the current base, so no
    // system call is made.
    if (tGrant.generation == generation) return;
    const std::uint16_t base = base_.load();
    // The old range is given back first, and the result of that release is not checked.
    if (tGrant.held) {
        ioperm_(tGrant.base, reg::kPortCount, 0);
        tGrant.held = false;
    }
    // On refusal the grant stays cleared with the old generation, so the thread's next access asks
    // ioperm again.
    if (ioperm_(base, reg::kPortCount, 1) != 0) {
        const int err = errno;
        char text[320];
        std::snprintf(text, sizeof text,
                      "Access to the I/O ports 0x%X-0x%X was refused: %s. Run Tarvix with the "
                      "right to port I/O (as root or with CAP_SYS_RAWIO), or start it with "
                      "--uart emulated",
                      static_cast<unsigned>(base), static_cast<unsigned>(base + reg::kPortCount - 1),
                      std::strerror(err));
        throw EPortAccess(text);
    }
    tGrant = {generation, base, true};
}

std::uint8_t DirectPortIo::in(std::uint16_t port) {
    ensureAccess();
    return in_(port);
}

void DirectPortIo::out(std::uint16_t port, std::uint8_t value) {
    ensureAccess();
    out_(port, value);
}

}  // namespace tarvix
