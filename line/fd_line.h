// line: what the pseudo-terminal and device lines share over their one descriptor: the stop pipe, the
// read loop that holds back while the UART is full, and the writer's nudged queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace tarvix {

class LineReceiver;

// Wakes the reader out of poll when the line ends.
class StopPipe {
public:
    StopPipe() = default;
    ~StopPipe();
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;

    // Throws Exception "Cannot create the <owner>'s stop pipe: <reason>".
    void open(const std::string& owner);
    void stop();
    // Returns true when asked to stop within ms.
    bool waitForStop(int ms) const;
    int readEnd() const { return read_; }

private:
    int read_ = -1;
    int write_ = -1;
};

// The reader of a line over one descriptor. While the UART's queue is (nearly)
// full it leaves the bytes with the kernel, whose full buffer stops the far end,
// and reads again only once a worthwhile chunk fits, not one byte per character.
class FdReader {
public:
    static constexpr int kHoldBackMs = 5;
    static constexpr std::size_t kMinRoomToRead = 64;
    static constexpr std::size_t kReadChunk = 256;
    // With nothing arriving, the reader still wakes now and then to notice a
    // hang-up that does not wake poll; rarely, so an idle line costs next to nothing.
    static constexpr int kIdlePollMs = 100;

    // Runs until the stop pipe is written to.
    void readLoop(int fd, LineReceiver& receiver);
    // In received(): whether the bytes waited in the kernel because the UART had no room.
    bool readAfterHold() const { return readAfterHold_; }

    StopPipe stopPipe;

protected:
    ~FdReader() = default;

private:
    bool readAfterHold_ = false;
    // Whether to look at the descriptor now; otherwise the reader looks again after kHoldBackMs.
    virtual bool readyToRead() { return true; }
    // How long poll waits for bytes before quiet() is called.
    virtual int quietPollMs() { return kIdlePollMs; }
    virtual void quiet() {}
    virtual void received(const std::uint8_t* bytes, std::size_t count) = 0;
    // A hang-up, end of file or error; returns how long to wait before looking again.
    virtual int hungUp() = 0;
};

// What the UART queues for a line's writer thread. The UART's thread nudges the
// writer only when it sleeps, so a burst costs one wake-up, not a system call per byte.
template <class Item>
struct NudgedQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> items;
    bool writerIdle = true;

    // With `lock` held.
    void push(const Item& item) {
        items.push_back(item);
        if (writerIdle) {
            writerIdle = false;
            wake.notify_one();
        }
    }

    // The writer, `g` holding `lock`: sleeps until `pending`, staying awake for
    // `linger` first without needing a nudge.
    template <class Pending>
    void sleep(std::unique_lock<std::mutex>& g, Pending pending, std::chrono::nanoseconds linger = {}) {
        if (linger.count() > 0 && wake.wait_for(g, linger, pending)) return;
        writerIdle = true;
        wake.wait(g, pending);
    }

    // With `lock` held.
    std::deque<Item> takeAll() {
        std::deque<Item> batch;
        batch.swap(items);
        return batch;
    }
};

}  // namespace tarvix
