/*
 * Routes each TtyIo call straight to its Linux system call or ioctl through SystemTty, a single
 * process-wide instance handed out by SystemTtyIo. The base class itself supplies flushOutput with
 * the real ioctl. It makes errorCounts and both RS-485 calls fail with ENOTTY, so an
 * implementation that leaves them alone reports a driver without those features.
 */
#include "line/tty_io.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace tarvix {

namespace {

class SystemTty final : public TtyIo {
public:
    int open(const std::string& path) override {
        // O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK keeps this
        // open and later reads and writes from waiting.
        return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    int close(int fd) override { return ::close(fd); }
    int replace(int oldFd, int newFd) override {
        // dup3 makes oldFd refer to newFd's file. newFd is closed whether or not that worked, so
        // the caller never owns it afterwards.
        const int r = ::dup3(newFd, oldFd, O_CLOEXEC);
        ::close(newFd);
        return r < 0 ? -1 : 0;
    }
    bool isCharacterDevice(int fd) override {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    }
    bool existsAt(const std::string& path, bool& characterDevice) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false;
        characterDevice = S_ISCHR(st.st_mode);
        return true;
    }
    dev_t deviceNumber(int fd) override {
        struct stat st {};
        // Gives 0 when fstat fails.
        return ::fstat(fd, &st) == 0 ? st.st_rdev : 0;
    }
    bool isControllingTerminal(int fd) override {
        pid_t session = 0;
        // Only the ioctl's success matters; the session id it fills in is discarded.
        return ::ioctl(fd, TIOCGSID, &session) == 0;
    }
    ssize_t write(int fd, const void* bytes, std::size_t count) override { return ::write(fd, bytes, count); }
    int lockExclusive(int fd) override { return ::flock(fd, LOCK_EX | LOCK_NB); }
    int setExclusive(int fd) override { return ::ioctl(fd, TIOCEXCL); }
    int clearExclusive(int fd) override { return ::ioctl(fd, TIOCNXCL); }
    int getSettings(int fd, termios2& t) override { return ::ioctl(fd, TCGETS2, &t); }
    int setSettings(int fd, const termios2& t) override { return ::ioctl(fd, TCSETS2, &t); }
    int flushInput(int fd) override { return ::ioctl(fd, TCFLSH, TCIFLUSH); }
    int setModemBits(int fd, int bits, bool on) override { return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); }
    int lineStatus(int fd, unsigned& status) override { return ::ioctl(fd, TIOCSERGETLSR, &status); }
    int outputQueued(int fd, int& count) override { return ::ioctl(fd, TIOCOUTQ, &count); }
    // tcdrain is TCSBRK with a non-zero argument: wait until sent, no break.
    int drain(int fd) override { return ::ioctl(fd, TCSBRK, 1); }
    int errorCounts(int fd, LineErrorCounts& counts) override {
        serial_icounter_struct c{};
        if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return -1;
        // The kernel counts in int. Going through unsigned first turns a wrapped count into its
        // 32-bit positive value (-1 becomes 4294967295) rather than a sign-extended 64-bit one.
        const auto count = [](int n) { return static_cast<std::uint64_t>(static_cast<unsigned>(n)); };
        counts = {count(c.overrun), count(c.parity), count(c.frame), count(c.brk), count(c.buf_overrun)};
        return 0;
    }
    int getRs485(int fd, serial_rs485& got) override { return ::ioctl(fd, TIOCGRS485, &got); }
    // Set, then get, so `got` holds what the driver reports afterwards; a failed set returns -1 at
    // once and leaves `got` untouched.
    int setRs485(int fd, const serial_rs485& want, serial_rs485& got) override {
        serial_rs485 asked = want;  // the kernel writes its sanitised form back into it
        if (::ioctl(fd, TIOCSRS485, &asked) != 0) return -1;
        return ::ioctl(fd, TIOCGRS485, &got);
    }
};

}  // namespace

int TtyIo::flushOutput(int fd) { return ::ioctl(fd, TCFLSH, TCOFLUSH); }

int TtyIo::errorCounts(int, LineErrorCounts&) {
    // The default for implementations that do not override it: errno is set as it would be by a
    // driver without the counters.
    errno = ENOTTY;
    return -1;
}

int TtyIo::getRs485(int, serial_rs485&) {
    errno = ENOTTY;
    return -1;
}

int TtyIo::setRs485(int, const serial_rs485&, serial_rs485&) {
    errno = ENOTTY;
    return -1;
}

TtyIo& SystemTtyIo() {
    // Created on the first call and shared by every caller after that.
    static SystemTty io;
    return io;
}

}  // namespace tarvix
