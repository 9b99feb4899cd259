// commctl: the automation variant and dispatch vocabulary the comm control is reached through.
#pragma once

#include "platform/errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvix {

using VarType = std::uint16_t;
constexpr VarType VT_EMPTY = 0;
constexpr VarType VT_I2 = 2;
constexpr VarType VT_BSTR = 8;
constexpr VarType VT_BOOL = 11;

constexpr std::int16_t VARIANT_TRUE = -1;
constexpr std::int16_t VARIANT_FALSE = 0;

struct Variant {
    VarType vt = VT_EMPTY;
    std::int16_t i2 = 0;  // VT_I2 value, or VT_BOOL as 0 / -1
    std::u16string bstr;  // VT_BSTR

    static Variant Bool(bool value) { return {VT_BOOL, value ? VARIANT_TRUE : VARIANT_FALSE, {}}; }
    static Variant I2(std::int16_t value) { return {VT_I2, value, {}}; }
    static Variant Bstr(std::u16string value) { return {VT_BSTR, 0, std::move(value)}; }
    bool operator==(const Variant&) const = default;
};

constexpr std::int32_t DISPID_PROPERTYPUT = -3;

// Failure statuses of Invoke, as the automation system numbers them.
constexpr std::int32_t DISP_E_MEMBERNOTFOUND = static_cast<std::int32_t>(0x80020003u);
constexpr std::int32_t DISP_E_PARAMNOTFOUND = static_cast<std::int32_t>(0x80020004u);
constexpr std::int32_t DISP_E_TYPEMISMATCH = static_cast<std::int32_t>(0x80020005u);
constexpr std::int32_t DISP_E_BADPARAMCOUNT = static_cast<std::int32_t>(0x8002000Eu);

enum class InvokeKind : std::uint16_t {
    PropertyGet = 2,  // DISPATCH_PROPERTYGET
    PropertyPut = 4,  // DISPATCH_PROPERTYPUT
};

struct NamedArg {
    std::int32_t dispid;
    Variant value;
    bool operator==(const NamedArg&) const = default;
};

// What a control exposes: one entry point for every property, as IDispatch::Invoke.
class Dispatch {
public:
    virtual ~Dispatch() = default;
    // Returns the property's value for a get, VT_EMPTY for a put. Throws
    // EOleException or EOleSysError on failure.
    virtual Variant Invoke(std::int32_t dispid, std::uint32_t lcid, InvokeKind kind,
                           const std::vector<NamedArg>& args) = 0;
};

// The control described its failure: the message is its own description.
class EOleException : public Exception {
public:
    using Exception::Exception;
};

// A failure status without a description: the system's text, else "OLE error %.8x".
class EOleSysError : public Exception {
public:
    EOleSysError(std::int32_t status, const std::string& systemText = {});
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

}  // namespace tarvix
