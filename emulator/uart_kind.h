// emulator: the parts the emulated UART can be, as data, and the faults it can show on purpose.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvix {

enum class UartKind {
    U16450,   // one-byte receiver and holding register, no FIFO control
    U16550A,  // 16-byte FIFOs each way
    U16750,   // 16 or, with FCR bit 5 written while the latch is open, 64 bytes
};

// What sets one part apart from another, in the manner of a driver's table of parts.
struct UartPart {
    UartKind kind;
    const char* name;         // as the command line names it
    std::size_t fifoDepth;    // with the FIFOs on (1: no FIFO)
    bool hasFcr;              // a FIFO control register at +2
    std::size_t fifoDepth64;  // with FCR bit 5 written while the latch is open (0: no such mode)
};

const UartPart& PartOf(UartKind kind);

// The names the command line uses: "16450", "16550a", "16750".
std::optional<UartKind> UartKindFromName(std::string_view name);
const char* UartKindName(UartKind kind);

enum class UartFault {
    None,
    Absent,            // nothing at the address: the bus reads 0xFF, writes vanish
    StuckTransmitter,  // THRE and TEMT never set
};

}  // namespace tarvix
