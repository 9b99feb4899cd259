// Test support: a line end that keeps each byte's start and stop bit as the part sent it, and
// passes everything on to the line end it wraps.
#pragma once

#include "emulator/line_end.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvix::testing {

template <class Line>
class TimedLine final : public LineEnd {
public:
    explicit TimedLine(Line* line) : line_(line) {}
    void connect(LineReceiver* receiver) override { line_->connect(receiver); }
    bool farEndCanWait() const override { return line_->farEndCanWait(); }
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) override {
        {
            std::lock_guard g(m_);
            sent_.emplace_back(startNs, endNs);
        }
        line_->transmit(byte, startNs, endNs);
    }
    void lineSettings(const LineFormat& format) override { line_->lineSettings(format); }
    void modemControl(bool dtr, bool rts) override { line_->modemControl(dtr, rts); }
    bool transmitterBusy() override { return line_->transmitterBusy(); }
    void roomFreed() override { line_->roomFreed(); }
    std::vector<std::pair<std::int64_t, std::int64_t>> sent() {
        std::lock_guard g(m_);
        return sent_;
    }
    // Whether the part itself left the line idle a character or more before byte i.
    bool partPausedBefore(std::size_t i, std::int64_t charNs) {
        std::lock_guard g(m_);
        return i > 0 && i < sent_.size() && sent_[i].first - sent_[i - 1].second >= charNs;
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::int64_t, std::int64_t>> sent_;
    std::unique_ptr<Line> line_;
};

}  // namespace tarvix::testing
