// frame: what a device says of itself: device identification (43/14) and report server id (17), by field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvix {

// The read device id codes of 43/14: which objects a request asks for.
enum class DeviceIdCategory : std::uint8_t { Basic = 1, Regular = 2, Extended = 3, Individual = 4 };

// The objects the protocol names; 0x07-0x7F are reserved, 0x80-0xFF the vendor's own.
enum DeviceIdObjectId : std::uint8_t {
    kVendorName = 0x00,
    kProductCode = 0x01,
    kMajorMinorRevision = 0x02,
    kVendorUrl = 0x03,
    kProductName = 0x04,
    kModelName = 0x05,
    kUserApplicationName = 0x06,
};

struct DeviceIdentification {
    std::uint8_t category = 0;    // the read device id code answered
    std::uint8_t conformity = 0;  // 1 basic, 2 regular, 3 extended; bit 7: single objects may be asked too
    bool moreFollows = false;     // the objects go on in another answer, from nextObject
    std::uint8_t nextObject = 0;
    std::vector<std::pair<std::uint8_t, std::string>> objects;  // id and value bytes, in the answer's order

    std::optional<std::string> object(std::uint8_t id) const;
    std::optional<std::string> vendorName() const { return object(kVendorName); }
    std::optional<std::string> productCode() const { return object(kProductCode); }
    std::optional<std::string> revision() const { return object(kMajorMinorRevision); }
    std::optional<std::string> vendorUrl() const { return object(kVendorUrl); }
    std::optional<std::string> productName() const { return object(kProductName); }
    std::optional<std::string> modelName() const { return object(kModelName); }
    std::optional<std::string> userApplicationName() const { return object(kUserApplicationName); }
};

// The fields of a 43/14 answer after the function code (MEI type first, no CRC); nothing where
// the type, a length or the object count does not fit.
std::optional<DeviceIdentification> ReadDeviceIdentification(std::span<const std::uint8_t> fields);

// "basic, conformity regular with single objects, 3 objects: vendor name "ACME", product code "X1",
// revision "1.0"", and ", more from object 3" where more follows. A value of printable ASCII is
// quoted (with \" and \\), any other as hex bytes.
std::string DeviceIdentificationText(const DeviceIdentification& id);

// "vendor name", ..., "reserved object 07", "private object 80".
std::string DeviceIdObjectName(std::uint8_t id);
// "basic", "regular", "extended", "individual", or "code 9".
std::string DeviceIdCategoryName(std::uint8_t code);

// A 17 answer's data after its byte count. The server id's length is the device's own; nearly all
// send one byte, then the run indicator (FF on, 00 off). Where the second byte is neither, the
// data is left unsplit.
struct ServerIdReport {
    std::vector<std::uint8_t> data;        // everything after the byte count
    std::optional<std::uint8_t> serverId;  // the first byte, where a run indicator follows it
    std::optional<bool> running;           // the run indicator: on, off
    std::vector<std::uint8_t> additional;  // after the run indicator: the device's own text or data
};

// The fields of a 17 answer after the function code (the byte count first, no CRC); nothing where
// the count does not match.
std::optional<ServerIdReport> ReadServerIdReport(std::span<const std::uint8_t> fields);

// "server id B4, run indicator on, additional data "LMB3.1.6"", or "3 bytes: 01 02 03 (no run
// indicator 00 or FF after a one-byte server id)"; data that is printable text (with or without a
// run indicator after it) is quoted: "data "PM-17", run indicator on last (no run indicator ...)".
std::string ServerIdReportText(const ServerIdReport& report);

// Printable ASCII quoted, with \" and \\; anything else as "N bytes: XX XX".
std::string QuotedOrHex(std::span<const std::uint8_t> value);

}  // namespace tarvix
