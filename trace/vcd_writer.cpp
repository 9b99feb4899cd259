/*
 * Writes the line trace as a VCD dump of five one-bit wires. Trace events land in an inbox under a
 * short lock, and a niced writer thread, or close(), drains them into edges ordered by time. Each
 * sent or received byte becomes start, data, parity and stop edges, and DTR, RTS and receive-hold
 * events become single edges. Edges are written only once they fall a hold behind the clock, and a
 * late one is drawn at the dump's current time. Writing stops at the byte limit or on a write
 * failure, and DTR-framed sends are followed for turnaround figures.
 */
#include "trace/vcd_writer.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/line_format.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace tarvix {

namespace {

// RXHOLD: high while bytes due on the far wire wait for room in the part's full receiver.
enum Wire : std::uint8_t { kTx, kRx, kDtr, kRts, kRxHold, kWireCount };
// The one-character identifiers that the header declares for each wire and that every value change
// names, indexed by Wire.
constexpr char kWireCode[kWireCount] = {'!', '"', '#', '$', '%'};
constexpr const char* kWireName[kWireCount] = {"TX", "RX", "DTR", "RTS", "RXHOLD"};

// Events reach us up to a service round late (about 10 ms), and a received
// character is told at its end, one character after its first edge: hold edges
// this long, plus two of the longest characters seen, before they are final.
constexpr std::int64_t kHoldNs = 200'000'000;
// The watermark used by close(), so every held edge is written whatever its time.
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();
// Passed to setpriority for the writer thread, which gives it less CPU than threads at the default
// nice value.
constexpr int kWriterNice = 10;
// Room kept below the limit for the closing time stamp.
constexpr std::size_t kCloseReserve = 32;

std::string describe(const std::string& path) { return "the trace file '" + path + "'"; }

// Names the kind of a non-regular entry for the refusal message. Since fstatat does not follow
// links, a link is reported as a link.
std::string kindOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

std::string refused(const std::string& path, const std::string& what) {
    return describe(path) + " is " + what + "; the trace is written only to a regular file, which it replaces";
}

}  // namespace

// A regular file (or nothing) at the path is replaced; anything else is refused. The
// directory is reached without following a link, and the dump is made as a new file
// beside the old one, renamed over it once its header is written: a hard link to the
// old file keeps the old content, and a dump that cannot start leaves nothing.
struct VcdWriter::NewFile {
    // Opened without following links, and kept open until the new file is renamed into place or
    // discarded.
    int dir = -1;
    std::string name;
    // The name CreateFileBeside gave the new file in that directory.
    std::string temp;
    int fd = -1;

    NewFile(const std::string& path, const PathHooks& hooks) {
        std::string dirText;
        SplitPath(path, dirText, name);
        // A path whose last part is empty, "." or ".." names a directory, not a file to replace.
        if (name.empty() || name == "." || name == "..") throw Exception(refused(path, "a directory"));
        std::string why;
        dir = OpenDirectoryWithoutLinks(dirText, why, hooks);
        if (dir < 0) throw Exception(describe(path) + " cannot be made: " + why);
        struct stat st {};
        // Only an existing entry is checked, and no entry at all is fine. A regular file that
        // ForeignFileInSharedDirectory objects to is refused with its reason.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            const std::string foreign = ForeignFileInSharedDirectory(dir, st);
            if (!S_ISREG(st.st_mode) || !foreign.empty()) {
                ::close(dir);
                throw Exception(foreign.empty() ? refused(path, kindOf(st))
                                                : describe(path) + " is refused: " + foreign);
            }
        }
        fd = CreateFileBeside(dir, name, ".tarvix-trace-", temp);
        if (fd < 0) {
            // errno is saved before close() can change it.
            const int err = errno;
            ::close(dir);
            throw Exception(describe(path) + " cannot be made: " + std::strerror(err));
        }
    }
    // Not started: the new file goes, the old one stays as it was.
    void discard() {
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(fd);
        ::close(dir);
    }
    // Returns the descriptor, now of the file at the path.
    int putInPlace(const std::string& path) {
        if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
            const int err = errno;
            discard();
            // Both errors are reported as the path being a directory.
            if (err == EISDIR || err == ENOTDIR) throw Exception(refused(path, "a directory"));
            throw Exception(describe(path) + " cannot be replaced: " + std::strerror(err));
        }
        ::close(dir);
        return fd;
    }
};

namespace {

// Declares the wires at a 1 ns timescale, then sets their values at time 0: TX and RX high, DTR
// and RTS as the settings say, RXHOLD low.
std::string header(bool dtr, bool rts) {
    char date[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If local time cannot be had, the date line stays empty.
    if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::string h;
    h += "$date\n   ";
    h += date;
    h += "\n$end\n";
    h += "$version\n   Tarvix line trace\n$end\n";
    h += "$comment\n   TX and RX idle high (mark), start bit low; DTR and RTS high while asserted; RXHOLD high while "
         "bytes due on the far wire wait for room in the full receiver\n$end\n";
    h += "$timescale 1 ns $end\n";
    h += "$scope module uart $end\n";
    for (int w = 0; w < kWireCount; ++w)
        h += std::string("$var wire 1 ") + kWireCode[w] + " " + kWireName[w] + " $end\n";
    h += "$upscope $end\n$enddefinitions $end\n";
    h += "#0\n$dumpvars\n1!\n1\"\n";
    h += dtr ? "1#\n" : "0#\n";
    h += rts ? "1$\n" : "0$\n";
    h += "0%\n";
    h += "$end\n";
    return h;
}

std::string stamp(std::int64_t t) { return "#" + std::to_string(t) + "\n"; }

std::string seconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / kNsPerSecond);
    return text;
}

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    // Whole mebibytes print as such: 67108864 gives "64 MiB", while 1000000 gives "1000000 bytes".
    if (bytes % (1u << 20) == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " MiB", bytes >> 20);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
}

}  // namespace

VcdWriter::VcdWriter(const std::string& path, Clock& clock, Settings settings)
    : clock_(clock), settings_(std::move(settings)), originNs_(settings_.originNs.value_or(clock.nowNs())) {
    const std::string head = header(settings_.dtr, settings_.rts);
    // The limit must hold the header plus the room kept for the closing stamp, and be at least
    // kSmallestLimitBytes.
    if (settings_.limitBytes < std::max<std::uint64_t>(kSmallestLimitBytes, head.size() + kCloseReserve))
        throw Exception("the trace limit of " + std::to_string(settings_.limitBytes) +
                        " bytes is below the smallest, " + std::to_string(kSmallestLimitBytes));
    // These match what $dumpvars wrote, so the first DTR or RTS change is measured against them.
    levels_[kDtr] = settings_.dtr;
    levels_[kRts] = settings_.rts;
    NewFile file(path, settings_.pathHooks);
    fd_ = file.fd;
    // The header goes into the new file before the rename; on failure that file is removed and any
    // old file stays as it was.
    if (!writeOut(head)) {
        const int err = errno;
        file.discard();
        throw Exception(describe(path) + " cannot be written: " + std::strerror(err));
    }
    fd_ = file.putInPlace(path);
    // With flushEvery at zero no writer thread starts, and close() writes every held edge.
    if (settings_.flushEvery.count() > 0) thread_ = std::thread([this] { run(); });
}

VcdWriter::~VcdWriter() { close(); }

// Producers only append; all drawing happens on the writer's side.
void VcdWriter::traceEvent(const TraceEvent& event) {
    std::lock_guard g(inboxLock_);
    inbox_.push_back(event);
}

void VcdWriter::run() {
    // Background work: the dump may fall behind, never the UART's own threads. Held
    // events wait in memory meanwhile; their times do not change.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
    for (;;) {
        {
            std::unique_lock w(wakeLock_);
            // Wakes every flushEvery, or at once when close() sets stopping_; close() then writes
            // what is left.
            wake_.wait_for(w, settings_.flushEvery, [this] { return stopping_; });
            if (stopping_) return;
        }
        std::int64_t hold = 0;
        {
            std::lock_guard g(stateLock_);
            // Read under stateLock_ because addCharacter updates it. With a longest character of 1
            // ms, the writer stays 202 ms behind the clock.
            hold = kHoldNs + 2 * longestCharacterNs_;
        }
        // Only edges before now less the hold are drawn; later ones wait for the next round.
        writeUpTo(clock_.nowNs() - originNs_ - hold);
    }
}

void VcdWriter::close() {
    {
        std::lock_guard w(wakeLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread is joined first, so the final writeUpTo runs after its last one.
    if (thread_.joinable()) thread_.join();

    // On a second close() this and everything below return at once, because closed_ is already
    // set.
    writeUpTo(kEndOfTime);
    std::lock_guard g(stateLock_);
    if (closed_) return;
    closed_ = true;
    // The line up to the end, so a viewer shows how the run ended and the last stop bit whole.
    const std::int64_t end = std::max(clock_.nowNs() - originNs_, charactersEndNs_);
    if (!stopped_ && end > writtenUpToNs_) {
        writeOut(stamp(end));
        writtenUpToNs_ = end;
    }
    if (lateEdges_)
        tell("the line trace drew " + std::to_string(lateEdges_) +
             " edges later than they happened: the events reached it after the dump had passed their time");
    // A send still open at close is kept, with dtrDropped false.
    if (auto send = follower_.finish()) sends_.push_back(*send);
    ::close(fd_);
    fd_ = -1;
}

bool VcdWriter::limitReached() const {
    std::lock_guard g(stateLock_);
    return stopped_;
}

std::uint64_t VcdWriter::bytesWritten() const {
    std::lock_guard g(stateLock_);
    return bytes_;
}

std::vector<SendTurnaround> VcdWriter::turnarounds() const {
    std::lock_guard g(stateLock_);
    return sends_;
}

void VcdWriter::addCharacter(std::uint8_t wire, std::int64_t startNs, std::uint8_t byte, std::uint8_t lcr,
                             std::uint32_t divisor) {
    const LineFormat format = LineFormatFromRegisters(divisor, lcr);
    const std::int64_t characterNs = CharacterTimeNs(format);
    longestCharacterNs_ = std::max(longestCharacterNs_, characterNs);
    // The furthest character end relative to time 0, used by close().
    charactersEndNs_ = std::max(charactersEndNs_, startNs - originNs_ + characterNs);
    // Edges sit on whole half bits from the start bit, rounded up as the character time is.
    auto at = [&](int halfBits) { return startNs - originNs_ + HalfBitsTimeNs(divisor, halfBits); };
    bool level = false;
    // The start bit pulls the line to 0. Each edge takes the next order number, so edges at equal
    // times keep the order in which they were added.
    held_.push_back({at(0), nextOrder_++, wire, false});
    auto bit = [&](int index, bool value) {
        // Only changes make edges. Byte 0x0F with 8 data bits, sent least significant bit first,
        // gives a rise at bit 1, a fall at bit 5, then a rise at the stop bit.
        if (value != level) held_.push_back({at(2 * index), nextOrder_++, wire, value});
        level = value;
    };
    const int dataBits = format.dataBits;
    for (int i = 0; i < dataBits; ++i) bit(1 + i, (byte >> i) & 1);
    const bool parity = format.parity != Parity::None;
    if (parity) {
        // Only the data bits are counted. 0x07 with 7 data bits has three ones, so even parity
        // sends 1 and odd parity sends 0.
        const bool ones = std::popcount(static_cast<unsigned>(byte & ((1u << dataBits) - 1))) & 1;
        const bool value = format.parity == Parity::Mark    ? true
                           : format.parity == Parity::Space ? false
                           : format.parity == Parity::Even  ? ones
                                                            : !ones;
        bit(1 + dataBits, value);
    }
    // Only the rise into the stop bit is drawn, so the number of stop bits adds no edge.
    bit(1 + dataBits + (parity ? 1 : 0), true);  // stop bits: the line back at mark
}

void VcdWriter::addEdges(const TraceEvent& e) {
    using Kind = TraceEvent::Kind;
    switch (e.kind) {
        case Kind::ByteStart: addCharacter(kTx, e.timeNs, e.byte, e.lcr, e.divisor); break;
        case Kind::ByteReceived:
            // A received byte is told at its stop bit's end, so its start is placed one character
            // earlier.
            addCharacter(kRx, e.timeNs - CharacterTimeNs(e.lcr, e.divisor), e.byte, e.lcr, e.divisor);
            break;
        case Kind::ByteEnd: return;  // the character was drawn whole from its start
        case Kind::DtrRaised: held_.push_back({e.timeNs - originNs_, nextOrder_++, kDtr, true}); break;
        case Kind::DtrDropped: held_.push_back({e.timeNs - originNs_, nextOrder_++, kDtr, false}); break;
        case Kind::RtsRaised: held_.push_back({e.timeNs - originNs_, nextOrder_++, kRts, true}); break;
        case Kind::RtsDropped: held_.push_back({e.timeNs - originNs_, nextOrder_++, kRts, false}); break;
        case Kind::ReceiveHeld: held_.push_back({e.timeNs - originNs_, nextOrder_++, kRxHold, true}); break;
        case Kind::ReceiveResumed: held_.push_back({e.timeNs - originNs_, nextOrder_++, kRxHold, false}); break;
    }
    // Only these three kinds are kept for the send follower.
    if (e.kind == Kind::ByteStart || e.kind == Kind::DtrRaised || e.kind == Kind::DtrDropped) heldEvents_.push_back(e);
}

void VcdWriter::writeUpTo(std::int64_t watermarkNs) {
    // The inbox is swapped out before stateLock_ is taken, so a producer never waits on drawing.
    const std::vector<TraceEvent> arrived = takeInbox();
    std::lock_guard g(stateLock_);
    if (closed_) return;
    for (const TraceEvent& e : arrived) addEdges(e);
    followSendsUpTo(watermarkNs);
    // Once stopped, arriving events are still read and sends still followed, but nothing more is
    // drawn.
    if (stopped_) {
        held_.clear();
        return;
    }
    std::string out;
    if (!drawEdgesUpTo(watermarkNs, out)) return;
    // A live viewer sees the line up to the watermark, idle or not.
    if (watermarkNs != kEndOfTime && watermarkNs > writtenUpToNs_ + 1 &&
        bytes_ + out.size() + kCloseReserve * 2 <= settings_.limitBytes) {
        out += stamp(watermarkNs - 1);
        writtenUpToNs_ = watermarkNs - 1;
    }
    writeOut(out);
}

std::vector<TraceEvent> VcdWriter::takeInbox() {
    std::vector<TraceEvent> arrived;
    std::lock_guard g(inboxLock_);
    arrived.swap(inbox_);
    return arrived;
}

void VcdWriter::followSendsUpTo(std::int64_t watermarkNs) {
    // The model tells DTR and its own transmitter in time order, so a stable sort is enough.
    std::stable_sort(heldEvents_.begin(), heldEvents_.end(),
                     [](const TraceEvent& a, const TraceEvent& b) { return a.timeNs < b.timeNs; });
    // Events at or past the watermark wait for a later round, so earlier events that arrive late
    // can still be sorted in before them.
    const auto eventsDone = std::find_if(heldEvents_.begin(), heldEvents_.end(),
                                         [&](const TraceEvent& e) { return e.timeNs - originNs_ >= watermarkNs; });
    for (auto it = heldEvents_.begin(); it != eventsDone; ++it)
        if (auto send = follower_.follow(*it)) sends_.push_back(*send);
    heldEvents_.erase(heldEvents_.begin(), eventsDone);
}

bool VcdWriter::drawEdgesUpTo(std::int64_t watermarkNs, std::string& out) {
    // Sorted by time, then by order of addition, so at one time the last edge added for a wire
    // sets its level.
    std::sort(held_.begin(), held_.end(), [](const Edge& a, const Edge& b) {
        return a.timeNs != b.timeNs ? a.timeNs < b.timeNs : a.order < b.order;
    });
    std::size_t done = 0;
    while (done < held_.size() && held_[done].timeNs < watermarkNs) {
        // One time stamp's changes; a late one is drawn at the dump's time, which never goes back.
        const std::int64_t t = held_[done].timeNs;
        const std::int64_t drawnAt = std::max(t, writtenUpToNs_);
        bool level[kWireCount];
        // The levels for this time start from the last ones written and take every edge at that
        // time.
        std::copy(std::begin(levels_), std::end(levels_), level);
        std::size_t next = done;
        for (; next < held_.size() && held_[next].timeNs == t; ++next) {
            level[held_[next].wire] = held_[next].level;
            if (t < writtenUpToNs_) ++lateEdges_;
        }
        const std::string group = changesText(drawnAt, level);
        // A group that changes nothing, such as a rise on a wire that is already high, writes
        // nothing and leaves writtenUpToNs_ as it was.
        if (!group.empty()) {
            // Past the limit, the edges gathered so far are written, and the dump stops with a
            // note giving the time it reaches.
            if (bytes_ + out.size() + group.size() + kCloseReserve > settings_.limitBytes) {
                writeOut(out);
                stopRecording("the line trace stopped at its limit of " + mebibytes(settings_.limitBytes) +
                              " (--trace-limit); the dump holds the line up to " + seconds(writtenUpToNs_));
                return false;
            }
            out += group;
            std::copy(std::begin(level), std::end(level), levels_);
            writtenUpToNs_ = drawnAt;
        }
        done = next;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
}

std::string VcdWriter::changesText(std::int64_t drawnAt, const bool* level) const {
    std::string group;
    for (int w = 0; w < kWireCount; ++w) {
        if (level[w] == levels_[w]) continue;
        group += level[w] ? '1' : '0';
        group += kWireCode[w];
        group += '\n';
    }
    if (group.empty()) return group;
    // No stamp when drawing at the time already written, as when a late group joins the last
    // stamp.
    return (drawnAt > writtenUpToNs_ ? stamp(drawnAt) : std::string()) + group;
}

bool VcdWriter::writeOut(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
        // EINTR retries, and a short write carries on from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes is treated as a full disk.
            if (n == 0) errno = ENOSPC;
            // A failure before any byte is written, that is on the header, only returns false; the
            // constructor then throws its own exception.
            if (bytes_ > 0)
                stopRecording(std::string("the line trace stopped: the dump cannot be written: ") +
                              std::strerror(n < 0 ? errno : ENOSPC));
            return false;
        }
        off += static_cast<std::size_t>(n);
        bytes_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

void VcdWriter::stopRecording(const std::string& why) {
    // Only the first reason is told.
    if (stopped_) return;
    stopped_ = true;
    held_.clear();
    tell(why);
}

void VcdWriter::tell(const std::string& text) {
    if (settings_.note)
        settings_.note(text);
    else
        std::fprintf(stderr, "tarvix: %s\n", text.c_str());
}

std::string FormatTurnarounds(const std::vector<SendTurnaround>& sends) {
    if (sends.empty()) return "tarvix: no send framed by DTR went on the line\n";
    std::string out;
    auto us = [](std::int64_t ns) {
        char text[32];
        // Nanoseconds shown in microseconds to one decimal: 12340 gives "12.3 µs".
        std::snprintf(text, sizeof text, "%.1f \u00b5s", static_cast<double>(ns) / 1000.0);
        return std::string(text);
    };
    for (std::size_t i = 0; i < sends.size(); ++i) {
        const SendTurnaround& s = sends[i];
        out += "tarvix: send " + std::to_string(i + 1) + ", " + std::to_string(s.bytes) +
               (s.bytes == 1 ? " byte" : " bytes") + ": DTR up to first start bit " + us(s.dtrToFirstStartNs);
        // dtrDropped is false only for a send that finish() closed.
        out += s.dtrDropped ? ", last stop bit to DTR down " + us(s.lastStopToDtrNs) : ", DTR still up at the end";
        out += ", largest gap inside the frame " + us(s.largestGapNs) + "\n";
    }
    return out;
}

}  // namespace tarvix
