/*
 * Keeps a request editor's state: a chosen function and one text field for each word of its usage.
 * It turns the fields into the request text, the frame bytes and their hex, or into a problem tied
 * to a field. Fields come from ModbusRequestUsage, so the panel asks for what ParseModbusRequest
 * accepts. fill, fillFrom and paste work the other way: bytes or pasted hex are read back into a
 * ModbusRequest and spread over the fields. state() recomputes everything from the fields on each
 * call.
 */
#include "frame/request_panel.h"

#include "frame/hex_entry.h"
#include "frame/modbus_reading.h"

#include <variant>

namespace tarvix {
namespace {

constexpr std::string_view kFirstFunction = "read-holding";
constexpr std::size_t kCrcBytes = 2;
// Where a 0x prefix may start: after the hex entry's separators and the brackets.
constexpr std::string_view kPasteSeparators = "$ ,;/|[]\t";

// Splits the text into words at any whitespace; empty or blank text gives no words.
std::vector<std::string> Split(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(kBlanks, at)) != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
        words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// The fields from the syntax's own usage text, so the panel asks what the parser takes.
std::vector<RequestPanelModel::Field> FieldsOf(std::string_view function) {
    std::vector<RequestPanelModel::Field> fields;
    // For "STATION [CATEGORY [OBJECT]]", CATEGORY and OBJECT become optional once their brackets
    // are removed; "VALUE..." marks a list field whose label keeps the dots. An unknown function's
    // empty usage gives no fields.
    for (std::string word : Split(ModbusRequestUsage(function))) {
        RequestPanelModel::Field f;
        f.optional = word.starts_with('[');
        std::erase(word, '[');
        std::erase(word, ']');
        f.list = word.ends_with("...");
        f.label = word;
        fields.push_back(std::move(f));
    }
    return fields;
}

}  // namespace

RequestPanelModel::RequestPanelModel() : function_(kFirstFunction), fields_(FieldsOf(kFirstFunction)) {}

std::vector<std::string_view> RequestPanelModel::Functions() { return ModbusRequestFunctions(); }

void RequestPanelModel::chooseFunction(std::string_view function) {
    std::vector<Field> fields = FieldsOf(function);
    if (fields.empty()) return;  // no such function: the list offers only those there are
    // Text already typed moves to the new function's field with the same label, so STATION and
    // ADDR survive a switch from read-holding to write-single.
    for (Field& f : fields)
        for (const Field& old : fields_)
            if (old.label == f.label) f.text = old.text;
    function_ = std::string(function);
    fields_ = std::move(fields);
}

void RequestPanelModel::setField(std::size_t index, std::string text) {
    // An index past the last field is ignored.
    if (index < fields_.size()) fields_[index].text = std::move(text);
}

RequestPanelModel::State RequestPanelModel::state() const {
    State s;
    // lastFilled is one past the last field with a word. Blank fields after it are left out of the
    // text, and the parser refuses any required one that is left out.
    std::size_t lastFilled = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (!Split(fields_[i].text).empty()) lastFilled = i + 1;
    std::string text = function_;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const std::vector<std::string> words = Split(fields_[i].text);
        // A gap or a second word would move the words after it into the wrong fields.
        if (words.empty() && i < lastFilled) {
            s.problem = function_ + ": " + fields_[i].label + " is missing";
            s.field = i;
            return s;
        }
        if (words.size() > 1 && !fields_[i].list) {
            s.problem = function_ + ": " + fields_[i].label + " takes one word";
            s.field = i;
            return s;
        }
        for (const std::string& w : words) text += " " + w;
    }
    s.request = text;
    try {
        s.frame = ModbusRequestFrame(ParseModbusRequest(text));
        s.frameHex = HexPairs(s.frame);
    } catch (const ERequest& e) {
        s.problem = e.what();
        // Word 1 is the station, which is field 0, so word w maps to field w - 1. Words past the
        // last field belong to its list and clamp to it. The function word and kWholeRequest leave
        // field unset.
        if (e.word() != ERequest::kWholeRequest && e.word() > 0 && !fields_.empty())
            s.field = std::min(e.word() - 1, fields_.size() - 1);
    }
    return s;
}

void RequestPanelModel::fill(const ModbusRequest& request) {
    // Rebuilds the fields from the request's text with one word per field; any extra words go onto
    // the last field as a list. Text typed before is discarded.
    const std::vector<std::string> words = Split(ModbusRequestText(request));
    function_ = words[0];
    fields_ = FieldsOf(function_);
    for (std::size_t w = 1; w < words.size() && !fields_.empty(); ++w) {
        Field& f = fields_[std::min(w - 1, fields_.size() - 1)];
        f.text += (f.text.empty() ? "" : " ") + words[w];
    }
}

std::optional<RequestMisfit> RequestPanelModel::fillFrom(std::span<const std::uint8_t> frame) {
    // With its CRC where the last two bytes are one, else as typed for the hex entry.
    const bool crc = frame.size() > kCrcBytes + 1 && CrcGood(frame);
    const auto withoutCrc = frame.first(frame.size() - (frame.size() > kCrcBytes ? kCrcBytes : 0));
    auto read = ModbusRequestFromBytes(crc ? withoutCrc : frame);
    // If the trailing bytes pass as a CRC but the rest does not fit, the whole frame is tried as
    // data, since its last two bytes may only happen to match a CRC.
    if (crc && std::holds_alternative<RequestMisfit>(read)) {
        auto whole = ModbusRequestFromBytes(frame);
        if (std::holds_alternative<ModbusRequest>(whole)) read = std::move(whole);
    }
    // The misfit names byte size - 1, counted from 1, which is the first of the two trailing
    // bytes. CrcVerdict's text is shown without its leading "crc bad: ".
    if (!crc && std::holds_alternative<RequestMisfit>(read) && frame.size() > kCrcBytes + 1 &&
        std::holds_alternative<ModbusRequest>(ModbusRequestFromBytes(withoutCrc)))
        // A request and two bytes more: a CRC that does not hold.
        return RequestMisfit{frame.size() - 1, "the CRC does not hold: " +
                                                   CrcVerdict(frame).substr(std::string_view("crc bad: ").size())};
    if (const auto* misfit = std::get_if<RequestMisfit>(&read)) return *misfit;
    fill(std::get<ModbusRequest>(read));
    return std::nullopt;
}

std::optional<RequestMisfit> RequestPanelModel::paste(std::string_view hex) {
    // Frames are quoted as [01][06]... or 0x01 0x06 ... too; past those, the hex entry's own rules.
    std::string entry;
    // "[01][06]" becomes " 01  06 " and "0x01,0x06" becomes "01,06"; a 0x inside a word, as in
    // "100x", stays as typed.
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        const bool opens = i == 0 || kPasteSeparators.find(hex[i - 1]) != std::string_view::npos;
        if (opens && c == '0' && i + 1 < hex.size() && (hex[i + 1] == 'x' || hex[i + 1] == 'X')) {
            ++i;
            continue;
        }
        entry += c == '[' || c == ']' ? ' ' : c;
    }
    SendBufferArray buffer{};
    std::int32_t count = 0;
    try {
        DecodeHexEntry(entry, buffer, count);
    } catch (const Exception& e) {
        // The misfit names byte count + 1, counting from 1 as RequestMisfit does.
        return RequestMisfit{static_cast<std::size_t>(count) + 1, e.what()};
    }
    // The decoded bytes are taken from index 1 of the buffer, count of them.
    return fillFrom(std::span<const std::uint8_t>(&buffer[1], static_cast<std::size_t>(count)));
}

}  // namespace tarvix
