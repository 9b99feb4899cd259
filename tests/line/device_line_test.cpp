// The device line end: on the device side of a pseudo-terminal pair, and on a recording fake of the tty calls.
#include "line/device_line.h"

#include "emulator/emulated_uart.h"
#include "line/tty_io.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "tests/support/emulator_test_support.h"
#include "tests/support/late_station.h"
#include "tests/support/pty_pair.h"
#include "tests/support/timed_line.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

using testing::waitUntil;

using testing::PtyPair;

// Keeps every byte the line hands over; receive can run on a thread other than the one polling
// bytes() through waitUntil, so both take the mutex.
class Collector final : public LineReceiver {
public:
    void receive(const LineInput& input) override {
        std::lock_guard g(m_);
        bytes_.append(input.bytes.begin(), input.bytes.end());
    }
    std::string bytes() const {
        std::lock_guard g(m_);
        return bytes_;
    }

private:
    mutable std::mutex m_;
    std::string bytes_;
};

// Keeps the line's notes in order so a test can check that a note came exactly once or not at all.
class Notes {
public:
    void attach(DeviceLine& line) {
        // The handler captures this, so the Notes must outlive the line or the handler must be
        // cleared first.
        line.setNoteHandler([this](const std::string& text) {
            std::lock_guard g(m_);
            texts_.push_back(text);
        });
    }
    std::size_t countWith(const std::string& part) const {
        std::lock_guard g(m_);
        std::size_t n = 0;
        // The comparison adds 1 for each note that contains the part, so this counts notes, not
        // occurrences.
        for (const std::string& t : texts_) n += t.find(part) != std::string::npos;
        return n;
    }
    std::string all() const {
        std::lock_guard g(m_);
        std::string s;
        for (const std::string& t : texts_) s += t + "\n";
        return s;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> texts_;
};

// --- a recording fake of the tty calls, with a transmitter of its own ---

struct DeviceEvent {
    // ModemOn and ModemOff carry the TIOCM bits in bits; ByteOnWire carries the byte and the span
    // its character takes on the wire.
    enum class Kind { ModemOn, ModemOff, ByteOnWire } kind;
    int bits = 0;
    std::uint8_t byte = 0;
    // For modem events startNs and endNs are equal, the moment of the call.
    std::int64_t startNs = 0;
    std::int64_t endNs = 0;
};

// A device whose transmitter takes each written byte onto its wire one after another
// at its set rate, the way a UART behind a driver does. It answers the line status
// when `hasLineStatus`; otherwise tcdrain returns at once, as a USB adapter's driver
// can when the bytes are only handed to the adapter.
class RecordingTty final : public TtyIo {
public:
    // The pipe is non-blocking so receive throws instead of stalling once it is full; open hands
    // out copies of its read end.
    RecordingTty(Clock& clock, bool hasLineStatus) : clock_(clock), hasLineStatus_(hasLineStatus) {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe");
    }
    ~RecordingTty() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    // Any nonzero errno here makes open fail with it; 0 lets it open.
    int openError = 0;
    // EWOULDBLOCK here stands for another program holding the lock.
    int lockError = 0;
    int rawError = 0;  // the first setSettings fails with it
    bool characterDevice = true;
    // When false, errorCounts fails as a driver without counters does.
    bool hasErrorCounts = true;
    std::atomic<bool> writesStall{false};  // the device takes no byte: every write finds it full
    // Counts every write call, stalled ones included, so a test can see the writer has reached the
    // device.
    std::atomic<int> writeCalls{0};

    bool somethingAtPath = false;    // for a failed open: something that is not a device is there
    // deviceNumber returns this; the open checks judge the device by it.
    dev_t number = makedev(188, 0);  // a USB adapter's
    bool controlling = false;
    std::uint32_t fastestBaud = 0;     // above it the driver falls back to 9600, as the 8250's does
    int rs485Error = 0;                // a driver without RS-485 mode: its calls fail with this
    std::uint32_t rs485LongestMs = 0;  // the driver cuts longer delays to this, as serial_core does

    // Each open returns a new copy of the read end, so the line can close its descriptor without
    // closing the pipe itself.
    int open(const std::string&) override {
        std::lock_guard g(m_);
        if (openError || unplugged_) {
            errno = unplugged_ ? ENOENT : openError;
            return -1;
        }
        // Nothing is readable until receive writes to the pipe, and after unplug the read end sees
        // the write end closed.
        return dup(pipe_[0]);  // something poll and read take, that stays quiet
    }
    int close(int fd) override {
        note("close");
        return ::close(fd);
    }
    // dup3 moves the new descriptor onto the old number and closes the spare, so the line keeps
    // the same descriptor number across a reopen.
    int replace(int oldFd, int newFd) override {
        const int r = dup3(newFd, oldFd, O_CLOEXEC);
        ::close(newFd);
        return r < 0 ? -1 : 0;
    }
    bool isCharacterDevice(int) override { return characterDevice; }
    // Nothing at the path is ever a character device here; somethingAtPath alone tells a missing
    // path from a socket or FIFO.
    bool existsAt(const std::string&, bool& isCharacter) override {
        isCharacter = false;
        return somethingAtPath;
    }
    dev_t deviceNumber(int) override { return number; }
    bool isControllingTerminal(int) override { return controlling; }
    // The stall check comes before the lock, so a stalled writer never holds the mutex the test
    // reads events with.
    ssize_t write(int, const void* bytes, std::size_t count) override {
        ++writeCalls;
        if (writesStall) {
            errno = EAGAIN;
            return -1;
        }
        std::lock_guard g(m_);
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        for (std::size_t i = 0; i < count; ++i) {
            // A byte starts when the wire is free or now, whichever is later. At 115200 charNs_ is
            // 86805, so three bytes written at 0 take 0 to 86805, 86805 to 173610 and 173610 to
            // 260415.
            const std::int64_t start = std::max(clock_.nowNs(), wireFreeNs_);
            wireFreeNs_ = start + charNs_;
            events_.push_back({DeviceEvent::Kind::ByteOnWire, 0, b[i], start, wireFreeNs_});
        }
        return static_cast<ssize_t>(count);
    }
    int lockExclusive(int) override {
        // errno is set only when the lock fails.
        if (lockError) errno = lockError;
        return lockError ? -1 : 0;
    }
    // Recorded so a test can check that each "exclusive" is later followed by "shared".
    int setExclusive(int) override {
        note("exclusive");
        return 0;
    }
    int clearExclusive(int) override {
        note("shared");
        return 0;
    }
    int getSettings(int, termios2& t) override {
        std::lock_guard g(m_);
        t = settings_;
        return 0;
    }
    // rawError fails only the first call, since exchange resets it to 0, and a failed call records
    // nothing in calls_.
    int setSettings(int, const termios2& t) override {
        std::lock_guard g(m_);
        if (rawError) {
            errno = std::exchange(rawError, 0);
            return -1;
        }
        calls_.push_back("settings");
        settings_ = t;
        // A B115200 code counts as 115200; any other code is read from c_ospeed.
        const std::uint32_t asked = (t.c_cflag & CBAUD) == B115200 ? 115200 : t.c_ospeed;
        // A driver with a fastest rate falls back to B9600 above it: with fastestBaud 57600,
        // asking 115200 leaves the device at 9600.
        if (fastestBaud && asked > fastestBaud) {
            settings_.c_cflag = (settings_.c_cflag & ~CBAUD) | B9600;
            settings_.c_ispeed = settings_.c_ospeed = 9600;
        }
        const std::uint32_t baud = (settings_.c_cflag & CBAUD) == B115200 ? 115200
                                   : (settings_.c_cflag & CBAUD) == B9600 ? 9600
                                                                          : settings_.c_ospeed;
        // Ten bit times per character; at 9600 that is 1041666 ns. A rate of 0 keeps the last
        // character time, and before any rate is set bytes take no time.
        if (baud) charNs_ = 10 * 1'000'000'000LL / baud;
        return 0;
    }
    int getRs485(int, serial_rs485& got) override {
        std::lock_guard g(m_);
        if (rs485Error) errno = rs485Error;
        // got is filled even when the call fails.
        got = rs485_;
        return rs485Error ? -1 : 0;
    }
    int setRs485(int, const serial_rs485& want, serial_rs485& got) override {
        std::lock_guard g(m_);
        if (rs485Error) {
            errno = rs485Error;
            return -1;
        }
        calls_.push_back("rs485");
        // Keeps the request as asked, before the driver's cut, so tests can compare what was asked
        // with what the driver runs at.
        rs485Asked_.push_back(want);
        rs485_ = want;
        if (rs485LongestMs) {
            // With rs485LongestMs 100, a 500 ms delay becomes 100 and a 3 ms delay stays 3.
            rs485_.delay_rts_before_send = std::min(rs485_.delay_rts_before_send, rs485LongestMs);
            rs485_.delay_rts_after_send = std::min(rs485_.delay_rts_after_send, rs485LongestMs);
        }
        got = rs485_;
        return 0;
    }
    int flushInput(int) override { return 0; }
    int setModemBits(int, int bits, bool on) override {
        std::lock_guard g(m_);
        const std::int64_t now = clock_.nowNs();
        // A modem call is stamped with the time it was made, so tests can order it against the
        // bytes' wire spans.
        events_.push_back({on ? DeviceEvent::Kind::ModemOn : DeviceEvent::Kind::ModemOff, bits, 0, now, now});
        return 0;
    }
    int lineStatus(int, unsigned& status) override {
        if (!hasLineStatus_) {
            errno = ENOTTY;
            return -1;
        }
        std::lock_guard g(m_);
        // TEMT is set only once the clock reaches the end of the last byte's stop bit.
        status = clock_.nowNs() >= wireFreeNs_ ? TIOCSER_TEMT : 0;
        return 0;
    }
    int outputQueued(int, int& count) override {
        std::lock_guard g(m_);
        const std::int64_t now = clock_.nowNs();
        count = 0;
        // Only bytes that have not started yet count as queued, so the byte on the wire is left
        // out.
        for (const DeviceEvent& e : events_) count += e.kind == DeviceEvent::Kind::ByteOnWire && e.startNs > now;
        return 0;
    }
    // Returns at once, so drain gives no sign of when the last byte has left the wire.
    int drain(int) override { return 0; }
    int errorCounts(int, LineErrorCounts& counts) override {
        if (!hasErrorCounts) {
            errno = EINVAL;  // what the tty layer answers for a driver without them
            return -1;
        }
        std::lock_guard g(m_);
        counts = counts_;
        return 0;
    }

    // The device received `bytes`, its driver counting `errors` while it did.
    void receive(const std::string& bytes, const LineErrorCounts& errors = {}) {
        {
            std::lock_guard g(m_);
            counts_.overrun += errors.overrun;
            counts_.parity += errors.parity;
            counts_.framing += errors.framing;
            counts_.breaks += errors.breaks;
            counts_.bufferOverrun += errors.bufferOverrun;
        }
        if (::write(pipe_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("the fake's pipe is full");
    }

    // The device goes (its descriptor hangs up, its path is empty), and comes back as a
    // new one with its driver's default RS-485 settings.
    void unplug() {
        std::lock_guard g(m_);
        unplugged_ = true;
        ::close(std::exchange(pipe_[1], -1));
    }
    // The new pipe stands for a new device, and its RS-485 settings start from zero, so the line
    // has to set RS-485 mode again.
    void plugBack() {
        std::lock_guard g(m_);
        ::close(pipe_[0]);
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe");
        rs485_ = {};
        unplugged_ = false;
    }

    std::vector<DeviceEvent> events() const {
        std::lock_guard g(m_);
        return events_;
    }
    termios2 settings() const {
        std::lock_guard g(m_);
        return settings_;
    }
    void setInitial(const termios2& t) {
        std::lock_guard g(m_);
        settings_ = t;
    }
    void setInitialRs485(const serial_rs485& r) {
        std::lock_guard g(m_);
        rs485_ = r;
    }
    serial_rs485 rs485() const {
        std::lock_guard g(m_);
        return rs485_;
    }
    std::vector<serial_rs485> rs485Asked() const {
        std::lock_guard g(m_);
        return rs485Asked_;
    }
    // The calls that take, set and give back the device, in order.
    std::vector<std::string> calls() const {
        std::lock_guard g(m_);
        return calls_;
    }

private:
    // Shared with the line under test, so byte spans and modem stamps use one time base.
    Clock& clock_;
    const bool hasLineStatus_;
    int pipe_[2] = {-1, -1};
    mutable std::mutex m_;
    termios2 settings_{};
    // 0 until setSettings sees a nonzero rate.
    std::int64_t charNs_ = 0;
    // The time the last queued byte leaves the wire; write and lineStatus both go by it.
    std::int64_t wireFreeNs_ = 0;
    std::vector<DeviceEvent> events_;
    LineErrorCounts counts_{};
    serial_rs485 rs485_{};
    std::vector<serial_rs485> rs485Asked_;
    bool unplugged_ = false;

    // Only open, close, lock and the successful settings and RS-485 calls are recorded, in call
    // order.
    std::vector<std::string> calls_;

    void note(const char* call) {
        std::lock_guard g(m_);
        calls_.push_back(call);
    }
};

// Only BOTHER keeps the rate in c_ospeed; for a B code this gives 0, which the cases expect.
std::uint32_t speedOf(const termios2& t) { return (t.c_cflag & CBAUD) == BOTHER ? t.c_ospeed : 0; }

TEST(DeviceLineOnPty, BytesGoBothWaysAndTheModemLinesNoteComesOnce) {
    PtyPair pty;
    Collector collector;
    DeviceLine line(SteadyClock::instance(), pty.device());
    Notes notes;
    notes.attach(line);  // the note from opening (DTR and RTS cleared) arrives from the backlog
    line.connect(&collector);
    line.lineSettings(LineFormatFromRegisters(1, 0x03));
    // A pty cannot switch DTR or RTS, so each of these four calls fails, yet the note must come
    // once.
    for (const bool dtr : {true, false, true, false}) line.modemControl(dtr, !dtr);

    for (const char c : std::string("to device")) line.transmit(static_cast<std::uint8_t>(c), 0, 0);
    // Nine characters go out one transmit at a time and arrive as one string at the far end.
    EXPECT_EQ(pty.read(9), "to device");
    ASSERT_TRUE(pty.write("from device"));
    EXPECT_TRUE(waitUntil([&] { return collector.bytes() == "from device"; })) << collector.bytes();
    EXPECT_EQ(notes.countWith("DTR and RTS cannot be switched on the serial device " + pty.device()), 1u)
        << notes.all();
    EXPECT_EQ(line.droppedCount(), 0u);
}

TEST(DeviceLineOnPty, TakesTheDeviceForItselfInRawMode) {
    PtyPair pty;
    DeviceLine line(SteadyClock::instance(), pty.device());
    // Another serial program asking for the lock is refused, and the tty is exclusive.
    try {
        // The first line holds the lock, so a second open of the same path must throw.
        DeviceLine second(SteadyClock::instance(), pty.device());
        FAIL() << "a second open succeeded";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(pty.device() + " is in use by another program"), std::string::npos)
            << e.what();
    }
    const int other = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);  // root passes TIOCEXCL
    ASSERT_GE(other, 0);
    int exclusive = 0;
    // TIOCEXCL was set by the first line, so this open went through only because root passes it.
    EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    termios2 t{};
    ASSERT_EQ(ioctl(other, TCGETS2, &t), 0);
    ::close(other);
    // Raw mode: no line editing, echo or signals, no CR translation or software flow control, no
    // output processing; the receiver is on, modem status is ignored and hardware flow control is
    // off.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

TEST(DeviceLineOnPty, TheDivisorBecomesTheDevicesRateAndAFormatItRefusesIsTold) {
    struct Case {
        std::uint32_t divisor;
        std::uint8_t lcr;
        unsigned baudCode;  // a B constant, or BOTHER with `speed`
        std::uint32_t speed;
        unsigned stopBits;  // CSTOPB or 0
    };
    // The rate is 115200 over the divisor: 12 gives B9600, 1 gives B115200, 384 gives B300; a rate
    // with no B constant goes as BOTHER.
    const Case cases[] = {
        {12, 0x03, B9600, 0, 0},          {1, 0x03, B115200, 0, 0},
        {384, 0x03, B300, 0, 0},          {16, 0x03, BOTHER, 7200, 0},  // no B7200
        {32, 0x07, BOTHER, 3600, CSTOPB}, {57, 0x03, BOTHER, 2021, 0},  // "2000": the part runs at 115200 / 57
        {0, 0x03, BOTHER, 2, 0},                                        // divisor 0 counts as 65536
    };
    PtyPair pty;
    Collector collector;
    DeviceLine line(SteadyClock::instance(), pty.device());
    Notes notes;
    notes.attach(line);
    line.connect(&collector);
    for (const Case& c : cases) {
        line.lineSettings(LineFormatFromRegisters(c.divisor, c.lcr));
        // For a B constant c_ospeed is not checked, so speedOf must give 0.
        const std::uint32_t expected = c.baudCode == BOTHER ? c.speed : 0;
        const auto matches = [&] {
            const termios2 t = pty.settings();
            return (t.c_cflag & CBAUD) == c.baudCode && speedOf(t) == expected &&
                   (t.c_cflag & (CSIZE | CSTOPB | PARENB)) == (CS8 | c.stopBits);
        };
        EXPECT_TRUE(waitUntil(matches)) << "divisor " << c.divisor << " lcr " << int(c.lcr) << ": cflag " << std::oct
                                        << pty.settings().c_cflag << std::dec << " speed " << pty.settings().c_ospeed;
        // With a B constant the expected rate is 115200 / divisor; the divisor 0 case has a BOTHER
        // rate of 2, so that division never gets 0.
        EXPECT_TRUE(waitUntil([&] { return line.deviceBaud() == (expected ? expected : 115200 / c.divisor); }));
    }
    // A pty takes every one of these rates and formats, so no case may draw a "runs at" note.
    EXPECT_EQ(notes.countWith("runs at"), 0u) << notes.all();
    // A pseudo-terminal always carries eight bits without parity.
    line.lineSettings(LineFormatFromRegisters(12, 0x1A));
    EXPECT_TRUE(waitUntil([&] { return notes.countWith("runs at 8N1, not the 7E1 the UART is set to") == 1; }))
        << notes.all();
    line.lineSettings(LineFormatFromRegisters(12, 0x04));  // five bits with LCR bit 2: one and a half stop bits
    EXPECT_TRUE(waitUntil([&] { return notes.countWith("not the 5N1.5 the UART is set to") == 1; })) << notes.all();
}

TEST(DeviceLineSettings, TheLineControlBecomesTheDevicesFormat) {
    struct Case {
        std::uint8_t lcr;
        unsigned format;  // CSIZE, CSTOPB, PARENB, PARODD, CMSPAR
    };
    const Case cases[] = {
        {0x03, CS8},
        {0x1B, CS8 | PARENB},                    // 8E1
        {0x0A, CS7 | PARENB | PARODD},           // 7O1
        {0x2B, CS8 | PARENB | PARODD | CMSPAR},  // mark parity
        {0x3B, CS8 | PARENB | CMSPAR},           // space parity
        {0x04, CS5 | CSTOPB},                    // 5 bits, one and a half stop bits
        {0x05, CS6 | CSTOPB},
    };
    RecordingTty tty(SteadyClock::instance(), true);
    Collector collector;
    DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty);
    line.connect(&collector);
    for (const Case& c : cases) {
        // Divisor 12 keeps the rate at B9600, so only the format bits differ between cases.
        line.lineSettings(LineFormatFromRegisters(12, c.lcr));
        EXPECT_TRUE(waitUntil([&] {
            const termios2 t = tty.settings();
            // The recording device keeps any format it is given, so each LCR must show here just
            // as the line maps it.
            return (t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR)) == c.format &&
                   (t.c_cflag & CBAUD) == B9600;
        })) << "lcr "
            << int(c.lcr) << ": cflag " << std::oct << tty.settings().c_cflag;
    }
}

TEST(DeviceLineOnPty, AnUnpluggedDeviceIsReportedAndTheLineComesBackWithIt) {
    // A stable name that follows the device, as /dev/serial/by-id does for a USB adapter.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarvix-device-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path link = dir / "ttyTEST";
    auto pty = std::make_unique<PtyPair>();
    // The line opens the symlink, so replacing its target later is how the same path comes back
    // with a new device.
    std::filesystem::create_symlink(pty->device(), link);

    Collector collector;
    DeviceLine line(SteadyClock::instance(), link.string());
    Notes notes;
    notes.attach(line);
    line.connect(&collector);
    line.lineSettings(LineFormatFromRegisters(12, 0x03));
    ASSERT_TRUE(pty->write("a"));
    ASSERT_TRUE(waitUntil([&] { return collector.bytes() == "a"; }));

    // Destroying the pair closes both ends, which the line sees as the device going away.
    pty.reset();  // unplugged
    EXPECT_TRUE(waitUntil([&] { return notes.countWith(link.string() + " is gone") == 1; })) << notes.all();
    EXPECT_FALSE(line.present());
    // While the device is gone a byte is counted as dropped, and the transmitter is not reported
    // busy for it.
    line.transmit('x', 0, 0);  // nowhere to go: dropped, and TEMT does not wait for it
    EXPECT_TRUE(waitUntil([&] { return line.droppedCount() == 1; }));
    EXPECT_FALSE(line.transmitterBusy());

    pty = std::make_unique<PtyPair>();  // plugged back in
    // create_symlink fails if the link already exists, so the old one is removed first.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty->device(), link);
    EXPECT_TRUE(waitUntil([&] { return notes.countWith(link.string() + " is back") == 1; })) << notes.all();
    EXPECT_TRUE(line.present());
    // The line settings given before the unplug are applied again to the new device, so it is back
    // at B9600.
    EXPECT_EQ(pty->settings().c_cflag & CBAUD, static_cast<tcflag_t>(B9600)) << "the settings are applied again";
    ASSERT_TRUE(pty->write("b"));
    EXPECT_TRUE(waitUntil([&] { return collector.bytes() == "ab"; })) << collector.bytes();
    line.transmit('y', 0, 0);
    EXPECT_EQ(pty->read(1), "y");
    std::filesystem::remove_all(dir);
}

TEST(DeviceLineOpen, AMissingPathIsNamed) {
    try {
        DeviceLine line(SteadyClock::instance(), "/nonexistent/ttyUSB7");
        FAIL();
    } catch (const Exception& e) {
        // Only part of the message is matched, so the rest of its wording may change.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/ttyUSB7 does not exist"), std::string::npos) << e.what();
    }
}

TEST(DeviceLineSettings, ARateTheDriverRefusesIsToldWithTheRateItRunsAt) {
    RecordingTty tty(SteadyClock::instance(), true);
    tty.fastestBaud = 57600;
    Collector collector;
    DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty);
    Notes notes;
    notes.attach(line);
    line.connect(&collector);
    // Divisor 2 gives 57600, which the driver takes, so no note comes from it.
    line.lineSettings(LineFormatFromRegisters(2, 0x03));
    EXPECT_TRUE(waitUntil([&] { return line.deviceBaud() == 57600; }));
    line.lineSettings(LineFormatFromRegisters(1, 0x03));
    EXPECT_TRUE(waitUntil([&] {
        return notes.countWith("/dev/ttyFAKE0 runs at 9600 baud, not the 115200 baud the UART is set to") == 1;
    })) << notes.all();
    // deviceBaud gives what the device runs at, not what the UART asked.
    EXPECT_EQ(line.deviceBaud(), 9600u);
    // The 57600 step drew no note, so only the refused rate is told.
    EXPECT_EQ(notes.countWith("runs at"), 1u) << notes.all();
}

TEST(DeviceLineModemLines, DtrRisesBeforeTheFirstStartBitAndDropsAfterTheDevicesLastStopBit) {
    // With line status the line can wait for TEMT; without it, drain returns at once and only the
    // line's own reckoning of the wire time can keep DTR up.
    for (const bool hasLineStatus : {true, false}) {
        SCOPED_TRACE(hasLineStatus ? "line status" : "tcdrain and the line time");
        Clock& clock = SteadyClock::instance();
        RecordingTty tty(clock, hasLineStatus);
        // The EmulatedUart takes ownership, so the reference is kept first and stays valid while
        // the uart lives.
        auto owned = std::make_unique<DeviceLine>(clock, "/dev/ttyFAKE0", &tty);
        DeviceLine& line = *owned;
        EXPECT_EQ(line.hasLineStatus(), hasLineStatus);
        EmulatedUart uart(clock, std::move(owned));
        std::optional<UartBinding> bound(std::in_place, &uart, &clock);
        SetPortAndBaud("3f8", "115200");
        // Twenty-two bytes at 115200 take 22 × 86805 = 1909710 ns on the wire, the time DTR must
        // stay up past the write.
        const std::vector<std::uint8_t> frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD, 0x11, 0x22, 0x33,
                                                 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
        SendBlock(frame.data(), static_cast<std::int32_t>(frame.size()));
        // DTR was cleared once on opening; the second drop is the frame's.
        const auto dtrDrops = [&] {
            int n = 0;
            for (const DeviceEvent& e : tty.events())
                n += e.kind == DeviceEvent::Kind::ModemOff && (e.bits & TIOCM_DTR);
            return n;
        };
        ASSERT_TRUE(waitUntil([&] { return dtrDrops() == 2; }));
        // The binding ends before the events are read, so no later modem call is recorded.
        bound.reset();

        const auto events = tty.events();
        std::vector<std::uint8_t> wire;
        const DeviceEvent* firstByte = nullptr;
        const DeviceEvent* lastByte = nullptr;
        const DeviceEvent* dtrOn = nullptr;
        const DeviceEvent* dtrOff = nullptr;
        // One pass takes the bytes in wire order, the last DTR rise before the first byte and the
        // last DTR drop after it.
        for (const DeviceEvent& e : events) {
            if (e.kind == DeviceEvent::Kind::ByteOnWire) {
                wire.push_back(e.byte);
                if (!firstByte) firstByte = &e;
                lastByte = &e;
            } else if (e.bits & TIOCM_DTR) {
                if (e.kind == DeviceEvent::Kind::ModemOn && !firstByte) dtrOn = &e;
                if (e.kind == DeviceEvent::Kind::ModemOff && firstByte) dtrOff = &e;
            }
        }
        EXPECT_EQ(wire, frame);
        ASSERT_TRUE(dtrOn && dtrOff && firstByte && lastByte);
        EXPECT_LT(dtrOn->startNs, firstByte->startNs);
        // endNs of the last byte is when its stop bit ends, the earliest time the drop may come.
        EXPECT_GE(dtrOff->startNs, lastByte->endNs)
            << "DTR dropped " << lastByte->endNs - dtrOff->startNs << " ns before the device's last stop bit";
        // Nothing may come after the drop, so DTR does not rise again after the frame.
        EXPECT_EQ(&events.back(), dtrOff);
    }
}

TEST(DeviceLineOpen, EachFaultNamesThePathAndWhatHelps) {
    struct Case {
        int openError;
        int lockError;
        bool characterDevice;
        const char* says;
        // The members with defaults make a device that opens; each case changes only what it
        // needs.
        bool somethingAtPath = false;
        dev_t number = makedev(188, 0);
        bool controlling = false;
        int rawError = 0;
    };
    const Case cases[] = {
        {ENOENT, 0, true, "/dev/ttyFAKE0 does not exist (is it plugged in?"},
        {EACCES, 0, true, "No permission to open the serial device /dev/ttyFAKE0: add your user to the group dialout"},
        {EBUSY, 0, true, "/dev/ttyFAKE0 is held by another program"},
        {0, EWOULDBLOCK, true, "/dev/ttyFAKE0 is in use by another program"},
        {0, 0, false, "/dev/ttyFAKE0 is not a serial device"},
        // A socket or FIFO: the open fails as for a missing device, but something is there.
        {ENXIO, 0, true, "/dev/ttyFAKE0 is not a serial device", true},
        {0, 0, true, "/dev/ttyFAKE0 is the terminal Tarvix runs in", false, makedev(136, 3), true},
        {0, 0, true, "/dev/ttyFAKE0 is the terminal Tarvix runs in", false, makedev(5, 0)},
        {0, 0, true, "/dev/ttyFAKE0 makes a new pseudo-terminal, it is not a serial device", false, makedev(5, 2)},
        {0, 0, true, "Cannot put the serial device /dev/ttyFAKE0 in raw mode", false, makedev(188, 0), false, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        RecordingTty tty(SteadyClock::instance(), true);
        tty.openError = c.openError;
        tty.lockError = c.lockError;
        tty.characterDevice = c.characterDevice;
        tty.somethingAtPath = c.somethingAtPath;
        tty.number = c.number;
        tty.controlling = c.controlling;
        tty.rawError = c.rawError;
        try {
            DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty);
            ADD_FAILURE() << "opened: " << c.says;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // However far the open got, the device is not left taken.
        const std::vector<std::string> calls = tty.calls();
        const auto taken = std::find(calls.begin(), calls.end(), "exclusive");
        if (taken != calls.end()) {
            EXPECT_NE(std::find(taken, calls.end(), "shared"), calls.end());
        }
    }
}

TEST(DeviceLineClose, TheDeviceGetsBackTheSettingsItHadAndIsSharedAgain) {
    RecordingTty tty(SteadyClock::instance(), true);
    termios2 before{};
    // Cooked settings as a terminal would have them, so every flag word changes when the line goes
    // raw and must come back.
    before.c_iflag = ICRNL | IXON;
    before.c_oflag = OPOST | ONLCR;
    before.c_lflag = ICANON | ECHO | ISIG;
    before.c_cflag = CS8 | CREAD | B9600;
    tty.setInitial(before);
    {
        DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty);
        line.lineSettings(LineFormatFromRegisters(1, 0x03));
        line.modemControl(true, true);
        // The line sets 115200 while open; after close cflag must again hold B9600.
        EXPECT_TRUE(waitUntil([&] { return tty.settings().c_ospeed == 115200; }));
        EXPECT_EQ(tty.settings().c_lflag & ICANON, 0u);
    }
    const termios2 after = tty.settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    const std::vector<std::string> calls = tty.calls();
    ASSERT_GE(calls.size(), 3u);
    // The settings are restored while the device is still exclusive, and only then is it shared
    // and closed.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"settings", "shared", "close"}));
}

// --- the kernel's RS-485 mode ---

TEST(DeviceLineRs485, TheDriverSwitchesRtsWithTheDelaysAskedAndWhatItRunsAtIsTold) {
    struct Case {
        Rs485Delays asked;
        // The longest delay the driver keeps; tests set it through rs485LongestMs.
        std::uint32_t driverLongestMs;  // 0: takes any
        std::uint32_t beforeMs, afterMs;
        const char* told;
    };
    // In the third case the driver cuts 500 ms to 100, and the note tells both what it runs at and
    // what was asked.
    const Case cases[] = {
        {{0, 0}, 0, 0, 0, "RS-485 transmitter enable: 0 ms before, 0 ms after"},
        {{5, 2}, 0, 5, 2, "RS-485 transmitter enable: 5 ms before, 2 ms after"},
        {{500, 3},
         100,
         100,
         3,
         "RS-485 transmitter enable: 100 ms before, 3 ms after; its driver runs at 100 ms before, not the 500 ms "
         "asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told);
        RecordingTty tty(SteadyClock::instance(), true);
        tty.rs485LongestMs = c.driverLongestMs;
        Collector collector;
        DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty, c.asked);
        Notes notes;
        notes.attach(line);
        line.connect(&collector);
        const auto asked = tty.rs485Asked();
        ASSERT_EQ(asked.size(), 1u);
        // One request at open, with RS-485 on and RTS driven while sending.
        EXPECT_EQ(asked[0].flags, static_cast<__u32>(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND));
        EXPECT_EQ(asked[0].delay_rts_before_send, c.asked.beforeMs);
        EXPECT_EQ(asked[0].delay_rts_after_send, c.asked.afterMs);
        // The device holds the delay after the driver's cut, not the one asked.
        EXPECT_EQ(tty.rs485().delay_rts_before_send, c.beforeMs);
        EXPECT_EQ(notes.countWith("The serial device /dev/ttyFAKE0 switches RTS as the " + std::string(c.told)), 1u)
            << notes.all();

        // DTR still follows the part; RTS is the driver's, never set behind its back.
        line.modemControl(true, true);
        ASSERT_TRUE(waitUntil([&] { return tty.events().back().kind == DeviceEvent::Kind::ModemOn; }));
        line.transmit('x', 0, 0);
        line.modemControl(false, false);
        ASSERT_TRUE(waitUntil([&] {
            const auto events = tty.events();
            const bool sent = std::any_of(events.begin(), events.end(),
                                          [](const DeviceEvent& e) { return e.kind == DeviceEvent::Kind::ByteOnWire; });
            return sent && events.back().kind == DeviceEvent::Kind::ModemOff;
        }));
        int dtrOn = 0;
        for (const DeviceEvent& e : tty.events()) {
            // With the driver's mode on, no modem call may touch RTS, even though modemControl
            // asked for it.
            EXPECT_EQ(e.bits & TIOCM_RTS, 0);
            dtrOn += e.kind == DeviceEvent::Kind::ModemOn && (e.bits & TIOCM_DTR);
        }
        // DTR is raised once, by the modemControl call, and dropped again by the later one.
        EXPECT_EQ(dtrOn, 1);
        // The Notes is destroyed before the line, so the handler is cleared while both still
        // exist.
        line.setNoteHandler({});
    }
}

TEST(DeviceLineRs485, ADriverWithoutItIsToldOnceAndTheLineGoesOn) {
    // Each errno a driver gives for an RS-485 call it lacks; 515 is written as a number.
    for (const int error : {ENOTTY, EINVAL, 515 /* ENOIOCTLCMD */}) {
        SCOPED_TRACE(error);
        RecordingTty tty(SteadyClock::instance(), true);
        tty.rs485Error = error;
        Collector collector;
        DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty, Rs485Delays{1, 1});
        Notes notes;
        notes.attach(line);
        line.connect(&collector);
        line.lineSettings(LineFormatFromRegisters(12, 0x03));
        line.modemControl(true, true);
        line.transmit('o', 0, 0);
        tty.receive("i");
        EXPECT_TRUE(waitUntil([&] { return collector.bytes() == "i"; }));
        const auto carried = [&] {
            bool byte = false;
            bool rts = false;
            for (const DeviceEvent& e : tty.events()) {
                byte |= e.kind == DeviceEvent::Kind::ByteOnWire && e.byte == 'o';
                // The byte must reach the wire and RTS must be set by a modem call, both of which
                // show the line kept working.
                rts |= e.kind == DeviceEvent::Kind::ModemOn && (e.bits & TIOCM_RTS);
            }
            return byte && rts;  // without the driver's mode, RTS is the part's again
        };
        EXPECT_TRUE(waitUntil(carried));
        EXPECT_EQ(notes.countWith("The serial device /dev/ttyFAKE0 has no RS-485 mode"), 1u) << notes.all();
        EXPECT_EQ(notes.countWith("the line goes on without it"), 1u) << notes.all();
        // No "switches RTS" note, since the driver never took the mode.
        EXPECT_EQ(notes.countWith("switches RTS"), 0u) << notes.all();
        line.setNoteHandler({});
    }
}

TEST(DeviceLineRs485, ADeviceThatComesBackIsPutInRs485ModeAgain) {
    RecordingTty tty(SteadyClock::instance(), true);
    Collector collector;
    DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty, Rs485Delays{4, 6});
    Notes notes;
    notes.attach(line);
    line.connect(&collector);
    tty.unplug();
    ASSERT_TRUE(waitUntil([&] { return notes.countWith("/dev/ttyFAKE0 is gone") == 1; })) << notes.all();
    tty.plugBack();
    ASSERT_TRUE(waitUntil([&] { return notes.countWith("/dev/ttyFAKE0 is back") == 1; })) << notes.all();
    // A second RS-485 request, made when the device came back, since a new device starts without
    // the mode.
    const auto asked = tty.rs485Asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].flags, static_cast<__u32>(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND));
    EXPECT_EQ(asked[1].delay_rts_before_send, 4u);
    EXPECT_EQ(asked[1].delay_rts_after_send, 6u);
    // One note at open and one after the device came back.
    EXPECT_EQ(notes.countWith("switches RTS as the RS-485 transmitter enable: 4 ms before, 6 ms after"), 2u)
        << notes.all();
    tty.receive("b");
    EXPECT_TRUE(waitUntil([&] { return collector.bytes() == "b"; }));
    line.setNoteHandler({});
}

TEST(DeviceLineRs485, TheDeviceGetsBackTheModeItHadAtTheEnd) {
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "--line-rs485" : "without it");
        RecordingTty tty(SteadyClock::instance(), true);
        serial_rs485 before{};
        // A mode other than the one the line asks for, so the restore shows in both flags and
        // delays.
        before.flags = SER_RS485_RTS_AFTER_SEND | SER_RS485_TERMINATE_BUS;
        before.delay_rts_before_send = 7;
        tty.setInitialRs485(before);
        {
            DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty,
                            asked ? std::optional<Rs485Delays>(Rs485Delays{2, 3}) : std::nullopt);
            // Without delays asked the mode is left alone, so ENABLED stays off as it was.
            EXPECT_EQ((tty.rs485().flags & SER_RS485_ENABLED) != 0, asked);
        }
        const serial_rs485 after = tty.rs485();
        EXPECT_EQ(after.flags, before.flags);
        EXPECT_EQ(after.delay_rts_before_send, before.delay_rts_before_send);
        EXPECT_EQ(after.delay_rts_after_send, before.delay_rts_after_send);
        const std::vector<std::string> calls = tty.calls();
        // When the line set RS-485 mode it gives it back first, then the settings, then it shares
        // and closes the device.
        const std::vector<std::string> last = {"rs485", "settings", "shared", "close"};
        ASSERT_GE(calls.size(), 4u);
        if (asked) {
            EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()), last);
        } else {
            // getRs485 records nothing, so a line that never asked for the mode shows no "rs485"
            // call.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "rs485"), 0);
        }
    }
}

TEST(DeviceLineOnPty, ATerminalIsLeftAsItWasFound) {
    PtyPair pty;
    // Opened before the line, so this descriptor sees the pty's settings before and after it.
    const int watch = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watch, 0);
    termios2 before{};
    ASSERT_EQ(ioctl(watch, TCGETS2, &before), 0);
    { DeviceLine line(SteadyClock::instance(), pty.device()); }
    termios2 after{};
    ASSERT_EQ(ioctl(watch, TCGETS2, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    int exclusive = 1;
    EXPECT_EQ(ioctl(watch, TIOCGEXCL, &exclusive), 0);
    // The line cleared TIOCEXCL when it ended.
    EXPECT_EQ(exclusive, 0);
    ::close(watch);
}

// What is refused on this machine itself: the multiplexer, a socket, and, in a child
// that has a terminal of its own, that terminal by its name and as /dev/tty.
TEST(DeviceLineOpen, WhatIsNoSerialLineIsRefusedWithItsReason) {
    const std::string dir = std::filesystem::temp_directory_path() / ("tarvix-dl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string socketPath = dir + "/sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // A bound socket gives the path something that is no device, so the open fails even though the
    // path exists.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto refusal = [](const std::string& path) -> std::string {
        try {
            DeviceLine line(SteadyClock::instance(), path);
        } catch (const Exception& e) {
            return e.what();
        }
        return "opened";
    };
    EXPECT_NE(refusal("/dev/ptmx").find("/dev/ptmx makes a new pseudo-terminal"), std::string::npos);
    EXPECT_NE(refusal(socketPath).find(socketPath + " is not a serial device"), std::string::npos);
    ::close(sock);
    std::filesystem::remove_all(dir);

    PtyPair pty;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new session: the first terminal it opens becomes its controlling one.
        if (setsid() < 0) _exit(10);
        // Without O_NOCTTY, as the first terminal the new session opens, it can become the
        // controlling one.
        const int own = ::open(pty.device().c_str(), O_RDWR);
        if (own < 0 || ioctl(own, TIOCSCTTY, 0) != 0) _exit(11);
        int failed = 0;
        for (const std::string& path : {pty.device(), std::string("/dev/tty")})
            failed += refusal(path).find(path + " is the terminal Tarvix runs in") == std::string::npos;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: no terminal of its own; else how many were not refused";
}

// The DTR drop queued as the program ends is carried out before the device is closed, even
// when the writer is still busy with bytes the device will not take as the line goes.
TEST(DeviceLineModemLines, TheDtrDropQueuedAtTheEndIsCarriedOut) {
    RecordingTty tty(SteadyClock::instance(), true);
    {
        Collector collector;
        DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty);
        line.connect(&collector);
        line.lineSettings(LineFormatFromRegisters(1, 0x03));
        line.modemControl(true, false);
        ASSERT_TRUE(
            waitUntil([&] { return !tty.events().empty() && tty.events().back().kind == DeviceEvent::Kind::ModemOn; }));
        // From now on every write finds the device full, so the writer stays inside its attempts.
        tty.writesStall = true;
        line.transmit('x', 0, 0);
        // Waiting for a write call makes sure the writer is busy before the drop is queued.
        ASSERT_TRUE(waitUntil([&] { return tty.writeCalls.load() > 0; }));  // the writer waits for the device
        line.modemControl(false, false);
    }
    const auto events = tty.events();
    ASSERT_FALSE(events.empty());
    // The drop is the last event, carried out though the writer never got its byte out.
    EXPECT_EQ(events.back().kind, DeviceEvent::Kind::ModemOff);
    EXPECT_TRUE(events.back().bits & TIOCM_DTR);
}

// Pairs each byte with the error bits of its input, put only on the input's last byte; the bytes
// before it get 0.
class ErrorCollector final : public LineReceiver {
public:
    void receive(const LineInput& input) override {
        std::lock_guard g(m_);
        for (std::size_t i = 0; i < input.bytes.size(); ++i)
            got_.push_back({input.bytes[i], i + 1 == input.bytes.size() ? input.lastErrors : 0});
    }
    std::vector<std::pair<std::uint8_t, std::uint8_t>> got() const {
        std::lock_guard g(m_);
        return got_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> got_;
};

// The driver's error counters, read as bytes come: each new count marks the byte it came with
// by the part's matching LSR bit, is told with the counts, and adds to the totals.
TEST(DeviceLineErrors, NewCountsMarkTheirByteAndAreTold) {
    struct Case {
        LineErrorCounts counts;
        std::uint8_t lsr;
        const char* told;
    };
    // Each count maps to the LSR bit that shows it: buffer overrun goes to the overrun bit too,
    // and framing with break sets both bits.
    const Case cases[] = {
        {{1, 0, 0, 0, 0}, reg::kLsrOverrun, "overrun 1, parity 0, framing 0, break 0, buffer overrun 0"},
        {{0, 2, 0, 0, 0}, reg::kLsrParityError, "overrun 0, parity 2, framing 0, break 0, buffer overrun 0"},
        {{0, 0, 1, 0, 0}, reg::kLsrFramingError, "overrun 0, parity 0, framing 1, break 0, buffer overrun 0"},
        {{0, 0, 1, 1, 0},
         reg::kLsrFramingError | reg::kLsrBreak,
         "overrun 0, parity 0, framing 1, break 1, buffer overrun 0"},
        {{0, 0, 0, 0, 3}, reg::kLsrOverrun, "overrun 0, parity 0, framing 0, break 0, buffer overrun 3"},
    };
    for (const Case& c : cases) {
        RecordingTty tty(SteadyClock::instance(), true);
        Notes notes;
        LineErrorCounts totals;
        {
            ErrorCollector collector;
            DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty);
            notes.attach(line);
            line.connect(&collector);
            // The first byte comes with no counts, so the counts that come with "b" are the only
            // new ones.
            tty.receive("a");
            ASSERT_TRUE(waitUntil([&] { return collector.got().size() == 1; }));
            tty.receive("b", c.counts);
            ASSERT_TRUE(waitUntil([&] { return collector.got().size() == 2; }));
            const auto got = collector.got();
            EXPECT_EQ(got[0].second, 0) << c.told;
            EXPECT_EQ(got[1].first, 'b');
            EXPECT_EQ(got[1].second, c.lsr) << c.told;
            EXPECT_TRUE(waitUntil([&] { return notes.countWith(std::string("reports line errors: ") + c.told) == 1; }))
                << notes.all();
            EXPECT_TRUE(line.hasErrorCounts());
            // The totals are taken before the line ends, since the line is gone after the block.
            totals = line.lineErrorTotals();
            line.setNoteHandler({});
        }
        EXPECT_EQ(totals.overrun, c.counts.overrun);
        EXPECT_EQ(totals.parity, c.counts.parity);
        EXPECT_EQ(totals.framing, c.counts.framing);
        EXPECT_EQ(totals.breaks, c.counts.breaks);
        EXPECT_EQ(totals.bufferOverrun, c.counts.bufferOverrun);
    }
}

TEST(DeviceLineErrors, ADriverWithoutCountersIsToldOnce) {
    RecordingTty tty(SteadyClock::instance(), true);
    tty.hasErrorCounts = false;
    ErrorCollector collector;
    DeviceLine line(SteadyClock::instance(), "/dev/ttyFAKE0", &tty);
    Notes notes;
    notes.attach(line);
    line.connect(&collector);
    // Three inputs, each a chance to read the counters, still give one note.
    for (const char* bytes : {"a", "b", "c"}) tty.receive(bytes);
    ASSERT_TRUE(waitUntil([&] { return collector.got().size() == 3; }));
    EXPECT_FALSE(line.hasErrorCounts());
    EXPECT_EQ(notes.countWith("/dev/ttyFAKE0 does not count line errors"), 1u) << notes.all();
    line.setNoteHandler({});
}

// The part shows a device's line error in LSR with the byte it came with.
TEST(DeviceLineErrors, TheErrorReachesThePartsLineStatus) {
    ManualClock clock{0};
    RecordingTty tty(clock, true);
    // The raw pointer stays usable after the uart takes ownership through the unique_ptr.
    auto* line = new DeviceLine(clock, "/dev/ttyFAKE0", &tty);
    EmulatedUart uart(clock, std::unique_ptr<LineEnd>(line));
    UartBinding binding{&uart, &clock};
    SetPortAndBaud("3f8", "115200");
    tty.receive("p", {0, 1, 0, 0, 0});
    ASSERT_TRUE(waitUntil([&] { return testing::TakenFromLine(uart, 1); }));
    // One character time on the manual clock, after which the byte is in the part's receiver.
    clock.advance(uart.characterTimeNs());
    const std::uint8_t lsr = uart.in(0x3f8 + reg::kLsr);
    EXPECT_EQ(lsr & (reg::kLsrDataReady | reg::kLsrParityError), reg::kLsrDataReady | reg::kLsrParityError);
    EXPECT_EQ(uart.in(0x3f8), 'p');
    // Once the byte is read, the next LSR read shows no parity error.
    EXPECT_EQ(uart.in(0x3f8 + reg::kLsr) & reg::kLsrParityError, 0);
}

// Behind a device the far end waits too: a reader stalled for hundreds of FIFO times loses
// nothing and sees no OE; as a wire the same stall overruns.
TEST(DeviceLineStall, AStalledReaderLosesNothingWhileTheLineHoldsAndOverrunsAsAWire) {
    // A long stream, more than the kernel's buffer is expected to hold, so the stall has to fill
    // it.
    const std::string stream = testing::CountingStream(20'000);
    for (const UartKind kind : {UartKind::U16450, UartKind::U16550A, UartKind::U16750}) {
        for (const LineFlow flow : {LineFlow::Hold, LineFlow::None}) {
            SCOPED_TRACE(std::string(UartKindName(kind)) + (flow == LineFlow::Hold ? " hold" : " none"));
            PtyPair pty;
            ManualClock clock{0};
            auto* line = new DeviceLine(clock, pty.device());
            EmulatedUart uart{clock, std::unique_ptr<LineEnd>(line), kind, flow};
            UartBinding binding{&uart, &clock};
            SetPortAndBaud("3f8", "115200");
            const auto r = testing::StallThenPoll(
                uart, clock, 0x3f8, stream, [&](const char* b, std::size_t n) { return ::write(pty.fd(), b, n); });
            if (flow == LineFlow::Hold) {
                EXPECT_EQ(r.bytes.size(), stream.size());
                EXPECT_TRUE(r.bytes == stream) << "bytes out of order or changed";
                EXPECT_FALSE(r.overrunSeen);
                EXPECT_EQ(uart.stats().overruns, 0u);
                // If the writer was never held back, the stall never tested anything.
                EXPECT_TRUE(r.peerHeldBack) << "the kernel's buffer never filled: the stall judged nothing";
            } else {
                EXPECT_TRUE(r.overrunSeen);
                // Without hold the same stall must lose bytes and set OE in the part.
                EXPECT_GT(uart.stats().overruns, 0u);
            }
        }
    }
}

// A pty pair is a device too, whose far end writes faster than any line: a station that waits 5
// or 20 ms and then writes its whole answer at once is never blamed, also while DTR still waits
// for the device's transmitter as the line reckons it (9.5 ms at 9600); one that answers at once
// is, as its answer was out before our read.
TEST(DeviceLineLateStation, OnlyWhatTheReadProvesIsBlamed) {
    // At 9600 3.5 characters take about 3.65 ms (1.04 ms each), so an answer after 5 ms is on
    // time.
    const std::vector<std::string> early = {"answer began less than 3.5 characters after the request"};
    struct Row {
        const char* baud;
        std::int64_t waitNs;
        std::vector<std::string> verdicts;
        const char* bound;
        // 1000 ns unless a row says more; 9.5 ms at 9600 is about nine character times.
        std::int64_t dtrHeldNs = 1'000;
    };
    const Row table[] = {
        {"9600", 0, early, "answer began 0.0 to 1.0 \u00b5s after the request"},
        {"9600", 5'000'000, {}, "answer began 0.0 to 5.0 ms after the request"},
        {"9600", 5'000'000, {}, "answer began 0.0 to 5.0 ms after the request", 9'500'000},
        {"9600", 20'000'000, {}, "answer began 0.0 to 20.0 ms after the request"},
        {"115200", 5'000'000, {}, "answer began 0.0 to 5.0 ms after the request"},
        {"115200", 20'000'000, {}, "answer began 0.0 to 20.0 ms after the request"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::string(row.baud) + " after " + std::to_string(row.waitNs) + " ns, DTR held " +
                     std::to_string(row.dtrHeldNs) + " ns");
        PtyPair pty;
        ManualClock clock{0};
        EmulatedUart uart{clock, std::make_unique<DeviceLine>(clock, pty.device())};
        UartBinding binding{&uart, &clock};
        SetPortAndBaud("3f8", row.baud);
        const testing::LateAnswer a = testing::AnswerAfter(
            uart, clock, row.waitNs, [&](std::size_t n) { return pty.read(n); },
            [&](const std::string& answer) { return pty.write(answer); }, row.dtrHeldNs);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.verdicts, row.verdicts);
        ASSERT_TRUE(a.bound);
        EXPECT_EQ(*a.bound, row.bound);
    }
}

// Each request the part sent without a pause reaches the device in one write, so its transmitter
// never runs dry inside it.
TEST(DeviceLineOnPty, EachRequestIsWrittenWhole) {
    struct Case {
        UartKind kind;
        const char* baud;
        int requests;
    };
    for (const Case& c : {Case{UartKind::U16550A, "115200", 1000}, Case{UartKind::U16750, "115200", 1000},
                          Case{UartKind::U16550A, "9600", 200}, Case{UartKind::U16750, "9600", 200}}) {
        SCOPED_TRACE(std::string(UartKindName(c.kind)) + " at " + c.baud);
        PtyPair pty;
        Clock& clock = SteadyClock::instance();
        // The TimedLine wraps the line to record when the part paused between bytes.
        auto* line = new testing::TimedLine<DeviceLine>(new DeviceLine(clock, pty.device()));
        EmulatedUart uart(clock, std::unique_ptr<LineEnd>(line), c.kind);
        std::optional<UartBinding> bound(std::in_place, &uart, &clock);
        SetPortAndBaud("3f8", c.baud);
        const std::uint8_t request[] = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
        // 1000 requests at 115200 give 8000 bytes; 200 at 9600 give 1600 bytes, about 1.67 s on
        // the line.
        const std::size_t total = sizeof request * static_cast<std::size_t>(c.requests);
        // The far side reads as soon as anything is there: a read that ends inside a request
        // found it written in pieces, which only a pause of the part's own may cause.
        const std::int64_t charNs = uart.characterTimeNs();
        std::atomic<std::size_t> got{0};
        std::vector<std::size_t> endedBefore;  // the reader's own until it is joined
        std::thread reader([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (got.load() < total && std::chrono::steady_clock::now() < end) {
                pollfd p{pty.fd(), POLLIN, 0};
                // A 100 ms poll lets the loop check its 60 s deadline even when nothing comes.
                if (poll(&p, 1, 100) <= 0) continue;
                char buf[256];
                const ssize_t n = ::read(pty.fd(), buf, sizeof buf);
                if (n <= 0) continue;
                got += static_cast<std::size_t>(n);
                // A read that leaves the total off a multiple of 8 ended inside a request; with 12
                // bytes read, 12 % 8 is 4.
                if (got.load() % sizeof request != 0) endedBefore.push_back(got.load());
            }
        });
        for (int i = 0; i < c.requests; ++i) SendBlock(request, sizeof request);
        reader.join();
        EXPECT_EQ(got.load(), total);
        const auto notThePart = std::count_if(endedBefore.begin(), endedBefore.end(),
                                              [&](std::size_t i) { return !line->partPausedBefore(i, charNs); });
        EXPECT_EQ(notThePart, 0) << endedBefore.size() << " reads ended inside a request";
        // The binding ends before the line and the pty are destroyed at the end of the iteration.
        bound.reset();
    }
}

}  // namespace
}  // namespace tarvix
