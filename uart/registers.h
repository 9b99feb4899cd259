// uart: the 16450/16550A/16750 register vocabulary: offsets from the base and the bits we use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvix::reg {

// Offsets from the base address.
constexpr std::uint16_t kThr = 0;  // transmit holding (write, latch closed)
constexpr std::uint16_t kRbr = 0;  // receive buffer (read, latch closed)
constexpr std::uint16_t kDll = 0;  // divisor latch low (latch open)
constexpr std::uint16_t kIer = 1;  // interrupt enable (latch closed)
constexpr std::uint16_t kDlm = 1;  // divisor latch high (latch open)
constexpr std::uint16_t kIir = 2;  // interrupt identification (read)
constexpr std::uint16_t kFcr = 2;  // FIFO control (write)
constexpr std::uint16_t kLcr = 3;  // line control
constexpr std::uint16_t kMcr = 4;  // modem control
constexpr std::uint16_t kLsr = 5;  // line status
constexpr std::uint16_t kMsr = 6;  // modem status
constexpr std::uint16_t kScr = 7;  // scratch
constexpr std::uint16_t kPortCount = 8;

// Interrupt enable: a 16450 has four enables; the upper bits read 0.
constexpr std::uint8_t kIerMask = 0x0F;

// Line control.
constexpr std::uint8_t kLcrWordLengthMask = 0x03;  // 5 + n data bits
constexpr std::uint8_t kLcrMinDataBits = 5;
constexpr std::uint8_t kLcrTwoStopBits = 0x04;  // 1.5 stop bits with 5 data bits
constexpr std::uint8_t kLcrParityEnable = 0x08;
constexpr std::uint8_t kLcrEvenParity = 0x10;      // else odd
constexpr std::uint8_t kLcrStickParity = 0x20;     // parity bit fixed: 0 with even, 1 with odd
constexpr std::uint8_t kLcrFrameShapeMask = 0x3F;  // data bits, stop bits and parity
constexpr std::uint8_t kLcrDivisorLatch = 0x80;    // DLAB: +0/+1 reach the divisor
constexpr std::uint8_t kLcr8N1 = 0x03;             // 8 data bits, no parity, 1 stop

// Modem control.
constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRts = 0x02;
constexpr std::uint8_t kMcrOut1 = 0x04;
constexpr std::uint8_t kMcrOut2 = 0x08;
constexpr std::uint8_t kMcrLoop = 0x10;  // transmitter wired to receiver inside the part
constexpr std::uint8_t kMcrAllOff = 0x00;
constexpr std::uint8_t kMcrMask = 0x1F;  // the upper three bits read 0

// Line status.
constexpr std::uint8_t kLsrDataReady = 0x01;
constexpr std::uint8_t kLsrOverrun = 0x02;
constexpr std::uint8_t kLsrParityError = 0x04;
constexpr std::uint8_t kLsrFramingError = 0x08;
constexpr std::uint8_t kLsrBreak = 0x10;
constexpr std::uint8_t kLsrThrEmpty = 0x20;          // a new byte may be written
constexpr std::uint8_t kLsrTransmitterEmpty = 0x40;  // holding and shift register empty

// Modem status: the lower nibble flags changes since the last read, the upper
// nibble is the inputs. In loop mode the inputs follow MCR: CTS from RTS, DSR
// from DTR, RI from OUT1, DCD from OUT2.
constexpr std::uint8_t kMsrDeltaCts = 0x01;
constexpr std::uint8_t kMsrDeltaDsr = 0x02;
constexpr std::uint8_t kMsrTrailingEdgeRi = 0x04;  // RI went from on to off
constexpr std::uint8_t kMsrDeltaDcd = 0x08;
constexpr std::uint8_t kMsrCts = 0x10;
constexpr std::uint8_t kMsrDsr = 0x20;
constexpr std::uint8_t kMsrRi = 0x40;
constexpr std::uint8_t kMsrDcd = 0x80;

// Interrupt identification: at rest, and the FIFO bits of a 16550A/16750.
constexpr std::uint8_t kIirNoInterrupt = 0x01;
constexpr std::uint8_t kIirFifo64 = 0x20;        // a 16750's 64-byte FIFOs are on
constexpr std::uint8_t kIirFifosEnabled = 0xC0;  // both bits: working FIFOs (a 16550 without A reads 10)

// FIFO control (write only; a 16450 has none and the write lands on nothing).
constexpr std::uint8_t kFcrEnable = 0x01;  // the other bits count only with this one
constexpr std::uint8_t kFcrClearReceive = 0x02;
constexpr std::uint8_t kFcrClearTransmit = 0x04;
constexpr std::uint8_t kFcrDmaMode = 0x08;
constexpr std::uint8_t kFcrFifo64 = 0x20;  // 16750: taken only while the divisor latch is open
constexpr std::uint8_t kFcrTriggerMask = 0xC0;
// Line set-up: enable and clear both FIFOs, and ask a 16750 for 64 bytes.
constexpr std::uint8_t kFcrSetUp = kFcrEnable | kFcrClearReceive | kFcrClearTransmit | kFcrFifo64;
constexpr std::size_t kFifoDepth16550 = 16;
constexpr std::size_t kFifoDepth16750 = 64;

// The divisor's reference: the 1.8432 MHz crystal over 16.
constexpr std::uint32_t kDivisorClock = 115200;
// A divisor of 0 divides by 65536 on the part.
constexpr std::uint32_t kDivisorZeroMeans = 65536;

// What a read of an I/O port with nothing behind it gives (the bus floats high).
constexpr std::uint8_t kFloatingBus = 0xFF;

}  // namespace tarvix::reg
