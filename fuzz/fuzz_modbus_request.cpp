// Any text into the request parser and the panel, any bytes into the reverse and the values:
// never a crash, and the round trip holds wherever both ways go.
#include "frame/crc.h"
#include "frame/modbus_reading.h"
#include "frame/modbus_request.h"
#include "frame/register_values.h"
#include "frame/request_panel.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace tarvix;
using Bytes = std::vector<std::uint8_t>;

bool NoControlBytes(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

Bytes WithCrc(Bytes f) {
    const std::uint16_t crc = Crc16(f.data(), static_cast<std::int32_t>(f.size()));
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

void CheckText(std::string_view text) {
    ModbusRequest r;
    try {
        r = ParseModbusRequest(text);
    } catch (const ERequest& e) {
        FUZZ_CHECK(*e.what() != '\0' && NoControlBytes(e.what()));
        return;
    }
    const Bytes bytes = ModbusRequestBytes(r);
    FUZZ_CHECK(bytes.size() >= 2 && bytes.size() <= 254);
    const Bytes frame = ModbusRequestFrame(r);
    FUZZ_CHECK(CrcGood(frame) && Bytes(frame.begin(), frame.end() - 2) == bytes);
    // Its own text says the same bytes.
    FUZZ_CHECK(ModbusRequestBytes(ParseModbusRequest(ModbusRequestText(r))) == bytes);
    const auto back = ModbusRequestFromBytes(bytes);
    if (const auto* b = std::get_if<ModbusRequest>(&back)) {
        FUZZ_CHECK(ModbusRequestBytes(*b) == bytes);
    } else {
        // Only raw sends bytes that are no request of the table's function.
        FUZZ_CHECK(r.raw);
    }
    if (!r.raw) FUZZ_CHECK(ModbusRequestOf(frame).has_value());
}

void CheckBytes(std::span<const std::uint8_t> bytes) {
    const auto read = ModbusRequestFromBytes(bytes);
    if (const auto* m = std::get_if<RequestMisfit>(&read)) {
        FUZZ_CHECK(m->byte >= 1 && m->byte <= bytes.size() + 1);
        FUZZ_CHECK(!m->reason.empty() && NoControlBytes(m->reason));
        return;
    }
    const ModbusRequest& r = std::get<ModbusRequest>(read);
    FUZZ_CHECK(ModbusRequestBytes(r) == Bytes(bytes.begin(), bytes.end()));
    const std::string text = ModbusRequestText(r);
    FUZZ_CHECK(NoControlBytes(text));
    FUZZ_CHECK(ModbusRequestBytes(ParseModbusRequest(text)) == Bytes(bytes.begin(), bytes.end()));
    // The panel filled from the frame makes the same frame.
    RequestPanelModel panel;
    const Bytes frame = WithCrc(Bytes(bytes.begin(), bytes.end()));
    FUZZ_CHECK(!panel.fillFrom(frame));
    FUZZ_CHECK(panel.state().frame == frame);
}

// The first six bytes a read, the rest its answer's data: the values in every type and order.
void CheckValues(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 6) return;
    const Bytes request = WithCrc(Bytes(bytes.begin(), bytes.begin() + 6));
    const Bytes answer = WithCrc(Bytes(bytes.begin() + 6, bytes.end()));
    const auto data = ReadAnswerData(request, answer);
    if (!data) return;
    const ValueTypes all = ParseValueTypes("int16,uint16,hex,int32,uint32,float32,int64,uint64,float64");
    const std::string text = FormatValuesText(*data, all), json = FormatValuesJson(*data, all);
    FUZZ_CHECK(NoControlBytes(text) && NoControlBytes(json));
    FUZZ_CHECK(json.front() == '{' && json.back() == '}');
    int depth = 0;
    for (const char c : json) {
        depth += c == '{' || c == '[';
        depth -= c == '}' || c == ']';
        FUZZ_CHECK(depth >= 0);
    }
    FUZZ_CHECK(depth == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckText(text);
    CheckBytes(std::span(data, size));
    CheckValues(std::span(data, size));
    RequestPanelModel panel;
    if (!panel.paste(text)) FUZZ_CHECK(panel.state().problem.empty());
    return 0;
}
