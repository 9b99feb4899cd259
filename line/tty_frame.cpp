/*
 * Converts between LineFormat and the kernel's termios2 in both directions, and does the
 * arithmetic on the driver's error counters. makeRaw and applyFormat edit a termios2 the caller
 * has read and will write back, so flags they do not touch are kept. frameOf and reportedBaud read
 * a device's answer back into a frame and a rate, using the same kSizes and kRates tables that
 * applyFormat writes from, so each table entry maps back to itself. The counter functions turn two
 * readings into a gain, add gains into a running total, and turn counts into text or LSR bits.
 */
#include "line/tty_frame.h"

#include "uart/registers.h"

#include <algorithm>
#include <iterator>

namespace tarvix::tty {

namespace {

struct Rate {
    std::uint32_t baud;
    unsigned constant;
};
// The rates with a B constant the UART's divisors reach (115200 / n).
constexpr Rate kRates[] = {{50, B50},       {75, B75},       {110, B110},     {150, B150},
                           {200, B200},     {300, B300},     {600, B600},     {1200, B1200},
                           {1800, B1800},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                           {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

// Indexed by data bits minus reg::kLcrMinDataBits; frameOf finds a CSIZE value's position here to
// go back the other way.
constexpr unsigned kSizes[] = {CS5, CS6, CS7, CS8};

}  // namespace

void makeRaw(termios2& t) {
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~CRTSCTS;
    t.c_cflag |= CLOCAL | CREAD;
    // VMIN 1 with VTIME 0: a read waits for at least one byte, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void applyFormat(termios2& t, const LineFormat& format) {
    // Every field this function sets is cleared first, including the input rate bits above
    // IBSHIFT, so nothing from the previous format survives.
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CBAUD | (CBAUD << IBSHIFT));
    // format.dataBits must lie within the four sizes counted from reg::kLcrMinDataBits; the index
    // into kSizes is not checked here.
    t.c_cflag |= kSizes[format.dataBits - reg::kLcrMinDataBits];
    // termios has one "two stop bits" flag; with five data bits it means one and a half.
    if (format.stopBits != StopBits::One) t.c_cflag |= CSTOPB;
    if (format.parity != Parity::None) t.c_cflag |= PARENB;
    // Stick parity: CMSPAR with PARODD is always 1 (mark), without it always 0 (space).
    if (format.parity == Parity::Mark || format.parity == Parity::Space) t.c_cflag |= CMSPAR;
    if (format.parity == Parity::Odd || format.parity == Parity::Mark) t.c_cflag |= PARODD;
    const std::uint32_t baud = format.baud;
    // 9600 is in kRates and sets B9600; a rate such as 250000 is not, so BOTHER is set and the
    // kernel takes the rate from c_ospeed.
    const auto named =
        std::find_if(std::begin(kRates), std::end(kRates), [&](const Rate& r) { return r.baud == baud; });
    // The input rate follows the output rate (its field left 0).
    t.c_cflag |= named != std::end(kRates) ? named->constant : BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
}

// got must lie between asked times 49/50 and asked times 51/50, computed in integers: for asked
// 115200 that is 112896 to 117504.
bool RatesAgree(std::uint64_t got, std::uint64_t asked) { return got * 50 >= asked * 49 && got * 50 <= asked * 51; }

LineFormat frameOf(const termios2& t) {
    LineFormat f;
    f.dataBits =
        reg::kLcrMinDataBits +
        static_cast<int>(std::find(std::begin(kSizes), std::end(kSizes), t.c_cflag & CSIZE) - std::begin(kSizes));
    if (!(t.c_cflag & PARENB))
        f.parity = Parity::None;
    else if (t.c_cflag & CMSPAR)
        f.parity = (t.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
    else
        f.parity = (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    // Without CSTOPB, stopBits keeps LineFormat's default; the rate is not read here.
    if (t.c_cflag & CSTOPB) f.stopBits = (t.c_cflag & CSIZE) == CS5 ? StopBits::OneAndHalf : StopBits::Two;
    return f;
}

std::uint32_t reportedBaud(const termios2& t) {
    const unsigned code = t.c_cflag & CBAUD;
    if (code == BOTHER) return t.c_ospeed;
    for (const Rate& r : kRates)
        if (r.constant == code) return r.baud;
    return t.c_ospeed;
}

std::string countsText(const LineErrorCounts& c) {
    return "overrun " + std::to_string(c.overrun) + ", parity " + std::to_string(c.parity) + ", framing " +
           std::to_string(c.framing) + ", break " + std::to_string(c.breaks) + ", buffer overrun " +
           std::to_string(c.bufferOverrun);
}

bool anyErrors(const LineErrorCounts& c) { return c.overrun || c.parity || c.framing || c.breaks || c.bufferOverrun; }

LineErrorCounts gained(const LineErrorCounts& now, const LineErrorCounts& before) {
    // A counter lower than before is taken as reset, so its whole current value counts as gained:
    // before 10 and now 3 gives 3.
    const auto d = [](std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a; };
    return {d(now.overrun, before.overrun), d(now.parity, before.parity), d(now.framing, before.framing),
            d(now.breaks, before.breaks), d(now.bufferOverrun, before.bufferOverrun)};
}

void add(LineErrorCounts& total, const LineErrorCounts& more) {
    total.overrun += more.overrun;
    total.parity += more.parity;
    total.framing += more.framing;
    total.breaks += more.breaks;
    total.bufferOverrun += more.bufferOverrun;
}

std::uint8_t lsrBitsOf(const LineErrorCounts& c) {
    std::uint8_t bits = 0;
    // Both the receiver's overrun and the kernel buffer's overrun set the single overrun bit.
    if (c.overrun || c.bufferOverrun) bits |= reg::kLsrOverrun;
    if (c.parity) bits |= reg::kLsrParityError;
    if (c.framing) bits |= reg::kLsrFramingError;
    if (c.breaks) bits |= reg::kLsrBreak;
    return bits;
}

}  // namespace tarvix::tty
