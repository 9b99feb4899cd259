// receive: cLueRS, the reader thread that polls the UART and hands every byte to the window.
#pragma once

#include <atomic>
#include <thread>

namespace tarvix {

class ByteHandOver;

// Touches no widget and no counter: it only reads the UART through ReadByte
// and passes bytes on, in the order read.
class cLueRS {
public:
    explicit cLueRS(ByteHandOver& handOver);
    ~cLueRS();  // ends the thread: at process end, before what it uses goes away

    cLueRS(const cLueRS&) = delete;
    cLueRS& operator=(const cLueRS&) = delete;

    void start();
    void requestStop();
    void join();
    bool running() const { return running_.load(); }

private:
    void Execute();

    ByteHandOver& handOver_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace tarvix
