// Test support: a port-I/O seam that records every access and answers reads from a script.
#pragma once

#include "uart/port_io.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace tarvix::testing {

struct PortAccess {
    bool write;
    std::uint16_t port;
    std::uint8_t value;
    bool operator==(const PortAccess&) const = default;
};

class RecordingPortIo : public PortIo {
public:
    std::uint8_t in(std::uint16_t port) override {
        std::lock_guard lock(m_);
        // A set reader answers every read; otherwise an unscripted port reads 0, and operator[]
        // also adds that 0 to values.
        const std::uint8_t v = reader ? reader(port) : values[port];
        log.push_back({false, port, v});
        return v;
    }
    void out(std::uint16_t port, std::uint8_t value) override {
        std::lock_guard lock(m_);
        log.push_back({true, port, value});
        // Only the latest value per port is kept here, and writes never feed values, so a later
        // in() on the same port does not see them.
        lastWritten[port] = value;
    }
    void baseChanged(std::uint16_t base) override { bases.push_back(base); }

    // Copies the writes out of log, in the order they happened, so a test can compare them with a
    // list of expected PortAccess entries.
    std::vector<PortAccess> writes() const {
        std::vector<PortAccess> w;
        for (const auto& a : log)
            if (a.write) w.push_back(a);
        return w;
    }

    std::function<std::uint8_t(std::uint16_t)> reader;  // overrides `values` when set
    std::map<std::uint16_t, std::uint8_t> values;
    std::map<std::uint16_t, std::uint8_t> lastWritten;
    std::vector<PortAccess> log;
    std::vector<std::uint16_t> bases;

private:
    // Serialises in() and out(), which may come from more than one thread.
    std::mutex m_;
};

}  // namespace tarvix::testing
