// uart: the port-I/O seam. Every register access of the tool goes through one PortIo.
#pragma once

#include <cstdint>
#include <string>

namespace tarvix {

class WakeBell;
struct LineFormat;

class PortIo {
public:
    virtual ~PortIo() = default;
    virtual std::uint8_t in(std::uint16_t port) = 0;
    virtual void out(std::uint16_t port, std::uint8_t value) = 0;
    // Told whenever the tool moves to another base address, before any access there.
    virtual void baseChanged(std::uint16_t /*base*/) {}
    // Told as it becomes the backend the tool polls: the bell a reader idling on it sleeps on. A
    // backend that hears bytes arrive on its own rings it.
    virtual void setArrivalBell(WakeBell* /*bell*/) {}
    // Why the line behind the part does not carry `asked`, the format just programmed; empty
    // where it does or cannot tell (the ports themselves: the part is the line).
    virtual std::string lineRefusal(const LineFormat& /*asked*/, std::int64_t /*waitNs*/) { return {}; }
    // How long TEMT surely stays clear for a reason beyond the part's own shifting (a far end's
    // transmitter still sending what it was given), so a transmitter wait sleeps instead of
    // asking; 0 where nothing beyond the part holds it or the backend cannot tell.
    virtual std::int64_t transmitterHeldForNs() { return 0; }
    // Sleeps, at most maxNs, until TEMT may have set for a reason beyond the part: the far end
    // says its transmitter emptied. False at once where no such word is awaited, and the waiter
    // paces itself as before.
    virtual bool awaitTransmitterNews(std::int64_t /*maxNs*/) { return false; }
};

}  // namespace tarvix
