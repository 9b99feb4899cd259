// commctl: our stand-in for the comm control itself: its properties by dispatch id over a backend.
#pragma once

#include "commctl/comm_backend.h"
#include "commctl/stored_state.h"
#include "commctl/variant.h"

#include <memory>
#include <optional>
#include <vector>

namespace tarvix {

// Answers PortOpen (get, put), CommPort, RThreshold (put), SThreshold (get,
// put) and Output (put); anything else is DISP_E_MEMBERNOTFOUND. The stored
// state is parsed at the first call, as the control loads it at first use.
class CommControl final : public Dispatch {
public:
    explicit CommControl(std::unique_ptr<CommBackend> backend);
    CommControl(std::unique_ptr<CommBackend> backend, std::vector<std::uint8_t> storedState);
    ~CommControl() override;

    Variant Invoke(std::int32_t dispid, std::uint32_t lcid, InvokeKind kind,
                   const std::vector<NamedArg>& args) override;

    static constexpr std::int16_t kMinPort = 1;
    static constexpr std::int16_t kMaxPort = 16;

private:
    const StoredState& state();

    std::unique_ptr<CommBackend> backend_;
    std::vector<std::uint8_t> storedBytes_;
    std::optional<StoredState> state_;
    std::int16_t commPort_ = 1;
    std::int16_t rThreshold_ = 0;
    std::int16_t sThreshold_ = 0;
};

}  // namespace tarvix
