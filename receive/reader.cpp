#include "receive/reader.h"

#include "receive/hand_over.h"
#include "uart/uart.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace tarvix {

namespace {

// Low among real-time priorities: above every ordinary thread, below the system's own.
constexpr int kReaderRealTimePriority = 1;

}  // namespace

cLueRS::cLueRS(ByteHandOver& handOver) : handOver_(handOver) {}

cLueRS::~cLueRS() {
    requestStop();
    join();
}

void cLueRS::start() {
    running_ = true;
    thread_ = std::thread([this] { Execute(); });
}

void cLueRS::requestStop() {
    {
        std::lock_guard g(stopLock_);
        stop_ = true;
    }
    stopWake_.notify_all();
    // A reader waiting on a full hand-over must not wait for ever.
    handOver_.close();
}

void cLueRS::join() {
    if (thread_.joinable()) thread_.join();
}

std::int64_t cLueRS::pauseNs(std::size_t fifoDepth, std::int64_t characterNs) {
    if (fifoDepth <= 1) return 0;
    return std::min<std::int64_t>(static_cast<std::int64_t>(fifoDepth / 4) * characterNs, kLongestPauseNs);
}

void cLueRS::pause(std::int64_t ns) {
    std::unique_lock g(stopLock_);
    stopWake_.wait_for(g, std::chrono::nanoseconds(ns), [this] { return stop_.load(); });
}

// A paced reader sleeps between polls, so a real-time priority only makes its
// wake-ups prompt; a spinning one would take a core from everything else.
// A refusal (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) is no error: it runs as before.
void cLueRS::setRealTime(bool on) {
    if (on == realTime_.load()) return;
    sched_param param{};
    param.sched_priority = on ? kReaderRealTimePriority : 0;
    if (pthread_setschedparam(pthread_self(), on ? SCHED_FIFO : SCHED_OTHER, &param) == 0) realTime_ = on;
}

void cLueRS::Execute() {
    pthread_setname_np(pthread_self(), "tarvix-reader");
    try {
        while (!stop_.load(std::memory_order_relaxed)) {
            const std::uint16_t r = ReadByte();
            if (r & 0xFF00) {
                const std::int64_t ns = pauseNs(FifoDepth(), ProgrammedCharacterNs());
                setRealTime(ns > 0);
                if (ns > 0) {
                    pause(ns);
                } else {
                    // A one-byte receiver leaves one character time of slack: poll at once, but let others run.
                    std::this_thread::yield();
                }
                continue;
            }
            if (!handOver_.push(static_cast<std::uint8_t>(r))) break;
        }
    } catch (const std::exception& e) {
        // Ends the reader, not the process; the window reports it once.
        handOver_.pushFailure(e.what());
    }
    running_ = false;
}

}  // namespace tarvix
