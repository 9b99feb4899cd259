/*
 * Maps each UartKind to its part data and command-line name by linear search of one fixed table.
 */
#include "emulator/uart_kind.h"

#include "uart/registers.h"

namespace tarvix {

namespace {

constexpr UartPart kParts[] = {
    {UartKind::U16450, "16450", 1, false, 0},
    {UartKind::U16550A, "16550a", reg::kFifoDepth16550, true, 0},
    {UartKind::U16750, "16750", reg::kFifoDepth16550, true, reg::kFifoDepth16750},
};

}  // namespace

const UartPart& PartOf(UartKind kind) {
    for (const UartPart& part : kParts)
        if (part.kind == kind) return part;
    // A kind not in the table gets the 16450 row.
    return kParts[0];
}

std::optional<UartKind> UartKindFromName(std::string_view name) {
    for (const UartPart& part : kParts)
        if (name == part.name) return part.kind;
    // Matching is exact and case-sensitive: "16550A" gives nullopt.
    return std::nullopt;
}

const char* UartKindName(UartKind kind) { return PartOf(kind).name; }

}  // namespace tarvix
