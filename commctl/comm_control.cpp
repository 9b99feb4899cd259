/*
 * Carries out the comm control's properties over a CommBackend: Invoke accepts only property gets
 * and puts, picks the property by dispatch id, and either answers from its own fields or hands
 * opening, closing and writing to the backend. The stored-state bytes are parsed on the first
 * Invoke and supply the line settings when the port opens, while CommPort and the thresholds live
 * in fields. Faults in the call's shape raise EOleSysError with a DISP_E status; rejected values
 * and wrong port states raise EOleException. The destructor closes the backend and keeps nothing.
 */
#include "commctl/comm_control.h"

#include "commctl/ms_comm.h"
#include "platform/cp1252.h"

#include <string>

namespace tarvix {
namespace {

// The control's own descriptions, so the report reads as it did.
constexpr const char* kInvalidPort = "Invalid port number";
constexpr const char* kOnlyWhenClosed = "Operation valid only when the port is closed";
constexpr const char* kOnlyWhenOpen = "Operation valid only when the port is open";
constexpr const char* kAlreadyOpen = "Port already open";
constexpr const char* kInvalidValue = "Invalid property value";

// What the system says for these statuses, as its message table words them.
[[noreturn]] void memberNotFound() { throw EOleSysError(DISP_E_MEMBERNOTFOUND, "Member not found"); }

// A put must carry exactly one argument, named DISPID_PROPERTYPUT, of the given variant type; the
// count is checked before the name and the name before the type.
const Variant& putValue(const std::vector<NamedArg>& args, VarType type) {
    if (args.size() != 1) throw EOleSysError(DISP_E_BADPARAMCOUNT, "Invalid number of parameters");
    if (args[0].dispid != DISPID_PROPERTYPUT) throw EOleSysError(DISP_E_PARAMNOTFOUND, "Parameter not found");
    if (args[0].value.vt != type) throw EOleSysError(DISP_E_TYPEMISMATCH, "Type mismatch");
    return args[0].value;
}

void noArgs(const std::vector<NamedArg>& args) {
    if (!args.empty()) throw EOleSysError(DISP_E_BADPARAMCOUNT, "Invalid number of parameters");
}

// Zero is accepted; only negative values are rejected.
std::int16_t threshold(const std::vector<NamedArg>& args) {
    const std::int16_t value = putValue(args, VT_I2).i2;
    if (value < 0) throw EOleException(kInvalidValue);
    return value;
}

std::string narrowUtf16(const std::u16string& wide) {
    // Output is a byte stream on the line: each UTF-16 unit back to its
    // 1252 byte, the inverse of the widening TMSComm did.
    std::string bytes;
    bytes.reserve(wide.size());
    for (const char16_t c : wide) bytes.push_back(NarrowCp1252(c));
    return bytes;
}

}  // namespace

CommControl::CommControl(std::unique_ptr<CommBackend> backend)
    : CommControl(std::move(backend), {DefaultStoredState().begin(), DefaultStoredState().end()}) {}

CommControl::CommControl(std::unique_ptr<CommBackend> backend, std::vector<std::uint8_t> storedState)
    : backend_(std::move(backend)), storedBytes_(std::move(storedState)) {}

CommControl::~CommControl() {
    // Released with the window: closed, never saved.
    backend_->close();
}

// Parsed once and cached; if parsing throws, state_ stays empty and the next call tries again.
const StoredState& CommControl::state() {
    if (!state_) state_ = ParseStoredState(storedBytes_);
    return *state_;
}

Variant CommControl::Invoke(std::int32_t dispid, std::uint32_t, InvokeKind kind, const std::vector<NamedArg>& args) {
    const StoredState& loaded = state();
    const bool get = kind == InvokeKind::PropertyGet;
    if (!get && kind != InvokeKind::PropertyPut) memberNotFound();

    switch (dispid) {
        case dispid::kPortOpen:
            if (get) {
                noArgs(args);
                return Variant::Bool(backend_->isOpen());
            }
            // Any value but VARIANT_FALSE opens the port, which then uses commPort_ and the parsed
            // stored settings.
            if (putValue(args, VT_BOOL).i2 != VARIANT_FALSE) {
                if (backend_->isOpen()) throw EOleException(kAlreadyOpen);
                backend_->open(commPort_, loaded.settings);
            } else {
                backend_->close();
            }
            return {};
        case dispid::kCommPort: {
            if (get) memberNotFound();
            const std::int16_t port = putValue(args, VT_I2).i2;
            // The range is checked before the open state, so an out-of-range port reports Invalid
            // port number even while the port is open.
            if (port < kMinPort || port > kMaxPort) throw EOleException(kInvalidPort);
            if (backend_->isOpen()) throw EOleException(kOnlyWhenClosed);
            commPort_ = port;
            return {};
        }
        case dispid::kRThreshold:
            if (get) memberNotFound();
            rThreshold_ = threshold(args);
            return {};
        case dispid::kSThreshold:
            if (get) {
                noArgs(args);
                return Variant::I2(sThreshold_);
            }
            sThreshold_ = threshold(args);
            return {};
        case dispid::kOutput: {
            if (get) memberNotFound();
            // The type is checked and the text narrowed before the open state, so a wrong type
            // reports Type mismatch even on a closed port; an empty string on an open port writes
            // nothing.
            const std::string bytes = narrowUtf16(putValue(args, VT_BSTR).bstr);
            if (!backend_->isOpen()) throw EOleException(kOnlyWhenOpen);
            if (!bytes.empty()) backend_->write(bytes);
            return {};
        }
        default: memberNotFound();
    }
}

}  // namespace tarvix
