#include "line/device_line.h"

#include "line/device_session.h"
#include "line/frame_gather.h"
#include "line/usb_latency.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/registers.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarvix {

using namespace tty;
using namespace device;

namespace {

// A device that takes no more bytes for this long (beyond the time they need on
// the line) is not sending: what is left is dropped rather than waited for.
constexpr std::int64_t kWriteStallNs = 200'000'000;
// Asking the driver's line status more often than this gains nothing.
constexpr std::int64_t kShortestStatusPollNs = 50'000;
constexpr std::int64_t kLongestStatusPollNs = 1'000'000;

}  // namespace

void DeviceLine::Impl::writeBytes(const std::vector<std::uint8_t>& bytes) {
    if (!present.load()) {
        dropped += bytes.size();
        return;
    }
    const std::int64_t started = realClock.nowNs();
    const std::int64_t c = charNs.load();
    const std::int64_t giveUpNs = started + kWriteStallNs + static_cast<std::int64_t>(bytes.size()) * c;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = io.write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            const std::int64_t now = clock.nowNs();
            ledger.onTheWay(static_cast<std::size_t>(n), now, c);
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const std::int64_t left = giveUpNs - realClock.nowNs();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 50))) >= 0)
                continue;
        }
        break;  // gone (the reader notices) or stalled: never wait for ever
    }
    dropped += bytes.size() - done;
}

void DeviceLine::Impl::runBatch(std::deque<Command>& batch) {
    std::vector<std::uint8_t> bytes;
    std::unique_lock d(deviceLock);
    const auto flush = [&] {
        if (bytes.empty()) return;
        writeBytes(bytes);
        ledger.batchDone(bytes.size());
        bytes.clear();
        { std::lock_guard w(watchLock); }
        watchWake.notify_one();
    };
    for (const Command& c : batch) {
        if (c.kind == Command::Kind::Byte) {
            bytes.push_back(c.byte);
            continue;
        }
        flush();
        if (!present.load()) continue;  // applied when the device comes back
        if (c.kind == Command::Kind::Settings)
            applySettings(fd);
        else
            applyModem(fd);
    }
    flush();
}

bool DeviceLine::Impl::reopen(std::string& why) {
    int f;
    termios2 itsOwn{};
    try {
        f = openDevice(itsOwn);
    } catch (const Exception& e) {
        // Not there yet is the normal wait.
        if (!goneError(openError)) why = e.what();
        return false;
    }
    std::lock_guard d(deviceLock);
    if (io.replace(fd, f) != 0) {
        leaveAsFound(f, itsOwn);
        io.close(f);
        return false;
    }
    found = itsOwn;
    modemless = false;  // another device may be back at the path
    configure(fd);
    ++openGeneration;
    present = true;
    return true;
}

void DeviceLine::Impl::writeLoop() {
    std::unique_lock g(out.lock);
    while (!stopping) {
        if (out.items.empty()) {
            out.sleep(g, [&] { return stopping || !out.items.empty(); });
            continue;
        }
        // A frame goes to the device in one write, so its transmitter never runs dry inside it. Bytes
        // sent while it is gone go nowhere at once, as on a wire with nothing at its end.
        if (out.items.back().kind == Command::Kind::Byte && receiver && present.load()) {
            g.unlock();
            WaitForQuietTransmitter(clock, realClock, *receiver, charNs.load(), lastGivenNs,
                                    [this] { return stopping.load(); });
            g.lock();
        }
        std::deque<Command> batch = out.takeAll();
        g.unlock();
        runBatch(batch);
        g.lock();
    }
    // What was queued before the end is still carried out, the DTR drop at exit
    // above all: an RS-485 transmitter left enabled would hold the bus.
    std::deque<Command> last = out.takeAll();
    g.unlock();
    runBatch(last);
}

void DeviceLine::Impl::push(const Command& c) {
    std::lock_guard g(out.lock);
    out.push(c);
}

bool DeviceLine::Impl::transmitterEmpty() {
    int queued = 0;
    unsigned status = 0;
    if (io.outputQueued(fd, queued) != 0 || io.lineStatus(fd, status) != 0) return true;  // gone
    return queued == 0 && (status & TIOCSER_TEMT);
}

void DeviceLine::Impl::watchLoop() {
    std::unique_lock w(watchLock);
    for (;;) {
        watchWake.wait(w, [&] { return stopping || ledger.unconfirmed(); });
        if (stopping) return;
        const std::uint64_t upTo = ledger.batches();
        w.unlock();
        if (lineStatusWorks) {
            while (present.load() && !transmitterEmpty()) {
                const std::int64_t step = std::clamp(charNs.load() / 2, kShortestStatusPollNs, kLongestStatusPollNs);
                w.lock();
                const bool stop =
                    watchWake.wait_for(w, std::chrono::nanoseconds(step), [&] { return stopping.load(); });
                w.unlock();
                if (stop) return;
            }
        } else if (present.load() && !noTransmitter.load()) {
            io.drain(fd);
        }
        w.lock();
        ledger.confirmed(upTo);
        confirmedWake.notify_all();
    }
}

void DeviceLine::Impl::gone(std::uint64_t generation) {
    {
        std::lock_guard d(deviceLock);
        if (openGeneration.load() != generation || !present.load()) return;
        present = false;
    }
    { std::lock_guard w(watchLock); }
    confirmedWake.notify_all();
    note(reconnects.broke(realClock.nowNs(), "The serial device " + path + " is gone (unplugged?)"));
}

bool DeviceLine::Impl::prepare(Round& round) {
    if (!present.load()) return false;
    startCounting(openGeneration.load());
    readGeneration = openGeneration.load();
    round.fd = fd;
    return true;
}

void DeviceLine::Impl::afterRound(bool timedOut) {
    if (timedOut) noteErrors(false);
}

void DeviceLine::Impl::received(const std::uint8_t* bytes, std::size_t count) {
    const std::int64_t now = clock.nowNs();
    receiver->receive({{bytes, count}, now, LineInput::Timing::Read, newLineErrors(), readAfterHold()});
}

std::int64_t DeviceLine::Impl::lost(int) {
    gone(readGeneration);
    return 0;
}

DeviceLine::DeviceLine(Clock& clock, std::string path, TtyIo* io, std::optional<Rs485Delays> rs485, Clock* realClock)
    : impl_(std::make_unique<Impl>(clock, realClock ? *realClock : SteadyClock::instance(), std::move(path),
                                   io ? *io : SystemTtyIo(), rs485)) {
    Impl& p = *impl_;
    p.fd = p.openDevice(p.found);
    try {
        p.wake.open("device line");
    } catch (const Exception&) {
        p.leaveAsFound(p.fd, p.found);
        p.io.close(p.fd);
        throw;
    }
    p.present = true;
    p.reconnects.connected(p.realClock.nowNs());
    // An adapter that batches makes every answer come in pieces: said once, with the remedy.
    p.batchingMs = UsbSerialLatencyMs(p.path);
    if (p.batchingMs) {
        const std::string text = UsbSerialLatencyNote(p.path, *p.batchingMs);
        if (!text.empty()) p.note(text);
    }
    // The part's pins start inactive; the device's open raised them.
    std::lock_guard d(p.deviceLock);
    p.configure(p.fd);
}

DeviceLine::~DeviceLine() {
    Impl& p = *impl_;
    if (p.reader.joinable()) {
        p.wake.stop();
        p.reader.join();
        if (p.errorCountsWork.load())
            std::fprintf(stderr, "%sline errors on the serial device %s in all: %s\n", p.notes.who().c_str(),
                         p.path.c_str(), countsText(p.lineErrorTotalsNow()).c_str());
    }
    {
        std::lock_guard g(p.out.lock);
        p.stopping = true;
    }
    p.out.wake.notify_all();
    { std::lock_guard w(p.watchLock); }
    p.watchWake.notify_all();
    p.confirmedWake.notify_all();
    if (p.writer.joinable()) p.writer.join();
    if (p.watcher.joinable()) {
        // A watcher waiting in tcdrain returns once the output is thrown away.
        p.io.flushOutput(p.fd);
        p.watcher.join();
    }
    if (p.present.load()) p.leaveAsFound(p.fd, p.found, p.rs485On ? &p.foundRs485 : nullptr);
    p.io.close(p.fd);
}

const std::string& DeviceLine::path() const { return impl_->path; }

void DeviceLine::setNoteHandler(NoteHandler handler) { impl_->notes.setHandler(std::move(handler)); }

void DeviceLine::connect(LineReceiver* receiver) {
    Impl& p = *impl_;
    if (p.reader.joinable() || !receiver) return;
    p.receiver = receiver;
    // Counted from here: an error that comes before the reader first looks is still its own.
    p.startCounting(p.openGeneration.load());
    // Ordinary priority: at the reader's real-time priority they would take the
    // processor from it and from the sending thread, and the frame would leave slower.
    // Named for top -H: a rack of ports shows which of its threads is busy.
    p.reader = std::thread([&p] {
        pthread_setname_np(pthread_self(), "device-read");
        p.readLoop(*p.receiver);
    });
    p.writer = std::thread([&p] {
        pthread_setname_np(pthread_self(), "device-write");
        p.writeLoop();
    });
    p.watcher = std::thread([&p] {
        pthread_setname_np(pthread_self(), "device-drain");
        p.watchLoop();
    });
}

// The hooks below run with the UART's lock held: they only queue for the writer.
void DeviceLine::transmit(std::uint8_t byte, std::int64_t, std::int64_t endNs) {
    Impl& p = *impl_;
    p.lastGivenNs = endNs;
    if (!p.writer.joinable()) {
        ++p.dropped;  // never connected: nobody to write
        return;
    }
    p.ledger.given();
    Command c{Command::Kind::Byte};
    c.byte = byte;
    p.push(c);
}

void DeviceLine::lineSettings(const LineFormat& format) {
    Impl& p = *impl_;
    {
        std::lock_guard g(p.out.lock);
        if (p.haveSettings && p.format == format) return;
        p.haveSettings = true;
        p.format = format;
    }
    // Until the writer applies them, the line time is the part's own.
    if (p.charNs.load() == 0) p.charNs = CharacterTimeNs(format);
    if (p.writer.joinable()) {
        p.push(Command{Command::Kind::Settings});
    } else {
        std::lock_guard d(p.deviceLock);
        if (p.present.load()) p.applySettings(p.fd);
    }
}

std::string DeviceLine::formatRefusal(const LineFormat&, std::int64_t waitNs) { return impl_->refusalOf(waitNs); }

void DeviceLine::modemControl(bool dtr, bool rts) {
    Impl& p = *impl_;
    {
        std::lock_guard g(p.out.lock);
        p.dtr = dtr;
        p.rts = rts;
    }
    if (p.writer.joinable()) {
        if (p.modemless.load()) return;  // kept for a device that comes back with them
        p.push(Command{Command::Kind::Modem});
    } else {
        std::lock_guard d(p.deviceLock);
        if (p.present.load()) p.applyModem(p.fd);
    }
}

void DeviceLine::roomFreed() {
    if (impl_->receiver) impl_->roomFreed(*impl_->receiver);
}

bool DeviceLine::transmitterBusy() {
    Impl& p = *impl_;
    if (!p.present.load()) return false;  // a wire with nothing at its end
    if (p.ledger.unwritten() > 0 || p.ledger.unconfirmed()) return true;
    return p.clock.nowNs() < p.ledger.wireEndNs();
}

std::int64_t DeviceLine::transmitterQuietNotBeforeNs(std::int64_t nowNs, std::int64_t partQuietNs,
                                                     std::size_t partBytes) {
    Impl& p = *impl_;
    if (!p.present.load() || !p.writer.joinable()) return 0;  // what the part sends goes nowhere
    const std::int64_t wireEnd = p.ledger.wireEndNs();
    // Bytes not yet written, the part's own among them, go out once the part has sent them all (the
    // writer gathers the frame), and then need their line time.
    const std::size_t unwritten = p.ledger.unwritten() + partBytes;
    if (unwritten == 0) return wireEnd;
    return std::max(wireEnd, std::max(nowNs, partQuietNs)) + static_cast<std::int64_t>(unwritten) * p.charNs.load();
}

bool DeviceLine::awaitTransmitterNews(std::int64_t maxNs) {
    Impl& p = *impl_;
    // On a test's own wire clock the waiter moves time on itself; a real wait would stand still.
    if (&p.clock != &p.realClock) return false;
    std::unique_lock w(p.watchLock);
    const auto heard = [&] { return p.stopping.load() || !p.present.load() || !p.ledger.unconfirmed(); };
    if (heard()) return false;
    p.confirmedWake.wait_for(w, std::chrono::nanoseconds(maxNs), heard);
    return true;
}

bool DeviceLine::present() const { return impl_->present.load(); }

std::optional<int> DeviceLine::adapterBatchingMs() const { return impl_->batchingMs; }

std::uint32_t DeviceLine::deviceBaud() const { return impl_->baud.load(); }

std::uint64_t DeviceLine::droppedCount() const { return impl_->dropped.load(); }

bool DeviceLine::hasLineStatus() const { return impl_->lineStatusWorks; }

bool DeviceLine::hasErrorCounts() const { return impl_->errorCountsWork.load(); }

LineErrorCounts DeviceLine::lineErrorTotals() const { return impl_->lineErrorTotalsNow(); }

bool IsLastingDeviceNote(std::string_view note) {
    return note.starts_with(kNoModemLines) || note.find(kNoErrorCounts) != std::string_view::npos;
}

}  // namespace tarvix
