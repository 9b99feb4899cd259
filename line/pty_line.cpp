#include "line/pty_line.h"

#include "line/fd_line.h"
#include "line/hold_back_reader.h"
#include "line/line_link.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/line_format.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvix {

namespace {

// With no peer the master reports a hang-up at once, so this back-off is what
// keeps the reader from spinning until a new one opens the path.
constexpr std::int64_t kPeerBackoffNs = 5'000'000;
// Bytes the UART sent wait here for the writer; beyond this the pty is not
// keeping up and they are dropped, as the kernel's full buffer would.
constexpr std::size_t kOutboxLimit = 4096;
// After a write the writer stays awake this long without being nudged: the next
// byte of a burst is one character away, and a nudge per byte would put a system
// call in the UART's path.
constexpr auto kWriterLinger = std::chrono::milliseconds(1);

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

constexpr std::size_t kReadChunk = 256;

struct PtyLine::Impl final : HoldBackReader {
    explicit Impl(Clock& c) : HoldBackReader(SteadyClock::instance(), kReadChunk, {}), clock(c) {}

    Clock& clock;
    int master = -1;
    std::string path;
    std::vector<std::unique_ptr<LineLink>> links;
    LineReceiver* receiver = nullptr;
    std::thread reader;
    std::thread writer;
    std::atomic<bool> peerPresent{false};
    std::atomic<std::uint64_t> dropped{0};

    NudgedQueue<std::uint8_t> out;
    bool stopping = false;  // out.lock

    void queue(std::uint8_t byte) {
        std::lock_guard g(out.lock);
        if (out.items.size() >= kOutboxLimit) {
            ++dropped;
            return;
        }
        out.push(byte);
    }

    void writeOut(const std::vector<std::uint8_t>& bytes) {
        // With no listener the kernel would keep the bytes for whoever opens next.
        if (!peerPresent.load() || masterHungUp()) {
            peerPresent = false;
            dropped += bytes.size();
            return;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // the pty is full: never wait for it
            }
        }
        dropped += bytes.size() - done;
    }

    void writeLoop() {
        std::unique_lock g(out.lock);
        while (!stopping) {
            if (out.items.empty()) {
                const auto pending = [&] { return stopping || !out.items.empty(); };
                out.sleep(g, pending, kWriterLinger);
                continue;
            }
            const std::deque<std::uint8_t> batch = out.takeAll();
            const std::vector<std::uint8_t> bytes(batch.begin(), batch.end());
            g.unlock();
            writeOut(bytes);
            g.lock();
        }
    }

    bool masterHungUp() const {
        pollfd p{master, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
    }

    // A peer has just appeared. Whatever sits in its input came from before it
    // (bytes the UART sent as the last peer left): a new device must not see them.
    void peerArrived() {
        if (peerPresent.load()) return;
        const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave >= 0) {
            tcflush(slave, TCIFLUSH);
            close(slave);
        }
        peerPresent = true;
    }

    // --- the reader's hooks ---

    // A pty is never gone: with no peer its master hangs up until one opens.
    bool prepare(Round& round) override {
        round.fd = master;
        // With no peer the master reports a hang-up at once: a quiet poll says one holds the other end.
        // A peer that leaves wakes poll with a hang-up at once: the look for it can be rare.
        round.quietPollMs = peerPresent.load() ? 2 * kIdlePollMs : 0;
        return true;
    }

    void afterRound(bool timedOut) override {
        if (timedOut) peerArrived();
    }

    void received(const std::uint8_t* bytes, std::size_t count) override {
        peerArrived();
        receiver->receive({{bytes, count}, clock.nowNs(), LineInput::Timing::Read, 0, readAfterHold()});
    }

    // EIO or a hang-up: the last peer closed. Looked at again later, a new one may open the path.
    std::int64_t lost(int) override {
        peerPresent = false;
        return kPeerBackoffNs;
    }
};

PtyLine::PtyLine(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {
    Impl& p = *impl_;
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0) throw Exception(systemError("Cannot open a pseudo-terminal"));
    fcntl(p.master, F_SETFD, FD_CLOEXEC);
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    char name[128];
    if (grantpt(p.master) != 0 || unlockpt(p.master) != 0 || ptsname_r(p.master, name, sizeof name) != 0) {
        const std::string text = systemError("Cannot set up the pseudo-terminal");
        close(p.master);
        throw Exception(text);
    }
    p.path = name;
    makeRaw(p.master);
    // Opened and closed once: sets raw mode on the peer's side, and leaves the
    // master reporting a hang-up until a real peer opens, so the first peer is
    // noticed like any later one.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        makeRaw(slave);
        close(slave);
    }
    try {
        p.wake.open("pseudo-terminal");
    } catch (const Exception&) {
        close(p.master);
        throw;
    }
}

PtyLine::~PtyLine() {
    Impl& p = *impl_;
    // Leave no link pointing at a terminal that is about to go.
    p.links.clear();
    if (p.reader.joinable()) {
        p.wake.stop();
        p.reader.join();
    }
    if (p.writer.joinable()) {
        {
            std::lock_guard g(p.out.lock);
            p.stopping = true;
        }
        p.out.wake.notify_all();
        p.writer.join();
    }
    close(p.master);
}

const std::string& PtyLine::path() const { return impl_->path; }

void PtyLine::linkAt(const std::string& linkPath) {
    impl_->links.push_back(std::make_unique<LineLink>(linkPath, impl_->path));
}

void PtyLine::connect(LineReceiver* receiver) {
    Impl& p = *impl_;
    if (p.reader.joinable() || !receiver) return;
    p.receiver = receiver;
    p.reader = std::thread([&p] {
        pthread_setname_np(pthread_self(), "pty-read");
        p.readLoop(*p.receiver);
    });
    p.writer = std::thread([&p] {
        pthread_setname_np(pthread_self(), "pty-write");
        p.writeLoop();
    });
}

// Called with the UART's lock held, so the system calls are left to the writer.
void PtyLine::transmit(std::uint8_t byte, std::int64_t, std::int64_t) {
    Impl& p = *impl_;
    if (!p.writer.joinable()) {
        ++p.dropped;  // never connected: nobody to write
        return;
    }
    p.queue(byte);
}

void PtyLine::roomFreed() {
    if (impl_->receiver) impl_->roomFreed(*impl_->receiver);
}

// The kernel keeps a pseudo-terminal at 8 data bits without parity, whatever its peer sets.
std::string PtyLine::formatRefusal(const LineFormat& asked, std::int64_t) {
    if (asked.dataBits == 8 && asked.parity == Parity::None) return {};
    return "a pseudo-terminal carries 8 data bits without parity";
}

std::uint64_t PtyLine::droppedCount() const { return impl_->dropped.load(); }

bool PtyLine::peerPresent() const { return impl_->peerPresent.load(); }

}  // namespace tarvix
