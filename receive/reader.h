// receive: cLueRS, the reader thread that polls the UART and hands every byte to the window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tarvix {

class ByteHandOver;
struct UartState;

// Touches no widget and no counter: it only reads the UART through ReadByte
// and passes bytes on, in the order read. It reads the UART of the thread that
// made it (TheUart() there), whichever thread it runs on.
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
    // Whether the reader now runs at its real-time priority (paced, and the system allowed it).
    bool realTime() const { return realTime_.load(); }

    // Where the reader's time went, for the benchmarks: the longest stretch
    // between two polls, and the longest single ReadByte, hand-over and pause.
    struct Timings {
        std::int64_t pollGapNs = 0;
        std::int64_t readNs = 0;
        std::int64_t pushNs = 0;
        std::int64_t pauseOverNs = 0;  // a pause that lasted longer than asked
    };
    Timings timings() const;

    // After an empty poll on a part with FIFOs: a quarter of the time the
    // receive FIFO takes to fill at the programmed rate, at most this long.
    static constexpr std::int64_t kLongestPauseNs = 10'000'000;
    static std::int64_t pauseNs(std::size_t fifoDepth, std::int64_t characterNs);
    // Where the far end waits while the receiver is full, a late poll costs
    // time, not data: every part is paced (a one-byte receiver one character
    // between polls), and once a second poll finds the line idle the reader
    // sleeps this long, so an idle line costs next to nothing. The backend
    // rings the UART's arrival bell as a byte comes in, which ends such a
    // pause at once; shorter ones would only wake it for nothing.
    static constexpr std::int64_t kLongestIdlePauseNs = 50'000'000;
    static std::int64_t heldPauseNs(std::size_t fifoDepth, std::int64_t characterNs, int emptyPolls);

private:
    void Execute();
    void pause(std::int64_t ns);
    void setRealTime(bool on);

    ByteHandOver& handOver_;
    UartState& uart_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> realTime_{false};
    bool realTimeRefused_ = false;  // reader thread only: asked once per start
    std::atomic<std::int64_t> longestGap_{0}, longestRead_{0}, longestPush_{0}, longestPauseOver_{0};
    std::mutex stopLock_;
    std::condition_variable stopWake_;
    std::thread thread_;
};

}  // namespace tarvix
