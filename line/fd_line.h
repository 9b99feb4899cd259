// line: what the threaded lines share besides their read loop: the wake-up for stop and nudge, the room the
// UART pushes, the bounded notes, the TEMT ledger, and the writer's nudged queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class LineReceiver;

// One descriptor (an eventfd) that wakes a line's thread out of poll: to stop for good, or
// nudged to look again (the UART made room, or has output for it).
class WakeFd {
public:
    WakeFd() = default;
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    // Throws Exception "Cannot create the <owner>'s wake-up: <reason>".
    void open(const std::string& owner);
    void stop();
    // Never blocks: callable with the UART's lock held.
    void nudge();
    bool stopping() const { return stopping_.load(); }
    // The descriptor poll watches; once it is readable, take() it.
    int fd() const { return fd_; }
    // Clears the nudges; true when asked to stop.
    bool take();
    // Sleeps until nudged or ns pass (for ever if negative); true when asked to stop.
    bool waitForStop(std::int64_t ns);

private:
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
};

// Where a line leaves bytes unread while the UART has no room, the UART's push wakes it the
// moment a worthwhile chunk fits.
class RoomWait {
public:
    static constexpr std::size_t kMinRoomToRead = 64;
    // The line's thread: whether a chunk fits now; if not, the next roomFreed() that makes one
    // fit nudges `wake`.
    bool fits(const LineReceiver& receiver);
    // LineEnd::roomFreed, with the UART's lock held.
    void freed(const LineReceiver& receiver, WakeFd& wake);

private:
    std::atomic<bool> waiting_{false};
};

// What a line has to tell the user while it runs: to standard error at once, and to the handler,
// those from before it was set included (the first kBacklog of them: a line that notes without
// end before anyone listens keeps no more).
class LineNotes {
public:
    static constexpr std::size_t kBacklog = 100;
    using Handler = std::function<void(const std::string&)>;

    // While one stands, the lines a thread makes begin their lines on standard error with `who`
    // ("[meter-3] ") instead of "tarvix: ", so a rack's ports each name their own.
    class Speaker {
    public:
        explicit Speaker(std::string who);
        ~Speaker();
        Speaker(const Speaker&) = delete;
        Speaker& operator=(const Speaker&) = delete;

    private:
        std::string before_;
    };

    LineNotes();
    const std::string& who() const { return who_; }

    void note(const std::string& text);
    void note(const std::optional<std::string>& text) {
        if (text) note(*text);
    }
    void setHandler(Handler handler);

private:
    const std::string who_;
    std::mutex lock_;
    Handler handler_;
    std::vector<std::string> backlog_;
};

// The end of transmission as TEMT reads it without a system call: bytes given and not yet
// written, batches written and of those known to have left the far transmitter, and the
// earliest the last written byte can have left the wire. Lock-free: TEMT reads it under the
// UART's lock while the writer moves it.
class TransmitLedger {
public:
    // The UART's hook: one byte given to the writer.
    void given() { ++unwritten_; }
    // n of them put on their way at nowNs, each charNs long on the wire.
    void onTheWay(std::size_t n, std::int64_t nowNs, std::int64_t charNs) {
        wireEndNs_ = std::max(wireEndNs_.load(), nowNs) + static_cast<std::int64_t>(n) * charNs;
    }
    // A batch of n given bytes is out of our hands (written or dropped). Counted as written
    // before they stop counting as unwritten, so TEMT never flickers.
    void batchDone(std::size_t n) {
        ++batches_;
        unwritten_ -= n;
    }
    // What was given is gone with its connection: nothing holds TEMT back any more.
    void forgetGiven() { unwritten_ = 0; }
    // The far end says its transmitter emptied of every batch up to `upTo`.
    void confirmed(std::uint64_t upTo) { confirmed_ = upTo; }

    std::size_t unwritten() const { return unwritten_.load(); }
    std::uint64_t batches() const { return batches_.load(); }
    bool unconfirmed() const { return confirmed_.load() < batches_.load(); }
    std::int64_t wireEndNs() const { return wireEndNs_.load(); }

private:
    std::atomic<std::size_t> unwritten_{0};
    std::atomic<std::uint64_t> batches_{0};
    std::atomic<std::uint64_t> confirmed_{0};
    std::atomic<std::int64_t> wireEndNs_{0};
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
