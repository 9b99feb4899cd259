// A backend that records what the control asks of it.
#pragma once

#include "commctl/comm_backend.h"

#include <string>
#include <vector>

namespace tarvix::test {

// Shared between the fake and the test, so the test can still read what happened after the control
// takes ownership of the fake.
struct BackendLog {
    std::vector<int> openedPorts;
    std::vector<LineSettings> openedWith;
    int closes = 0;
    std::string written;
    bool open = false;
};

class FakeBackend final : public CommBackend {
public:
    explicit FakeBackend(BackendLog& log) : log_(log) {}
    void open(int port, const LineSettings& settings) override {
        log_.openedPorts.push_back(port);
        log_.openedWith.push_back(settings);
        log_.open = true;
    }
    // Counts every close, even one on an already closed port.
    void close() override {
        ++log_.closes;
        log_.open = false;
    }
    bool isOpen() const override { return log_.open; }
    // Writes append, so an empty write leaves the log unchanged.
    void write(std::string_view bytes) override { log_.written += bytes; }

private:
    BackendLog& log_;
};

}  // namespace tarvix::test
