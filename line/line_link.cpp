#include "line/line_link.h"

#include "platform/errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

namespace tarvix {
namespace {

// Another instance may unlink the lock file as we open it; each turn is a fresh look, not a wait.
constexpr int kLockTurns = 3;
constexpr int kTempNameTurns = 5;
constexpr int kPlaceTurns = 3;

std::string readLinkAt(int dir, const std::string& name) {
    char target[4096];
    const ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The first line marks the lock file as a Tarvix link's; the second is the link's target.
constexpr std::string_view kRecordMark = "tarvix line link\n";
constexpr std::size_t kLongestRecord = 8192;

std::string record(const std::string& target) { return std::string(kRecordMark) + target + "\n"; }

std::string readAll(int fd) {
    std::string text(kLongestRecord + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// FNV-1a: a short stable name for a name too long to carry a prefix and suffix.
std::string hashOf(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

}  // namespace

bool IsPseudoTerminalPath(const std::string& path) {
    constexpr std::string_view kPts = "/dev/pts/";
    if (!path.starts_with(kPts) || path.size() == kPts.size()) return false;
    for (std::size_t i = kPts.size(); i < path.size(); ++i)
        if (path[i] < '0' || path[i] > '9') return false;
    return true;
}

LineLink::LineLink(const std::string& path, const std::string& target, const LineLinkHooks& hooks)
    : path_(path), target_(target) {
    std::string dir;
    SplitPath(path, dir, name_);
    if (name_.empty() || name_ == "." || name_ == "..") refuse("it names a directory, not a link");
    lockName_ = besideName(".lock");
    std::string why;
    dir_ = OpenDirectoryWithoutLinks(dir, why, hooks.path);
    if (dir_ < 0) refuse(why);
    try {
        if (hooks.afterDirectoryOpened) hooks.afterDirectoryOpened();
        takeLock();
        place();
        writeRecord();
    } catch (...) {
        if (lock_ >= 0) releaseLock();
        close(dir_);
        throw;
    }
}

LineLink::~LineLink() {
    struct stat st {};
    // Only our own link: someone may have put their own there since.
    if (placed_ && fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_ && readLinkAt(dir_, name_) == target_)
        unlinkat(dir_, name_.c_str(), 0);
    releaseLock();
    close(dir_);
}

std::string LineLink::besideName(const std::string& suffix) const {
    const std::string plain = "." + name_ + suffix;
    if (plain.size() <= NAME_MAX) return plain;
    return ".tarvix-link-" + hashOf(name_) + suffix;
}

std::string LineLink::recordedTarget() const {
    const std::string text = readAll(lock_);
    if (!text.starts_with(kRecordMark) || !text.ends_with('\n')) return {};
    const std::string target = text.substr(kRecordMark.size(), text.size() - kRecordMark.size() - 1);
    return target.find('\n') == std::string::npos ? target : std::string{};
}

void LineLink::writeRecord() {
    // A lock file with someone else's content in it stays theirs: no record, so no later run replaces this link.
    struct stat st {};
    if (fstat(lock_, &st) != 0 || (st.st_size != 0 && recordedTarget().empty())) return;
    const std::string text = record(target_);
    if (ftruncate(lock_, 0) == 0 && pwrite(lock_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        recorded_ = true;
}

void LineLink::releaseLock() {
    // Removed while still held, so no other instance trusts a lock on a file that is gone. Only one
    // that is empty or holds a record: a file of the same name with something else in it is someone's.
    struct stat st {};
    if (fstat(lock_, &st) == 0 && (st.st_size == 0 || !recordedTarget().empty())) unlinkat(dir_, lockName_.c_str(), 0);
    close(lock_);
    lock_ = -1;
}

void LineLink::refuse(const std::string& why) const {
    throw Exception("Cannot make the link " + path_ + " to " + target_ + ": " + why);
}

std::string LineLink::whatIsThere() const {
    struct stat st {};
    if (fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "nothing";
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISLNK(st.st_mode)) {
        const std::string old = readLinkAt(dir_, name_);
        struct stat to {};
        const bool dangling = fstatat(dir_, name_.c_str(), &to, 0) != 0;
        return "a symbolic link to " + old + (dangling ? " (which does not exist)" : "");
    }
    return "a device, socket or pipe";
}

void LineLink::takeLock() {
    for (int turn = 0; turn < kLockTurns; ++turn) {
        // Non-blocking: a pipe put there must not hold the start up.
        lock_ = openat(dir_, lockName_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (lock_ < 0) refuse("its lock file " + lockName_ + " cannot be opened: " + std::strerror(errno));
        struct stat kind {};
        if (fstat(lock_, &kind) != 0 || !S_ISREG(kind.st_mode)) {
            close(lock_);
            lock_ = -1;
            refuse("its lock file " + lockName_ + " is not a regular file");
        }
        if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(lock_);
            lock_ = -1;
            if (err == EWOULDBLOCK)
                refuse("a running Tarvix holds it (" + whatIsThere() + " is there); it is left alone");
            refuse("its lock file " + lockName_ + " cannot be locked: " + std::strerror(err));
        }
        struct stat held {
        }, named{};
        if (fstat(lock_, &held) == 0 && fstatat(dir_, lockName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameEntry(held, named))
            return;
        close(lock_);  // the file was removed as we locked it
        lock_ = -1;
    }
    refuse("its lock file " + lockName_ + " keeps being replaced");
}

void LineLink::place() {
    for (int turn = 0; turn < kPlaceTurns; ++turn) {
        struct stat old {};
        if (fstatat(dir_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) refuse(std::string("the path cannot be examined: ") + std::strerror(errno));
            // Fails rather than replaces if something appears meanwhile.
            if (symlinkat(target_.c_str(), dir_, name_.c_str()) != 0) {
                if (errno == EEXIST) continue;
                refuse(std::strerror(errno));
            }
        } else {
            if (!S_ISLNK(old.st_mode)) refuse(whatIsThere() + " is already there, and it is left alone");
            const std::string was = readLinkAt(dir_, name_);
            const std::string recorded = recordedTarget();
            if (recorded.empty() || recorded != was)
                refuse(whatIsThere() + " is already there, and no Tarvix made it (its lock file " + lockName_ +
                       (recorded.empty() ? " holds no record of it" : " records the link to " + recorded) +
                       "); it is left alone");
            // A crashed run's link, and we hold the lock: replace it in one step.
            std::string temp;
            std::mt19937 random(std::random_device{}());
            for (int t = 0;; ++t) {
                char suffix[16];
                std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
                temp = besideName(std::string(".new-") + suffix);
                if (symlinkat(target_.c_str(), dir_, temp.c_str()) == 0) break;
                if (errno != EEXIST || t + 1 == kTempNameTurns) refuse(std::strerror(errno));
            }
            // Exchanged, not renamed over, so what is found in its place can still be checked and put back.
            if (renameat2(dir_, temp.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) == 0) {
                struct stat swapped {};
                if (fstatat(dir_, temp.c_str(), &swapped, AT_SYMLINK_NOFOLLOW) != 0 || !sameEntry(swapped, old)) {
                    renameat2(dir_, temp.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE);
                    unlinkat(dir_, temp.c_str(), 0);
                    continue;
                }
                unlinkat(dir_, temp.c_str(), 0);
            } else if (errno != EINVAL || renameat(dir_, temp.c_str(), dir_, name_.c_str()) != 0) {
                const int err = errno;
                unlinkat(dir_, temp.c_str(), 0);
                refuse(std::string("the old link cannot be replaced: ") + std::strerror(err));
            }
        }
        struct stat made {};
        if (fstatat(dir_, name_.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
            dev_ = made.st_dev;
            ino_ = made.st_ino;
        }
        placed_ = true;
        return;
    }
    refuse("the path keeps changing while the link is made");
}

}  // namespace tarvix
