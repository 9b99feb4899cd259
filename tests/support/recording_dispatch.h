// Test support: a comm control that records every property call and can be told to fail.
#pragma once

#include "commctl/ms_comm.h"
#include "commctl/variant.h"

#include <functional>
#include <string>
#include <vector>

namespace tarvix::testing {

struct DispatchCall {
    std::int32_t dispid;
    InvokeKind kind;
    std::vector<NamedArg> args;
};

class RecordingDispatch : public Dispatch {
public:
    Variant Invoke(std::int32_t dispid, std::uint32_t lcid, InvokeKind kind,
                   const std::vector<NamedArg>& args) override {
        calls.push_back({dispid, kind, args});
        lcids.push_back(lcid);
        if (onCall) onCall(dispid, kind, args);
        if (kind == InvokeKind::PropertyGet) {
            if (dispid == dispid::kPortOpen) return Variant::Bool(open);
            if (dispid == dispid::kSThreshold) return Variant::I2(sThreshold);
            throw EOleSysError(static_cast<std::int32_t>(0x80020003));
        }
        const Variant& v = args.at(0).value;
        if (dispid == dispid::kPortOpen) open = v.i2 != 0;
        if (dispid == dispid::kSThreshold) sThreshold = v.i2;
        if (dispid == dispid::kOutput) outputs.push_back(v.bstr);
        return {};
    }

    // Runs before the call takes effect; throw from it to make the call fail.
    std::function<void(std::int32_t, InvokeKind, const std::vector<NamedArg>&)> onCall;
    std::vector<DispatchCall> calls;
    std::vector<std::uint32_t> lcids;
    std::vector<std::u16string> outputs;
    bool open = false;
    std::int16_t sThreshold = 0;
};

}  // namespace tarvix::testing
