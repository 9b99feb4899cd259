#include "line/device_line.h"

#include "line/fd_line.h"
#include "line/frame_gather.h"
#include "line/tty_frame.h"
#include "line/tty_io.h"
#include "line/usb_latency.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/line_format.h"
#include "uart/registers.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvix {

using namespace tty;

namespace {

constexpr std::string_view kNoModemLines = "DTR and RTS cannot be switched on the serial device ";
constexpr std::string_view kNoErrorCounts = " does not count line errors (TIOCGICOUNT: ";

// How often a device that went away is looked for at its path again.
constexpr auto kReopenInterval = std::chrono::milliseconds(100);
// A device that takes no more bytes for this long (beyond the time they need on
// the line) is not sending: what is left is dropped rather than waited for.
constexpr std::int64_t kWriteStallNs = 200'000'000;
// Asking the driver's line status more often than this gains nothing.
constexpr std::int64_t kShortestStatusPollNs = 50'000;
constexpr std::int64_t kLongestStatusPollNs = 1'000'000;
// A noisy line (a wrong rate) has errors in every byte: the counts are told no
// more often than this, and the totals at the end say the rest.
constexpr std::int64_t kErrorNoteIntervalNs = kNsPerSecond;

std::string errorText(int error) { return std::strerror(error); }

std::string groupOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        if (const group* g = getgrgid(st.st_gid); g && g->gr_name && std::strcmp(g->gr_name, "root") != 0)
            return g->gr_name;
    return "dialout";
}

bool goneError(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }

// What a driver without RS-485 mode answers; ENOIOCTLCMD (515) is the kernel's own
// word for it, which may reach user space from an older driver.
constexpr int kNoIoctlCommand = 515;
bool noRs485Error(int error) { return error == ENOTTY || error == EINVAL || error == kNoIoctlCommand; }

std::string delayChange(std::uint32_t got, std::uint32_t asked, const char* when) {
    if (got == asked) return "";
    return "; its driver runs at " + std::to_string(got) + " ms " + when + ", not the " + std::to_string(asked) +
           " ms asked";
}

// The devices every process has that are no serial line: /dev/tty (whatever terminal
// the process runs in) and /dev/ptmx (a new pseudo-terminal's multiplexer side).
constexpr unsigned kTtyAuxMajor = 5;
constexpr unsigned kCurrentTtyMinor = 0;
constexpr unsigned kPtmxMinor = 2;

struct Command {
    enum class Kind { Byte, Settings, Modem } kind;
    std::uint8_t byte = 0;
    bool dtr = false;
    bool rts = false;
};

}  // namespace

struct DeviceLine::Impl final : FdReader {
    Impl(Clock& c, std::string p, TtyIo& i, std::optional<Rs485Delays> r)
        : clock(c), path(std::move(p)), io(i), rs485(r) {}

    Clock& clock;
    const std::string path;
    TtyIo& io;
    const std::optional<Rs485Delays> rs485;  // --line-rs485
    // One descriptor number for the line's life: a device that comes back is put
    // in its place (dup), so no thread ever holds a number that was closed.
    int fd = -1;
    LineReceiver* receiver = nullptr;
    std::thread reader;
    std::thread writer;
    std::thread watcher;
    std::atomic<bool> lineStatusWorks{false};
    // A pseudo-terminal has no transmitter of its own: what is written is with its peer.
    std::atomic<bool> noTransmitter{false};
    std::optional<int> batchingMs;  // the USB adapter's latency timer, read at the start
    int openError = 0;              // errno of the last open that failed
    termios2 found{};               // the device's settings when it was opened, given back at the end; deviceLock

    std::atomic<bool> present{false};
    std::atomic<std::uint64_t> openGeneration{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint32_t> baud{0};

    // The end of transmission, as TEMT sees it without a system call.
    TransmitLedger ledger;                     // confirmed: known to have left the driver
    std::atomic<std::int64_t> charNs{0};       // one character at the device's own rate
    std::atomic<std::int64_t> lastGivenNs{0};  // the part's last stop bit, as given to transmit()

    // The writer's queue; the settings the device should have, for a device that comes back.
    std::atomic<bool> stopping{false};
    // The writer waits for a nudge, and lingers not at all: a writer that looked
    // only now and then would put the bytes on the real wire late, and TEMT and DTR with them.
    NudgedQueue<Command> out;
    bool haveSettings = false;  // this and what follows: out.lock
    LineFormat format;
    bool dtr = false;
    bool rts = false;
    // What the driver made of the settings the writer applied last: why it does not run at
    // them, or empty. Waited for on takenWake by whoever set the line.
    std::optional<LineFormat> takenFormat;
    std::string takenRefusal;
    std::condition_variable takenWake;

    // Taken by whoever changes what the descriptor is or how the device is set.
    std::mutex deviceLock;
    bool modemLinesMissing = false;  // noticed once
    LineFormat appliedFormat;
    bool settingsApplied = false;
    int appliedModem = -1;  // TIOCM bits last set, -1 unknown
    // The driver switches RTS on this device now; what it had before, given back at the end.
    bool rs485On = false;
    serial_rs485 foundRs485{};
    bool rs485Noticed = false;  // a driver without it, or one that refused it: told once

    std::mutex watchLock;
    std::condition_variable watchWake;

    // The real line's errors as the driver counts them; the reader's own, but for the totals.
    std::atomic<bool> errorCountsWork{true};
    std::uint64_t countedGeneration = ~std::uint64_t{0};
    LineErrorCounts countsSeen{};
    LineErrorCounts countsUntold{};  // gained since the last note
    std::int64_t lastErrorNoteNs = 0;
    bool errorNoted = false;
    mutable std::mutex totalsLock;
    LineErrorCounts errorTotals{};

    LineNotes notes;
    bool reopenFailureNoticed = false;

    void note(const std::string& text) { notes.note(text); }

    // --- opening ---

    // Opens and takes the device; returns the descriptor, and the settings it had
    // in `itsSettings`, or throws with the reason and its remedy.
    int openDevice(termios2& itsSettings) {
        openError = 0;
        const int f = io.open(path);
        if (f < 0) refuseOpen(errno);
        const termios2 settings = serialSettingsOf(f);
        takeForThisProgram(f);
        itsSettings = settings;
        startRaw(f, settings);
        return f;
    }

    // Why the device would not open, with its remedy.
    [[noreturn]] void refuseOpen(int e) {
        openError = e;
        bool characterDevice = false;
        // A socket or FIFO at the path fails to open the way a missing device does.
        if (goneError(e) && io.existsAt(path, characterDevice) && !characterDevice)
            throw Exception(path + " is not a serial device");
        if (goneError(e))
            throw Exception("The serial device " + path +
                            " does not exist (is it plugged in? ls /dev/serial/by-id lists the USB adapters present)");
        if (e == EACCES || e == EPERM) {
            const std::string group = groupOf(path);
            throw Exception("No permission to open the serial device " + path + ": add your user to the group " +
                            group + " (sudo usermod -aG " + group + " $USER) and log in again");
        }
        if (e == EBUSY)
            throw Exception("The serial device " + path + " is held by another program (opened exclusively)");
        throw Exception("Cannot open the serial device " + path + ": " + errorText(e));
    }

    // Closes the device and throws, as the reason for giving it up.
    [[noreturn]] void giveUp(int f, int error, const std::string& text) {
        openError = error;
        io.close(f);
        throw Exception(text);
    }

    // The settings of what opened, once it is known to be a serial line and not
    // a terminal that merely looks like one.
    termios2 serialSettingsOf(int f) {
        termios2 t{};
        if (!io.isCharacterDevice(f) || io.getSettings(f, t) != 0) giveUp(f, ENOTTY, path + " is not a serial device");
        const dev_t number = io.deviceNumber(f);
        const bool ptmx = major(number) == kTtyAuxMajor && minor(number) == kPtmxMinor;
        if (!ptmx &&
            (io.isControllingTerminal(f) || (major(number) == kTtyAuxMajor && minor(number) == kCurrentTtyMinor)))
            giveUp(f, ENOTTY,
                   path +
                       " is the terminal Tarvix runs in, not a serial device: give the path of the device "
                       "(ls /dev/serial/by-id lists the USB adapters present)");
        if (ptmx)
            giveUp(f, ENOTTY,
                   path +
                       " makes a new pseudo-terminal, it is not a serial device: --line pty gives the "
                       "emulated UART a pseudo-terminal of its own");
        return t;
    }

    void takeForThisProgram(int f) {
        // The lock first: setting TIOCEXCL on a device another program holds would lock it out too.
        if (io.lockExclusive(f) != 0) {
            const int e = errno;
            if (e == EWOULDBLOCK)
                giveUp(f, e,
                       "The serial device " + path + " is in use by another program (it holds the device's lock)");
            giveUp(f, e, "Cannot lock the serial device " + path + ": " + errorText(e));
        }
        if (io.setExclusive(f) != 0) {
            const int e = errno;
            giveUp(f, e, "Cannot take the serial device " + path + " for this program alone: " + errorText(e));
        }
    }

    void startRaw(int f, const termios2& itsSettings) {
        termios2 t = itsSettings;
        makeRaw(t);
        if (io.setSettings(f, t) != 0) {
            const int e = errno;
            leaveAsFound(f, itsSettings);
            giveUp(f, e, "Cannot put the serial device " + path + " in raw mode: " + errorText(e));
        }
        // Whatever came before we opened it belongs to nobody.
        io.flushInput(f);
        unsigned status = 0;
        lineStatusWorks = io.lineStatus(f, status) == 0;
        // tcdrain on one waits for the kernel's next tick (4 ms at 250 Hz), which would only hold
        // DTR up after the frame while a fast peer already answers.
        constexpr unsigned kFirstPtsMajor = 136, kLastPtsMajor = 143;
        const unsigned major = ::major(io.deviceNumber(f));
        noTransmitter = major >= kFirstPtsMajor && major <= kLastPtsMajor;
    }

    // The settings it had when opened, and open to others again. Best effort: a device
    // that went away has nothing left to restore.
    void leaveAsFound(int f, const termios2& settings, const serial_rs485* rs485Settings = nullptr) {
        serial_rs485 ignored{};
        if (rs485Settings) io.setRs485(f, *rs485Settings, ignored);
        io.setSettings(f, settings);
        io.clearExclusive(f);
    }

    // The device (new or back) gets the settings the UART has now. deviceLock held.
    void configure(int f) {
        settingsApplied = false;
        appliedModem = -1;
        // Before the modem lines: once the driver has RTS, the part no longer sets it.
        applyRs485(f);
        if (haveSettingsNow()) applySettings(f);
        applyModem(f);
    }

    void rs485Refused(const std::string& text) {
        if (rs485Noticed) return;
        rs485Noticed = true;
        note(text + "; the line goes on without it, DTR framing each send as the UART sets it");
    }

    // The kernel's RS-485 mode, as asked and as far as the driver takes it, read back and told.
    void applyRs485(int f) {
        rs485On = false;
        if (!rs485) return;
        serial_rs485 before{};
        serial_rs485 want{};
        want.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        want.delay_rts_before_send = rs485->beforeMs;
        want.delay_rts_after_send = rs485->afterMs;
        serial_rs485 got{};
        if (io.getRs485(f, before) != 0 || io.setRs485(f, want, got) != 0) {
            const int e = errno;
            if (noRs485Error(e))
                rs485Refused("The serial device " + path + " has no RS-485 mode (" + errorText(e) + ")");
            else if (!goneError(e) && e != EIO)  // gone: applied again when it is back
                rs485Refused("The serial device " + path + " refused RS-485 mode (" + errorText(e) + ")");
            return;
        }
        if (!(got.flags & SER_RS485_ENABLED)) {
            rs485Refused("The serial device " + path + " took RS-485 mode but reads back without it");
            return;
        }
        foundRs485 = before;
        rs485On = true;
        std::string text = "The serial device " + path + " switches RTS as the RS-485 transmitter enable: " +
                           std::to_string(got.delay_rts_before_send) + " ms before, " +
                           std::to_string(got.delay_rts_after_send) + " ms after" +
                           delayChange(got.delay_rts_before_send, want.delay_rts_before_send, "before") +
                           delayChange(got.delay_rts_after_send, want.delay_rts_after_send, "after");
        if (!(got.flags & SER_RS485_RTS_ON_SEND)) text += "; its driver drives RTS low while sending, not high";
        note(text);
    }

    bool haveSettingsNow() {
        std::lock_guard g(out.lock);
        return haveSettings;
    }

    // --- the writer: bytes, settings and modem lines, in the order the UART made them ---

    void applySettings(int f) {
        LineFormat wantedFormat;
        {
            std::lock_guard g(out.lock);
            wantedFormat = format;
        }
        if (settingsApplied && wantedFormat == appliedFormat) return;
        const std::uint32_t wanted = wantedFormat.baud;
        termios2 t{};
        if (io.getSettings(f, t) != 0) return;  // gone: the reader notices
        makeRaw(t);
        applyFormat(t, wantedFormat);
        const std::string asked = LineFormatText(wantedFormat);
        const bool taken = io.setSettings(f, t) == 0;
        if (!taken) {
            const int e = errno;
            termios2 now{};
            io.getSettings(f, now);
            note("The serial device " + path + " refused " + asked + " (" + errorText(e) + "); it runs at " +
                 std::to_string(reportedBaud(now)) + " baud");
        }
        termios2 got{};
        std::uint32_t actual = wanted;
        const bool readBack = io.getSettings(f, got) == 0;
        if (readBack && reportedBaud(got) != 0) actual = reportedBaud(got);
        // Known before anyone is told, so what they are told is already so.
        baud = actual;
        const std::int64_t partNs = CharacterTimeNs(wantedFormat);
        charNs = partNs * wanted / actual;
        const std::string gotShape = FrameShapeText(frameOf(got));
        const std::string wantedShape = FrameShapeText(wantedFormat);
        if (taken && readBack && gotShape != wantedShape)
            note("The serial device " + path + " runs at " + gotShape + ", not the " + wantedShape +
                 " the UART is set to: its driver does not take that format");
        if (taken && actual != wanted)
            note("The serial device " + path + " runs at " + std::to_string(actual) + " baud, not the " +
                 std::to_string(wanted) + " baud the UART is set to: its driver does not take that rate");
        settingsApplied = true;
        appliedFormat = wantedFormat;
        // A rate near the one asked still carries the frames; a refusal, another shape or a rate
        // past what a receiver's sampling tolerates does not.
        std::string refusal;
        if (!taken)
            refusal = "the serial device " + path + " refused it";
        else if (readBack && gotShape != wantedShape)
            refusal = "the serial device " + path + " runs at " + gotShape;
        else if (!RatesAgree(actual, wanted))
            refusal = "the serial device " + path + " runs at " + std::to_string(actual) + " baud";
        {
            std::lock_guard g(out.lock);
            takenFormat = wantedFormat;
            takenRefusal = refusal;
        }
        takenWake.notify_all();
    }

    std::string refusalOf(std::int64_t waitNs) {
        std::unique_lock g(out.lock);
        if (!haveSettings) return {};
        // Gone or unplugged, nothing is applied until it is back: nothing to tell.
        const bool known = takenWake.wait_for(g, std::chrono::nanoseconds(waitNs), [&] {
            return (takenFormat && *takenFormat == format) || !present.load() || stopping.load();
        });
        return known && takenFormat && *takenFormat == format ? takenRefusal : std::string();
    }

    void applyModem(int f) {
        int wanted;
        {
            std::lock_guard g(out.lock);
            wanted = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        }
        // In RS-485 mode RTS is the driver's: set by us it would enable the transmitter while idle.
        const int all = TIOCM_DTR | (rs485On ? 0 : TIOCM_RTS);
        wanted &= all;
        const int on = appliedModem < 0 ? wanted : wanted & ~appliedModem;
        const int off = appliedModem < 0 ? all & ~wanted : appliedModem & ~wanted;
        int failed = 0;
        if (on && io.setModemBits(f, on, true) != 0) failed = errno;
        if (off && io.setModemBits(f, off, false) != 0) failed = errno;
        if (failed && !modemLinesMissing) {
            modemLinesMissing = true;
            note(std::string(kNoModemLines) + path + " (" + errorText(failed) +
                 ": it has no modem lines); bytes still go both ways");
        }
        appliedModem = wanted;
    }

    // Writes the bytes, waiting for room no longer than the line needs for them.
    void writeBytes(const std::vector<std::uint8_t>& bytes) {
        if (!present.load()) {
            dropped += bytes.size();
            return;
        }
        const std::int64_t started = clock.nowNs();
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
                const std::int64_t left = giveUpNs - clock.nowNs();
                pollfd p{fd, POLLOUT, 0};
                if (left > 0 && poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 50))) >= 0)
                    continue;
            }
            break;  // gone (the reader notices) or stalled: never wait for ever
        }
        dropped += bytes.size() - done;
    }

    void runBatch(std::deque<Command>& batch) {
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

    // Puts a device that came back in the place of the one that went.
    void tryReopen() {
        int f;
        termios2 itsOwn{};
        try {
            f = openDevice(itsOwn);
        } catch (const Exception& e) {
            // Not there yet is the normal wait; anything else is worth one word.
            if (!goneError(openError) && !reopenFailureNoticed) {
                reopenFailureNoticed = true;
                note(std::string(e.what()) + "; still trying");
            }
            return;
        }
        std::lock_guard d(deviceLock);
        if (io.replace(fd, f) != 0) {
            leaveAsFound(f, itsOwn);
            io.close(f);
            return;
        }
        found = itsOwn;
        configure(fd);
        reopenFailureNoticed = false;
        ++openGeneration;
        present = true;
        note("The serial device " + path + " is back");
    }

    void writeLoop() {
        std::unique_lock g(out.lock);
        while (!stopping) {
            if (!present.load()) {
                g.unlock();
                tryReopen();
                g.lock();
                if (!present.load()) {
                    out.wake.wait_for(g, kReopenInterval, [&] { return stopping.load(); });
                    // Bytes sent meanwhile went nowhere, as on a wire with nothing at its end.
                    std::deque<Command> batch = out.takeAll();
                    g.unlock();
                    runBatch(batch);
                    g.lock();
                    continue;
                }
            }
            if (out.items.empty()) {
                out.sleep(g, [&] { return stopping || !out.items.empty() || !present.load(); });
                continue;
            }
            // A frame goes to the device in one write, so its transmitter never runs dry inside it.
            if (out.items.back().kind == Command::Kind::Byte && receiver) {
                g.unlock();
                WaitForQuietTransmitter(clock, *receiver, charNs.load(), lastGivenNs,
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

    void push(const Command& c) {
        std::lock_guard g(out.lock);
        out.push(c);
    }

    // --- the watcher: when the device's own transmitter has emptied ---

    bool transmitterEmpty() {
        int queued = 0;
        unsigned status = 0;
        if (io.outputQueued(fd, queued) != 0 || io.lineStatus(fd, status) != 0) return true;  // gone
        return queued == 0 && (status & TIOCSER_TEMT);
    }

    void watchLoop() {
        std::unique_lock w(watchLock);
        for (;;) {
            watchWake.wait(w, [&] { return stopping || ledger.unconfirmed(); });
            if (stopping) return;
            const std::uint64_t upTo = ledger.batches();
            w.unlock();
            if (lineStatusWorks) {
                while (present.load() && !transmitterEmpty()) {
                    const std::int64_t step =
                        std::clamp(charNs.load() / 2, kShortestStatusPollNs, kLongestStatusPollNs);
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
        }
    }

    // --- the reader: bytes from the device, and noticing it go ---

    void gone(std::uint64_t generation) {
        {
            std::lock_guard d(deviceLock);
            if (openGeneration.load() != generation || !present.load()) return;
            present = false;
        }
        note("The serial device " + path + " is gone (unplugged?); waiting for it to come back");
        std::lock_guard g(out.lock);
        out.writerIdle = false;
        out.wake.notify_one();
    }

    // --- the real line's errors (TIOCGICOUNT), read as bytes come ---

    // Whether the counters could be read; a driver without them is told of once.
    bool readCounts(LineErrorCounts& c) {
        if (!errorCountsWork.load()) return false;
        if (io.errorCounts(fd, c) == 0) return true;
        const int e = errno;
        if (e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
            errorCountsWork = false;
            note("The serial device " + path + std::string(kNoErrorCounts) + errorText(e) +
                 "); its overrun, parity, framing and break errors cannot be shown");
        }
        return false;  // gone: the reader notices
    }

    // A device opened anew counts from where its driver stands now.
    void startCounting(std::uint64_t generation) {
        if (generation == countedGeneration) return;
        countedGeneration = generation;
        LineErrorCounts c;
        if (readCounts(c)) countsSeen = c;
    }

    void noteErrors(bool force) {
        if (!anyErrors(countsUntold)) return;
        const std::int64_t now = clock.nowNs();
        if (!force && errorNoted && now - lastErrorNoteNs < kErrorNoteIntervalNs) return;
        errorNoted = true;
        lastErrorNoteNs = now;
        note("The serial device " + path + " reports line errors: " + countsText(countsUntold) + " (in all " +
             countsText(lineErrorTotalsNow()) + ")");
        countsUntold = {};
    }

    LineErrorCounts lineErrorTotalsNow() const {
        std::lock_guard g(totalsLock);
        return errorTotals;
    }

    // The errors counted since the last look, as LSR bits for the byte just read:
    // the driver counts them as bytes come, so the newest byte is as close as they tell.
    std::uint8_t newLineErrors() {
        LineErrorCounts c;
        if (!readCounts(c)) return 0;
        const LineErrorCounts more = gained(c, countsSeen);
        countsSeen = c;
        if (!anyErrors(more)) return 0;
        {
            std::lock_guard g(totalsLock);
            add(errorTotals, more);
        }
        add(countsUntold, more);
        noteErrors(false);
        return lsrBitsOf(more);
    }

    // --- the reader's hooks ---

    std::uint64_t readGeneration = 0;  // the device the reader looks at

    bool readyToRead() override {
        if (!present.load()) return false;
        startCounting(openGeneration.load());
        readGeneration = openGeneration.load();
        return true;
    }

    void quiet() override { noteErrors(false); }  // counts held back by the interval, once the line is quiet

    void received(const std::uint8_t* bytes, std::size_t count) override {
        const std::int64_t now = clock.nowNs();
        receiver->receive({{bytes, count}, now, LineInput::Timing::Read, newLineErrors(), readAfterHold()});
    }

    // A hang-up, end of file or EIO: the device was unplugged.
    int hungUp() override {
        gone(readGeneration);
        return 0;
    }
};

DeviceLine::DeviceLine(Clock& clock, std::string path, TtyIo* io, std::optional<Rs485Delays> rs485)
    : impl_(std::make_unique<Impl>(clock, std::move(path), io ? *io : SystemTtyIo(), rs485)) {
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
            std::fprintf(stderr, "tarvix: line errors on the serial device %s in all: %s\n", p.path.c_str(),
                         countsText(p.lineErrorTotalsNow()).c_str());
    }
    {
        std::lock_guard g(p.out.lock);
        p.stopping = true;
    }
    p.out.wake.notify_all();
    { std::lock_guard w(p.watchLock); }
    p.watchWake.notify_all();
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
    p.reader = std::thread([&p] { p.readLoop(p.fd, *p.receiver); });
    p.writer = std::thread([&p] { p.writeLoop(); });
    p.watcher = std::thread([&p] { p.watchLoop(); });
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
