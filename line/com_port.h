// line: the Telnet COM-PORT-OPTION (RFC 2217): its command codes and the commands for a line format, modem lines and
// purges.
#pragma once

#include "uart/line_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::comport {

// Client to server; the server answers with the same code plus kServerOffset.
constexpr std::uint8_t kSignature = 0;
constexpr std::uint8_t kSetBaudrate = 1;
constexpr std::uint8_t kSetDatasize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopsize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kNotifyLinestate = 6;
constexpr std::uint8_t kNotifyModemstate = 7;
constexpr std::uint8_t kFlowcontrolSuspend = 8;
constexpr std::uint8_t kFlowcontrolResume = 9;
constexpr std::uint8_t kSetLinestateMask = 10;
constexpr std::uint8_t kSetModemstateMask = 11;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;

// SET-PARITY values.
constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
// SET-STOPSIZE values.
constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
// SET-CONTROL values for the modem lines.
constexpr std::uint8_t kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;
// PURGE-DATA: the server's buffer of bytes from its port, of bytes to it, or both.
constexpr std::uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;

// Line state bits: the same places as the 16550's LSR.
constexpr std::uint8_t kLineOverrun = 0x02, kLineParity = 0x04, kLineFraming = 0x08, kLineBreak = 0x10;
constexpr std::uint8_t kLineShiftRegisterEmpty = 0x40;
constexpr std::uint8_t kLineErrors = kLineOverrun | kLineParity | kLineFraming | kLineBreak;
// Asked for: the errors and the end of transmission.
constexpr std::uint8_t kLinestateMask = kLineErrors | kLineShiftRegisterEmpty;
constexpr std::uint8_t kModemstateMask = 0xFF;

// One command: the COM-PORT-OPTION subnegotiation, ready to send.
std::string Command(std::uint8_t code, const std::vector<std::uint8_t>& value);
// SET-BAUDRATE, SET-DATASIZE, SET-PARITY and SET-STOPSIZE, in that order.
std::string SettingsCommands(const LineFormat& format);
std::uint8_t ParityCode(Parity parity);
std::uint8_t StopCode(StopBits stop);
std::optional<Parity> ParityFromCode(std::uint8_t code);
std::optional<StopBits> StopFromCode(std::uint8_t code);

}  // namespace tarvix::comport
