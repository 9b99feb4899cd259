// line: the few kernel tty calls a device line makes, behind one seam so tests can record them.
#pragma once

// The kernel's own termios types: termios2 carries any rate (BOTHER). This header
// cannot share a translation unit with <termios.h>.
#include <asm/termbits.h>
#include <linux/serial.h>

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvix {

// The driver's own counts of errors on the real line since the device was opened.
struct LineErrorCounts {
    std::uint64_t overrun = 0;  // the device's receiver overran
    std::uint64_t parity = 0;
    std::uint64_t framing = 0;
    std::uint64_t breaks = 0;
    std::uint64_t bufferOverrun = 0;  // the kernel's buffer had no room
};

// Each call returns what the system call does: -1 with errno set on failure.
// Reading and polling go to the descriptor directly: whatever open() returned
// must be a real descriptor that poll() and read() take.
class TtyIo {
public:
    virtual ~TtyIo() = default;
    virtual int open(const std::string& path) = 0;  // read-write, no controlling tty, non-blocking
    virtual int close(int fd) = 0;
    // Makes oldFd refer to what newFd refers to (dup2), then closes newFd.
    virtual int replace(int oldFd, int newFd) = 0;
    virtual bool isCharacterDevice(int fd) = 0;
    // Whether anything is at the path, and whether that is a character device (stat, following links).
    virtual bool existsAt(const std::string& path, bool& characterDevice) = 0;
    virtual dev_t deviceNumber(int fd) = 0;  // st_rdev
    // Whether the terminal is this process's controlling terminal (TIOCGSID answers for no other,
    // a pseudo-terminal's multiplexer side aside).
    virtual bool isControllingTerminal(int fd) = 0;
    virtual ssize_t write(int fd, const void* bytes, std::size_t count) = 0;
    virtual int lockExclusive(int fd) = 0;   // flock, not waiting
    virtual int setExclusive(int fd) = 0;    // TIOCEXCL
    virtual int clearExclusive(int fd) = 0;  // TIOCNXCL
    virtual int getSettings(int fd, termios2& t) = 0;
    virtual int setSettings(int fd, const termios2& t) = 0;
    virtual int flushInput(int fd) = 0;
    // TIOCMBIS (on) or TIOCMBIC (off) with TIOCM_* bits.
    virtual int setModemBits(int fd, int bits, bool on) = 0;
    // TIOCSERGETLSR: TIOCSER_TEMT in `status` once the transmitter is empty.
    virtual int lineStatus(int fd, unsigned& status) = 0;
    virtual int outputQueued(int fd, int& count) = 0;  // TIOCOUTQ
    virtual int drain(int fd) = 0;                     // tcdrain
    // TCFLSH with TCOFLUSH: throws away what is queued, so a drain waiting on it returns.
    // The descriptor is a real one, so a recording seam may keep the real call.
    virtual int flushOutput(int fd);
    // TIOCGICOUNT. A driver without the counters fails with ENOTTY or EINVAL.
    virtual int errorCounts(int fd, LineErrorCounts& counts);
    // TIOCGRS485, and TIOCSRS485 with `want` followed by TIOCGRS485 into `got`: what the
    // driver really runs. A driver without RS-485 mode fails with ENOTTY or EINVAL.
    virtual int getRs485(int fd, serial_rs485& got);
    virtual int setRs485(int fd, const serial_rs485& want, serial_rs485& got);
};

// The real calls.
TtyIo& SystemTtyIo();

}  // namespace tarvix
