/*
 * Reaches a UART's registers by x86 port I/O, or by injected functions in tests; elsewhere a read
 * gives 0xFF and a write does nothing. baseChanged admits a base only within the grant and starts
 * a new generation. ensureAccess runs before every in and out: it refuses ports outside the
 * register block at the base, and where a per-thread permission call is given, has each thread ask
 * for the current base's range once per generation.
 */
#include "portio/direct_port_io.h"

#include "uart/registers.h"

#include <cerrno>
#include <cstdio>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TARVIX_HAVE_PORT_IO 1
#endif

namespace tarvix {
namespace {

std::uint8_t systemIn(std::uint16_t port) {
#ifdef TARVIX_HAVE_PORT_IO
    return ::inb(port);
#else
    (void)port;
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

// What the calling thread was last given: the generation it matched, the range's base, and whether
// it still holds the range.
struct ThreadGrant {
    unsigned generation = 0;
    std::uint16_t base = 0;
    bool held = false;
};
thread_local ThreadGrant tGrant;
// Shared by all instances so a thread never mistakes one instance's grant for another's.
std::atomic<unsigned> gNextGeneration{1};

}  // namespace

DirectPortIo::DirectPortIo(PortGrant grant) : DirectPortIo(std::move(grant), systemIn, systemOut) {}

DirectPortIo::DirectPortIo(PortGrant grant, InFn in, OutFn out) : DirectPortIo(std::move(grant), {}, in, out) {}

DirectPortIo::DirectPortIo(PortGrant allowed, IopermFn perThread, InFn in, OutFn out)
    : grant_(std::move(allowed)),
      perThread_(std::move(perThread)),
      in_(std::move(in)),
      out_(std::move(out)),
      generation_(gNextGeneration.fetch_add(1)) {}

void DirectPortIo::baseChanged(std::uint16_t base) {
    if (!grant_.allows(base)) {
        char text[400];
        std::snprintf(text, sizeof text,
                      "The I/O address %X is not one Tarvix may reach: it reaches the standard COM bases and "
                      "the serial ports the kernel drives (%s). If a UART sits at %X, start Tarvix with "
                      "--allow-io %X",
                      static_cast<unsigned>(base), BaseList(grant_.bases).c_str(), static_cast<unsigned>(base),
                      static_cast<unsigned>(base));
        throw EPortAccess(text);
    }
    // Without a per-thread call, access must already be held through the grant, or its refusal is
    // told.
    if (!perThread_ && !grant_.held()) throw EPortAccess(PortRefusalText(base, grant_.refusal));
    base_ = base;
    baseSet_ = true;
    // A new generation makes every thread ask again for the new base on its next access.
    generation_ = gNextGeneration.fetch_add(1);
}

void DirectPortIo::ensureAccess(std::uint16_t port) {
    const std::uint16_t base = base_.load();
    if (!baseSet_.load() || port < base || port - base >= reg::kPortCount) {
        char text[160];
        std::snprintf(text, sizeof text, "The port 0x%X is not one of the UART's: no access was made",
                      static_cast<unsigned>(port));
        throw EPortAccess(text);
    }
    if (!perThread_) return;
    const unsigned generation = generation_.load();
    // A fresh thread's generation 0 never matches, since generations start at 1.
    if (tGrant.generation == generation) return;
    if (tGrant.held) {
        // The old range is given back, last argument 0, before the new one is asked for with 1.
        perThread_(tGrant.base, reg::kPortCount, 0);
        tGrant.held = false;
    }
    if (perThread_(base, reg::kPortCount, 1) != 0) throw EPortAccess(PortRefusalText(base, errno));
    tGrant = {generation, base, true};
}

std::uint8_t DirectPortIo::in(std::uint16_t port) {
    ensureAccess(port);
    return in_(port);
}

void DirectPortIo::out(std::uint16_t port, std::uint8_t value) {
    ensureAccess(port);
    out_(port, value);
}

}  // namespace tarvix
