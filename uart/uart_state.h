// uart: the UART's state in one object (addresses, backend, clock, what set-up programmed) and a scoped binding of it.
#pragma once

#include "platform/pi_mutex.h"
#include "platform/wake_bell.h"
#include "uart/registers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvix {

class Clock;
class LineObserver;
class PortIo;

// Atomic where the reader thread reads while Set may change them.
struct UartState {
    std::atomic<std::uint16_t> base{0}, thr{0}, rbr{0}, dll{0}, dlm{0}, fcr{0}, iir{0}, lcr{0}, mcr{0}, lsr{0};
    std::atomic<PortIo*> io{nullptr};
    std::atomic<Clock*> clock{nullptr};  // the transmit waits' clock; the steady clock when none
    std::atomic<std::uint32_t> divisor{0};
    // The frame shape's LCR bits as line set-up last wrote them (latch closed): 8N1 until a shape is set.
    std::atomic<std::uint8_t> lineControl{reg::kLcr8N1};
    std::atomic<std::size_t> fifoDepth{1};
    // The far end holds its bytes back while the receiver is full (a pty or a
    // device with flow held), so a late poll costs time, never data.
    std::atomic<bool> farEndWaits{false};
    // Rung by the bound backend when a byte reaches its receiver, so a reader
    // idling on such a line may sleep long and still show the byte at once.
    WakeBell arrivals;
    std::atomic<LineObserver*> observer{nullptr};  // the line log's, where the line has no trace
    // Serialises ReadByte; SetPortBase takes it too. The real-time reader and
    // threads of normal priority both take it.
    PiMutex readLock;
};

// The one the routines of uart.h work on: the calling thread's own where one is bound (a port of
// several run at once), else the process's one.
UartState& TheUart();

// Binds `state` as the calling thread's UART for a scope (a port's worker and reader), and puts
// back what was bound before when it ends. Null binds the process's one.
class ThreadUartBinding {
public:
    explicit ThreadUartBinding(UartState* state);
    ~ThreadUartBinding();
    ThreadUartBinding(const ThreadUartBinding&) = delete;
    ThreadUartBinding& operator=(const ThreadUartBinding&) = delete;

private:
    UartState* saved_;
};

// Binds a backend and clock for a scope, starting from nothing programmed, and
// puts back whatever was there before when it ends, also when a test fails halfway.
class UartBinding {
public:
    explicit UartBinding(PortIo* io, Clock* clock = nullptr);
    ~UartBinding();
    UartBinding(const UartBinding&) = delete;
    UartBinding& operator=(const UartBinding&) = delete;

private:
    struct Saved {
        std::uint16_t base;
        PortIo* io;
        Clock* clock;
        std::uint32_t divisor;
        std::uint8_t lineControl;
        std::size_t fifoDepth;
        bool farEndWaits;
        LineObserver* observer;
    };
    Saved saved_;
};

}  // namespace tarvix
