// frame: the one table of Modbus functions: the vocabulary the reading, the requests, the values and
// the sweep share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvix::modbus {

using Bytes = std::span<const std::uint8_t>;
// Reads the fields after the function code; nullopt where the length or a byte count does not fit.
using FieldReader = std::optional<std::string> (*)(Bytes fields);
// The answer's length from the fields heard so far (after the function code, before the CRC):
// the fields' whole length once known, nullopt while more is needed to tell it.
using FieldLength = std::optional<std::size_t> (*)(Bytes soFar);

constexpr std::size_t kCrcBytes = 2;
constexpr std::uint8_t kExceptionBit = 0x80;
constexpr std::uint16_t kCoilOn = 0xFF00;
constexpr std::uint16_t kCoilOff = 0x0000;
constexpr std::uint8_t kMeiDeviceId = 0x0E;

// The shape of a request's fields after the function code, as the request syntax writes them.
enum class RequestForm {
    StartCount,   // ADDR COUNT: start and count
    Coil,         // ADDR on|off: address and FF00 or 0000
    Register,     // ADDR VALUE: address and value
    Coils,        // ADDR BITS...: start, count, byte count, the bits packed from the lowest
    Registers,    // ADDR VALUE...: start, count, byte count, the values
    ReadWrite,    // RADDR RCOUNT WADDR VALUE...: read start and count, write start and count, byte count, values
    None,         // no fields
    DeviceId,     // [CATEGORY [OBJECT]]: MEI type 14, read device id code, object id
    Diagnostics,  // SUB [DATA]: sub-function and data
};

// What one request's count counts.
enum class Unit { None, Coil, Input, Register };

struct Function {
    std::uint8_t code;
    std::string_view name;    // as the reading names it
    std::string_view syntax;  // the request's first word
    RequestForm form;
    Unit unit;
    std::uint16_t mostRead;     // the protocol's limit on one request's read count; 0: it reads none
    std::uint16_t mostWritten;  // ... on its written count
    FieldReader request;
    FieldReader answer;
    FieldLength answerLength;
};

std::span<const Function> Functions();
const Function* FindFunction(std::uint8_t code);
const Function* FindSyntax(std::string_view syntax);

// The request syntax for a function code outside the table, or any bytes at all.
constexpr std::string_view kRawSyntax = "raw";

}  // namespace tarvix::modbus
