// frame: the request panel's logic, without its widgets: a function and its fields, the frame they
// make, and a frame (pasted hex or a row's bytes) read back into them.
#pragma once

#include "frame/modbus_request.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

class RequestPanelModel {
public:
    struct Field {
        std::string label;  // as the request syntax names it: STATION, ADDR, COUNT, VALUE..., ...
        bool optional = false;
        bool list = false;  // takes any number of words apart by blanks; always the last field
        std::string text;
    };
    // What the fields make: the frame to send, or why there is none and in which field.
    struct State {
        std::vector<std::uint8_t> frame;   // CRC included; empty where the fields make no request
        std::string frameHex;              // the frame as hex pairs, as the hex entry takes them
        std::string request;               // the request text the fields make
        std::string problem;               // the refusal, naming the field and its limit
        std::optional<std::size_t> field;  // the field at fault, where one is
    };

    RequestPanelModel();  // read-holding, every field empty

    // The functions of the list, in the table's order, then raw.
    static std::vector<std::string_view> Functions();
    const std::string& function() const { return function_; }
    // Another function: its fields, keeping the text of each field both have by its label.
    void chooseFunction(std::string_view function);
    const std::vector<Field>& fields() const { return fields_; }
    void setField(std::size_t index, std::string text);
    // Checked as typed: call after each change.
    State state() const;

    // Hex pairs as the hex entry takes them, with or without the CRC: fills the function and
    // fields, or leaves them and says which byte does not fit a request.
    std::optional<RequestMisfit> paste(std::string_view hex);
    // A row's bytes, likewise.
    std::optional<RequestMisfit> fillFrom(std::span<const std::uint8_t> frame);

private:
    void fill(const ModbusRequest& request);

    std::string function_;
    std::vector<Field> fields_;
};

}  // namespace tarvix
