/*
 * Parses the fields of Modbus device identification (43/14) and report server id (17) answers into
 * structs, and renders those structs as readable text. The two Read functions check every length
 * and give nothing on a mismatch. The Text functions then build their strings from the struct,
 * passing each value through QuotedOrHex. The object name table is indexed by object id, and the
 * category table by the code minus one.
 */
#include "frame/device_identity.h"

#include "frame/crc.h"
#include "frame/modbus_functions.h"

#include <array>
#include <string_view>

namespace tarvix {
namespace {

// Indexed by object id 0 to 6; any id from 7 up gets the reserved or private text in
// DeviceIdObjectName.
constexpr std::array<std::string_view, 7> kObjectNames = {
    "vendor name", "product code", "revision", "vendor url", "product name", "model name", "user application name",
};

// Codes 1 to 4 map to index code - 1, and ConformityText uses the first three for conformity
// levels 1 to 3.
constexpr std::array<std::string_view, 4> kCategoryNames = {"basic", "regular", "extended", "individual"};

constexpr std::uint8_t kConformityIndividual = 0x80;
constexpr std::uint8_t kMoreFollows = 0xFF;
constexpr std::uint8_t kRunOn = 0xFF;
constexpr std::uint8_t kRunOff = 0x00;
// MEI type, code, conformity, more follows, next object, count.
constexpr std::size_t kDeviceIdHead = 6;

// Same shape as the reading's byte lists; an empty span gives "0 bytes" with no colon.
std::string HexList(std::span<const std::uint8_t> d) {
    std::string out = std::to_string(d.size()) + (d.size() == 1 ? " byte" : " bytes");
    for (std::size_t i = 0; i < d.size(); ++i) out += (i == 0 ? ": " : " ") + HexByteText(d[i]);
    return out;
}

// Bit 7 is masked off and what remains must be 1 to 3. So 0x82 gives "conformity regular with
// single objects", while 0x84 leaves 4 and falls back to "conformity 84".
std::string ConformityText(std::uint8_t level) {
    const std::uint8_t streams = level & ~kConformityIndividual;
    if (streams < 1 || streams > 3) return "conformity " + HexByteText(level);
    return "conformity " + std::string(kCategoryNames[streams - 1]) +
           (level & kConformityIndividual ? " with single objects" : "");
}

}  // namespace

// The first object with the id wins, so a repeated id in the answer returns its first value.
std::optional<std::string> DeviceIdentification::object(std::uint8_t id) const {
    for (const auto& [key, value] : objects)
        if (key == id) return value;
    return std::nullopt;
}

std::string DeviceIdObjectName(std::uint8_t id) {
    if (id < kObjectNames.size()) return std::string(kObjectNames[id]);
    return (id < 0x80 ? "reserved object " : "private object ") + HexByteText(id);
}

std::string DeviceIdCategoryName(std::uint8_t code) {
    if (code >= 1 && code <= kCategoryNames.size()) return std::string(kCategoryNames[code - 1]);
    return "code " + std::to_string(code);
}

// A single non-printable byte anywhere drops the quoted text built so far and returns the whole
// value as hex.
std::string QuotedOrHex(std::span<const std::uint8_t> value) {
    std::string out = "\"";
    for (const std::uint8_t b : value) {
        if (b < 0x20 || b > 0x7E) return HexList(value);
        if (b == '"' || b == '\\') out += '\\';
        out += static_cast<char>(b);
    }
    return out + "\"";
}

std::optional<DeviceIdentification> ReadDeviceIdentification(std::span<const std::uint8_t> d) {
    if (d.size() < kDeviceIdHead || d[0] != modbus::kMeiDeviceId) return std::nullopt;
    DeviceIdentification id;
    id.category = d[1];
    id.conformity = d[2];
    // Only exactly 0xFF means more follows; every other value reads as false.
    id.moreFollows = d[3] == kMoreFollows;
    id.nextObject = d[4];
    std::size_t at = kDeviceIdHead;
    // The object count is the last head byte. For example, a count of 1 and an object with id 0,
    // length 4 and value "ACME" move at from 6 to 12, so the fields must be exactly 12 bytes.
    for (std::uint8_t i = 0; i < d[kDeviceIdHead - 1]; ++i) {
        // The first test makes sure the length byte d[at + 1] exists before the second test reads
        // it; the second makes sure the whole value is present.
        if (d.size() < at + 2 || d.size() < at + 2 + d[at + 1]) return std::nullopt;
        id.objects.emplace_back(d[at], std::string(d.begin() + at + 2, d.begin() + at + 2 + d[at + 1]));
        at += 2u + d[at + 1];
    }
    // Bytes left over after the last object make the whole answer unreadable.
    if (at != d.size()) return std::nullopt;
    return id;
}

std::string DeviceIdentificationText(const DeviceIdentification& id) {
    std::string out = DeviceIdCategoryName(id.category) + ", " + ConformityText(id.conformity) + ", " +
                      std::to_string(id.objects.size()) + (id.objects.size() == 1 ? " object" : " objects");
    for (std::size_t i = 0; i < id.objects.size(); ++i) {
        const std::string& v = id.objects[i].second;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
        out += (i == 0 ? ": " : ", ") + DeviceIdObjectName(id.objects[i].first) + " " +
               QuotedOrHex(std::span(bytes, v.size()));
    }
    if (id.moreFollows) out += ", more from object " + std::to_string(id.nextObject);
    return out;
}

std::optional<ServerIdReport> ReadServerIdReport(std::span<const std::uint8_t> d) {
    // The leading byte count must equal the number of bytes after it; for example, {03, B4, FF,
    // 41} passes. An empty span gives nothing.
    if (d.empty() || d[0] != d.size() - 1) return std::nullopt;
    ServerIdReport r;
    r.data.assign(d.begin() + 1, d.end());
    // The data is split only when the second byte is a run indicator; otherwise serverId and
    // running stay empty and the text falls back to showing the raw data.
    if (r.data.size() >= 2 && (r.data[1] == kRunOn || r.data[1] == kRunOff)) {
        r.serverId = r.data[0];
        r.running = r.data[1] == kRunOn;
        r.additional.assign(r.data.begin() + 2, r.data.end());
    }
    return r;
}

std::string ServerIdReportText(const ServerIdReport& r) {
    // With no split, a last byte of 00 or FF is held back as a run indicator. If the bytes before
    // it are printable they are quoted; otherwise the whole data, last byte included, is listed as
    // hex.
    if (!r.serverId) {
        // Many devices send their name first and the run indicator last.
        const bool trailing = r.data.size() >= 2 && (r.data.back() == kRunOn || r.data.back() == kRunOff);
        const std::span<const std::uint8_t> head(r.data.data(), r.data.size() - (trailing ? 1 : 0));
        const std::string text = QuotedOrHex(head);
        if (!head.empty() && text.front() == '"')
            return "data " + text +
                   (trailing ? std::string(", run indicator ") + (r.data.back() == kRunOn ? "on" : "off") + " last"
                             : "") +
                   " (no run indicator 00 or FF after a one-byte server id)";
        return HexList(r.data) + " (no run indicator 00 or FF after a one-byte server id)";
    }
    // ReadServerIdReport sets serverId and running together, so running is always present here.
    std::string out = "server id " + HexByteText(*r.serverId) + ", run indicator " + (*r.running ? "on" : "off");
    if (!r.additional.empty()) out += ", additional data " + QuotedOrHex(r.additional);
    return out;
}

}  // namespace tarvix
