// frame: Modbus RTU requests by fields: the text "FUNCTION STATION ARGS...", its bytes, and bytes back to it.
#pragma once

#include "platform/errors.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvix {

// One request, as its function's fields. Which fields count follows the function:
//   read-coils, read-discrete, read-holding, read-input   address, count
//   write-coil                                            address, values {1 on or 0 off}
//   write-single                                          address, values {VALUE}
//   write-coils                                           address, values (each coil 0 or 1, from address up)
//   write-multiple                                        address, values
//   read-write                                            address, count (the read), writeAddress, values
//   report-id                                             none
//   read-id                                               category, object
//   diagnostics                                           address (the sub-function), values {DATA}
//   raw                                                   function, data (the bytes after the code)
struct ModbusRequest {
    std::uint8_t station = 1;
    std::uint8_t function = 3;  // the code on the wire
    bool raw = false;           // any code, its data as given
    std::uint16_t address = 0;
    std::uint16_t count = 0;
    std::uint16_t writeAddress = 0;
    std::vector<std::uint16_t> values;
    std::uint8_t category = 1;  // 43/14's read device id code: 1 basic, 2 regular, 3 extended, 4 one object
    std::uint8_t object = 0;    // 43/14's first (or only) object asked
    std::vector<std::uint8_t> data;

    friend bool operator==(const ModbusRequest&, const ModbusRequest&) = default;
};

// A request refused: the message names the function, the field and its limit, for example
// "read-holding: COUNT takes 1 to 125 registers, not '126'". word() is the word of the text at
// fault (0 the function, 1 the station, then the arguments), or kWholeRequest.
class ERequest : public Exception {
public:
    static constexpr std::size_t kWholeRequest = static_cast<std::size_t>(-1);
    ERequest(const std::string& message, std::size_t word) : Exception(message), word_(word) {}
    std::size_t word() const { return word_; }

private:
    std::size_t word_;
};

// "FUNCTION STATION ARGS..." with words apart by blanks, numbers in decimal or 0x hex:
//   read-coils|read-discrete|read-holding|read-input STATION ADDR COUNT
//   write-coil STATION ADDR on|off          write-single STATION ADDR VALUE
//   write-coils STATION ADDR BITS...        write-multiple STATION ADDR VALUE...
//   read-write STATION RADDR RCOUNT WADDR VALUE...
//   report-id STATION    read-id STATION [CATEGORY [OBJECT]]    diagnostics STATION SUB [DATA]
//   raw STATION FUNCTION-CODE [HEX...]
// BITS are runs of 0 and 1, from ADDR up; VALUE is 0 to 65535 or -32768 to 32767; CATEGORY is
// basic, regular, extended or individual (or 1 to 4). Throws ERequest.
ModbusRequest ParseModbusRequest(std::string_view text);

// The frame without its CRC, and with it (low byte first). Throws ERequest for fields past the
// protocol's limits, as the text would be refused.
std::vector<std::uint8_t> ModbusRequestBytes(const ModbusRequest& request);
std::vector<std::uint8_t> ModbusRequestFrame(const ModbusRequest& request);

// The request as text that parses back to the same bytes: decimal numbers, DATA in 0x hex,
// BITS in groups of eight, a raw request's data as hex pairs.
std::string ModbusRequestText(const ModbusRequest& request);

// Why bytes are no request: the byte at fault (counted from 1, the station) and the reason.
struct RequestMisfit {
    std::size_t byte;
    std::string reason;
    std::string text() const { return "byte " + std::to_string(byte) + ": " + reason; }
};

// Bytes without their CRC read back as a request: a function of the table by its fields, any
// other code as raw. A known function whose bytes do not fit its request is a misfit (raw can
// still send them: see RawModbusRequest).
std::variant<ModbusRequest, RequestMisfit> ModbusRequestFromBytes(std::span<const std::uint8_t> bytes);
// The bytes as a raw request, whatever their function; a misfit below two bytes, above 254, or
// for a station past 247.
std::variant<ModbusRequest, RequestMisfit> RawModbusRequest(std::span<const std::uint8_t> bytes);

// The request words, in the table's order, then "raw".
std::vector<std::string_view> ModbusRequestFunctions();
// What follows the function word: "STATION ADDR COUNT" for read-holding; "" for none such.
std::string ModbusRequestUsage(std::string_view function);

// Why a frame (without its CRC) cannot be sent: a function that reads, sent to station 0, the
// broadcast no station answers. Empty for any other frame.
std::string BroadcastReadRefusal(std::span<const std::uint8_t> bytes);

// "11 03 00 00 00 0A": the hex entry's form.
std::string HexPairs(std::span<const std::uint8_t> bytes);

}  // namespace tarvix
