// commctl: the seam under the comm control: where its port really opens and its Output goes.
#pragma once

#include "commctl/stored_state.h"

#include <string_view>

namespace tarvix {

// Failures are EOleException with a description the user can act on.
class CommBackend {
public:
    virtual ~CommBackend() = default;
    virtual void open(int port, const LineSettings& settings) = 0;
    // Never fails: closing must work even when the device vanished under it.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual void write(std::string_view bytes) = 0;
};

}  // namespace tarvix
