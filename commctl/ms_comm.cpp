/*
 * Maps each typed property of TMSComm onto the wrapped dispatch object. Setters wrap the value in
 * a Variant and invoke a property put. Getters invoke a property get and require the answer to
 * have the declared variant type, throwing EOleSysError otherwise.
 */
#include "commctl/ms_comm.h"

#include "platform/cp1252.h"

#include <string>

namespace tarvix {

TMSComm::TMSComm(std::unique_ptr<Dispatch> control) : control_(std::move(control)) {}

// Any nonzero VT_BOOL value counts as open, not only VARIANT_TRUE.
bool TMSComm::PortOpen() { return get(dispid::kPortOpen, VT_BOOL).i2 != VARIANT_FALSE; }

void TMSComm::SetPortOpen(bool open) { put(dispid::kPortOpen, Variant::Bool(open)); }

void TMSComm::SetCommPort(std::int16_t port) { put(dispid::kCommPort, Variant::I2(port)); }

void TMSComm::SetRThreshold(std::int16_t value) { put(dispid::kRThreshold, Variant::I2(value)); }

void TMSComm::SetSThreshold(std::int16_t value) { put(dispid::kSThreshold, Variant::I2(value)); }

std::int16_t TMSComm::SThreshold() { return get(dispid::kSThreshold, VT_I2).i2; }

void TMSComm::SetOutput(const ByteText& text) {
    put(dispid::kOutput, Variant::Bstr(WidenCp1252(std::string_view(text))));
}

Variant TMSComm::get(std::int32_t id, VarType expected) {
    // A property get passes locale 0 and no arguments, only the dispatch id.
    Variant result = control_->Invoke(id, 0, InvokeKind::PropertyGet, {});
    // Taken as declared, never coerced: a control answering in another type
    // is broken, and guessing a value would hide that.
    if (result.vt != expected)
        throw EOleSysError(DISP_E_TYPEMISMATCH, "The comm control answered property " + std::to_string(id) +
                                                    " with variant type " + std::to_string(result.vt) + ", expected " +
                                                    std::to_string(expected));
    return result;
}

void TMSComm::put(std::int32_t id, Variant value) {
    // A put hands over its value as the single named argument DISPID_PROPERTYPUT.
    control_->Invoke(id, 0, InvokeKind::PropertyPut, {NamedArg{DISPID_PROPERTYPUT, std::move(value)}});
}

}  // namespace tarvix
