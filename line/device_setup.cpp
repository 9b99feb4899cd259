#include "line/device_session.h"

#include "platform/clock.h"
#include "platform/errors.h"

#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <algorithm>

namespace tarvix {

using namespace tty;
using namespace device;

namespace {

// A noisy line (a wrong rate) has errors in every byte: the counts are told no
// more often than this, and the totals at the end say the rest.
constexpr std::int64_t kErrorNoteIntervalNs = kNsPerSecond;

std::string groupOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        if (const group* g = getgrgid(st.st_gid); g && g->gr_name && std::strcmp(g->gr_name, "root") != 0)
            return g->gr_name;
    return "dialout";
}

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

}  // namespace

int DeviceLine::Impl::openDevice(termios2& itsSettings) {
    openError = 0;
    const int f = io.open(path);
    if (f < 0) refuseOpen(errno);
    const termios2 settings = serialSettingsOf(f);
    takeForThisProgram(f);
    itsSettings = settings;
    startRaw(f, settings);
    return f;
}

void DeviceLine::Impl::refuseOpen(int e) {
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
        throw Exception("No permission to open the serial device " + path + ": add your user to the group " + group +
                        " (sudo usermod -aG " + group + " $USER) and log in again");
    }
    if (e == EBUSY) throw Exception("The serial device " + path + " is held by another program (opened exclusively)");
    throw Exception("Cannot open the serial device " + path + ": " + errorText(e));
}

void DeviceLine::Impl::giveUp(int f, int error, const std::string& text) {
    openError = error;
    io.close(f);
    throw Exception(text);
}

termios2 DeviceLine::Impl::serialSettingsOf(int f) {
    termios2 t{};
    if (!io.isCharacterDevice(f) || io.getSettings(f, t) != 0) giveUp(f, ENOTTY, path + " is not a serial device");
    const dev_t number = io.deviceNumber(f);
    const bool ptmx = major(number) == kTtyAuxMajor && minor(number) == kPtmxMinor;
    if (!ptmx && (io.isControllingTerminal(f) || (major(number) == kTtyAuxMajor && minor(number) == kCurrentTtyMinor)))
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

void DeviceLine::Impl::takeForThisProgram(int f) {
    // The lock first: setting TIOCEXCL on a device another program holds would lock it out too.
    if (io.lockExclusive(f) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK)
            giveUp(f, e, "The serial device " + path + " is in use by another program (it holds the device's lock)");
        giveUp(f, e, "Cannot lock the serial device " + path + ": " + errorText(e));
    }
    if (io.setExclusive(f) != 0) {
        const int e = errno;
        giveUp(f, e, "Cannot take the serial device " + path + " for this program alone: " + errorText(e));
    }
}

void DeviceLine::Impl::startRaw(int f, const termios2& itsSettings) {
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

void DeviceLine::Impl::leaveAsFound(int f, const termios2& settings, const serial_rs485* rs485Settings) {
    serial_rs485 ignored{};
    if (rs485Settings) io.setRs485(f, *rs485Settings, ignored);
    io.setSettings(f, settings);
    io.clearExclusive(f);
}

void DeviceLine::Impl::configure(int f) {
    settingsApplied = false;
    appliedModem = -1;
    // Before the modem lines: once the driver has RTS, the part no longer sets it.
    applyRs485(f);
    if (haveSettingsNow()) applySettings(f);
    applyModem(f);
}

void DeviceLine::Impl::rs485Refused(const std::string& text) {
    if (rs485Noticed) return;
    rs485Noticed = true;
    note(text + "; the line goes on without it, DTR framing each send as the UART sets it");
}

void DeviceLine::Impl::applyRs485(int f) {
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
    std::string text = "The serial device " + path +
                       " switches RTS as the RS-485 transmitter enable: " + std::to_string(got.delay_rts_before_send) +
                       " ms before, " + std::to_string(got.delay_rts_after_send) + " ms after" +
                       delayChange(got.delay_rts_before_send, want.delay_rts_before_send, "before") +
                       delayChange(got.delay_rts_after_send, want.delay_rts_after_send, "after");
    if (!(got.flags & SER_RS485_RTS_ON_SEND)) text += "; its driver drives RTS low while sending, not high";
    note(text);
}

bool DeviceLine::Impl::haveSettingsNow() {
    std::lock_guard g(out.lock);
    return haveSettings;
}

void DeviceLine::Impl::applySettings(int f) {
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

std::string DeviceLine::Impl::refusalOf(std::int64_t waitNs) {
    std::unique_lock g(out.lock);
    if (!haveSettings) return {};
    // Gone or unplugged, nothing is applied until it is back: nothing to tell.
    const bool known = takenWake.wait_for(g, std::chrono::nanoseconds(waitNs), [&] {
        return (takenFormat && *takenFormat == format) || !present.load() || stopping.load();
    });
    return known && takenFormat && *takenFormat == format ? takenRefusal : std::string();
}

void DeviceLine::Impl::applyModem(int f) {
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
    if (failed == ENOTTY || failed == EINVAL) modemless = true;
    if (failed && !modemLinesMissing) {
        modemLinesMissing = true;
        note(std::string(kNoModemLines) + path + " (" + errorText(failed) +
             ": it has no modem lines); bytes still go both ways");
    }
    appliedModem = wanted;
}

bool DeviceLine::Impl::readCounts(LineErrorCounts& c) {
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

void DeviceLine::Impl::startCounting(std::uint64_t generation) {
    if (generation == countedGeneration) return;
    countedGeneration = generation;
    LineErrorCounts c;
    if (readCounts(c)) countsSeen = c;
}

void DeviceLine::Impl::noteErrors(bool force) {
    if (!anyErrors(countsUntold)) return;
    const std::int64_t now = realClock.nowNs();
    if (!force && errorNoted && now - lastErrorNoteNs < kErrorNoteIntervalNs) return;
    errorNoted = true;
    lastErrorNoteNs = now;
    note("The serial device " + path + " reports line errors: " + countsText(countsUntold) + " (in all " +
         countsText(lineErrorTotalsNow()) + ")");
    countsUntold = {};
}

LineErrorCounts DeviceLine::Impl::lineErrorTotalsNow() const {
    std::lock_guard g(totalsLock);
    return errorTotals;
}

std::uint8_t DeviceLine::Impl::newLineErrors() {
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

}  // namespace tarvix
