// line: inside the device line: its state, shared by the file that opens and sets the device (termios, RS-485,
// modem lines, error counts) and the one that runs its reader, writer and watcher.
#pragma once

#include "line/device_line.h"
#include "line/fd_line.h"
#include "line/hold_back_reader.h"
#include "line/reconnects.h"
#include "line/tty_frame.h"
#include "line/tty_io.h"
#include "uart/line_format.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvix {

namespace device {

inline constexpr std::string_view kNoModemLines = "DTR and RTS cannot be switched on the serial device ";
inline constexpr std::string_view kNoErrorCounts = " does not count line errors (TIOCGICOUNT: ";

// A device that went away is looked for at its path again this often, and each unplug and return
// is told: a user's own doing, not a server's that flaps.
inline constexpr ReconnectPolicy kReopen{100'000'000, 100'000'000, false, "waiting for it to come back"};
inline constexpr std::size_t kReadChunk = 256;

inline std::string errorText(int error) { return std::strerror(error); }
inline bool goneError(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }

struct Command {
    enum class Kind { Byte, Settings, Modem } kind;
    std::uint8_t byte = 0;
    bool dtr = false;
    bool rts = false;
};

}  // namespace device

struct DeviceLine::Impl final : HoldBackReader {
    Impl(Clock& c, Clock& real, std::string p, TtyIo& i, std::optional<Rs485Delays> r)
        : HoldBackReader(real, device::kReadChunk, device::kReopen), clock(c), path(std::move(p)), io(i), rs485(r) {}

    Clock& clock;  // the line's: what the UART is told and TEMT's times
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
    NudgedQueue<device::Command> out;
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
    // The device has no modem lines (a pseudo-terminal): DTR and RTS changes wake no writer.
    std::atomic<bool> modemless{false};
    LineFormat appliedFormat;
    bool settingsApplied = false;
    int appliedModem = -1;  // TIOCM bits last set, -1 unknown
    // The driver switches RTS on this device now; what it had before, given back at the end.
    bool rs485On = false;
    serial_rs485 foundRs485{};
    bool rs485Noticed = false;  // a driver without it, or one that refused it: told once

    std::mutex watchLock;
    std::condition_variable watchWake;
    std::condition_variable confirmedWake;  // with watchLock: the transmitter waiter's

    // The real line's errors as the driver counts them; the reader's own, but for the totals.
    std::atomic<bool> errorCountsWork{true};
    std::uint64_t countedGeneration = ~std::uint64_t{0};
    LineErrorCounts countsSeen{};
    LineErrorCounts countsUntold{};  // gained since the last note
    std::int64_t lastErrorNoteNs = 0;
    bool errorNoted = false;
    mutable std::mutex totalsLock;
    LineErrorCounts errorTotals{};

    void note(const std::string& text) { notes.note(text); }
    void note(const std::optional<std::string>& text) { notes.note(text); }

    // --- opening, settings, modem lines and error counts (device_setup.cpp) ---

    // Opens and takes the device; returns the descriptor, and the settings it had
    // in `itsSettings`, or throws with the reason and its remedy.
    int openDevice(termios2& itsSettings);
    // Why the device would not open, with its remedy.
    [[noreturn]] void refuseOpen(int e);
    // Closes the device and throws, as the reason for giving it up.
    [[noreturn]] void giveUp(int f, int error, const std::string& text);
    // The settings of what opened, once it is known to be a serial line and not
    // a terminal that merely looks like one.
    termios2 serialSettingsOf(int f);
    void takeForThisProgram(int f);
    void startRaw(int f, const termios2& itsSettings);
    // The settings it had when opened, and open to others again. Best effort: a device
    // that went away has nothing left to restore.
    void leaveAsFound(int f, const termios2& settings, const serial_rs485* rs485Settings = nullptr);
    // The device (new or back) gets the settings the UART has now. deviceLock held.
    void configure(int f);
    void rs485Refused(const std::string& text);
    // The kernel's RS-485 mode, as asked and as far as the driver takes it, read back and told.
    void applyRs485(int f);
    bool haveSettingsNow();
    void applySettings(int f);
    std::string refusalOf(std::int64_t waitNs);
    void applyModem(int f);
    // --- the threads (device_line.cpp) ---

    // Writes the bytes, waiting for room no longer than the line needs for them.
    void writeBytes(const std::vector<std::uint8_t>& bytes);
    void runBatch(std::deque<device::Command>& batch);
    // The reader's: puts a device that came back in the place of the one that went.
    bool reopen(std::string& why) override;
    std::string backText() const override { return "The serial device " + path + " is back"; }
    void writeLoop();
    void push(const device::Command& c);
    bool transmitterEmpty();
    void watchLoop();
    void gone(std::uint64_t generation);
    // (device_setup.cpp) Whether the counters could be read; a driver without them is told of once.
    bool readCounts(LineErrorCounts& c);
    // A device opened anew counts from where its driver stands now.
    void startCounting(std::uint64_t generation);
    void noteErrors(bool force);
    LineErrorCounts lineErrorTotalsNow() const;
    // The errors counted since the last look, as LSR bits for the byte just read:
    // the driver counts them as bytes come, so the newest byte is as close as they tell.
    std::uint8_t newLineErrors();
    // The read loop's hooks.
    std::uint64_t readGeneration = 0;  // the device the reader looks at
    bool prepare(Round& round) override;
    // Counts held back by the interval, once the line is quiet.
    void afterRound(bool timedOut) override;
    void received(const std::uint8_t* bytes, std::size_t count) override;
    // A hang-up, end of file or EIO: the device was unplugged.
    std::int64_t lost(int) override;
};

}  // namespace tarvix
