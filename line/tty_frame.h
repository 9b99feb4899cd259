// line: a device's frame as the kernel's termios2 holds it, both ways, and the arithmetic of the
// driver's error counts.
#pragma once

#include "line/tty_io.h"
#include "uart/line_format.h"

#include <cstdint>
#include <string>

namespace tarvix::tty {

// Raw: no echo, no line editing, no signals, no translation of any byte, no
// flow control; the modem's carrier line does not matter.
void makeRaw(termios2& t);
void applyFormat(termios2& t, const LineFormat& format);
// Within 2 %: the two ends of a wire still sample each other's bits rightly.
bool RatesAgree(std::uint64_t got, std::uint64_t asked);
// The frame a device reports back (its rate is read by reportedBaud).
LineFormat frameOf(const termios2& t);
std::uint32_t reportedBaud(const termios2& t);

std::string countsText(const LineErrorCounts& c);
bool anyErrors(const LineErrorCounts& c);
// What the counters gained; a counter that went back (a driver that reset it) starts again from 0.
LineErrorCounts gained(const LineErrorCounts& now, const LineErrorCounts& before);
void add(LineErrorCounts& total, const LineErrorCounts& more);
// The part's LSR bits for these errors; a byte lost anywhere before us is an overrun.
std::uint8_t lsrBitsOf(const LineErrorCounts& c);

}  // namespace tarvix::tty
