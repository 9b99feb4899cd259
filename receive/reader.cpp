#include "receive/reader.h"

#include "receive/hand_over.h"
#include "uart/uart.h"

#include <exception>

namespace tarvix {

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
    stop_ = true;
    // A reader waiting on a full hand-over must not wait for ever.
    handOver_.close();
}

void cLueRS::join() {
    if (thread_.joinable()) thread_.join();
}

void cLueRS::Execute() {
    try {
        while (!stop_.load(std::memory_order_relaxed)) {
            const std::uint16_t r = ReadByte();
            if (r & 0xFF00) {
                // Polls without pause, as the hardware wants, but lets others run.
                std::this_thread::yield();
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
