/*
 * Opens directories and replaces files without following any symbolic link and without working in
 * a directory another user may change. OpenDirectoryWithoutLinks walks a path one component at a
 * time through openStep, then checks where it arrived with othersMayChange. ReplaceWithNewFile
 * splits the path, rules out entries it must not replace, makes a hidden file beside the entry and
 * renames it over the entry.
 */
#include "platform/safe_path.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace tarvix {
namespace {

int openStep(int at, const char* name) {
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load()) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int fd = static_cast<int>(::syscall(SYS_openat2, at, name, &how, sizeof how));
        // Only ENOSYS or EPERM falls back, and then for every later step; any other result, a
        // refused link included, is final.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
        // Older kernels (and some sandboxes) lack the call: each step refuses a link by itself.
        noOpenat2 = true;
    }
    return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A group write bit is harmless only for the user's private group, of which the
// user is the one member.
bool groupIsOnlyMine(gid_t gid) {
    // The effective group must bear the user's name and list no members.
    if (gid != ::getegid()) return false;
    const group* g = ::getgrgid(gid);
    const passwd* p = ::getpwuid(::geteuid());
    return g && p && g->gr_name && p->pw_name && std::strcmp(g->gr_name, p->pw_name) == 0 &&
           (!g->gr_mem || !g->gr_mem[0]);
}

// Whether another user could add, rename or remove entries. Example: the user's own directory of
// mode 0777 gives true; with the sticky bit, 1777, it gives false.
bool othersMayChange(const struct stat& st) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) return true;  // its owner may do anything there
    if (st.st_mode & S_ISVTX) return false;              // others may add, but not move ours
    if (st.st_mode & S_IWOTH) return true;
    return (st.st_mode & S_IWGRP) && !groupIsOnlyMine(st.st_gid);
}

// FNV-1a, for a temporary name beside a name too long to carry a suffix.
std::string hashOf(const std::string& text) {
    // The standard 64-bit FNV-1a offset basis and prime; the result is sixteen hex digits.
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

std::string userName(uid_t uid) {
    const passwd* p = ::getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return p && p->pw_name ? std::string(p->pw_name) + " (" + number + ")" : number;
}

}  // namespace

std::string ForeignFileInSharedDirectory(int dir, const struct stat& file) {
    struct stat d {};
    // Only regular files are refused; a directory that cannot be examined refuses nothing.
    if (!S_ISREG(file.st_mode) || ::fstat(dir, &d) != 0) return {};
    // As protected_regular=2: a group-writable sticky directory is shared as well.
    if (!(d.st_mode & S_ISVTX) || !(d.st_mode & (S_IWOTH | S_IWGRP))) return {};
    // Example: another user's file in a root-owned directory of mode 1777 is refused; one owned by
    // this user or by root is not.
    if (file.st_uid == ::geteuid() || file.st_uid == d.st_uid) return {};
    return "it belongs to " + userName(file.st_uid) +
           ", in a sticky directory that others may write: whoever put it there could read or change what is "
           "written into it (the kernel's protected_regular refuses it too); remove it or choose another name";
}

std::string ReplaceRefused(int dir, const std::string& name, const std::string& onlyRegular) {
    struct stat st {};
    // An absent entry is no refusal, as the new file just takes the name; any other failure to
    // examine it is.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::string() : std::string(" cannot be opened: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return " is a symbolic link" + onlyRegular;
    if (S_ISDIR(st.st_mode)) return " is a directory" + onlyRegular;
    if (!S_ISREG(st.st_mode)) return " is not a regular file" + onlyRegular;
    if (const std::string foreign = ForeignFileInSharedDirectory(dir, st); !foreign.empty())
        return " is refused: " + foreign;
    return {};
}

int CreateFileBeside(int dir, const std::string& name, const std::string& fallback, std::string& temp) {
    std::mt19937 random(std::random_device{}());
    // Example: with NAME_MAX 255, a 239-byte name gives ".", the name and a nine-byte suffix, 249
    // bytes; a 240-byte name takes the fallback and the hash instead.
    const std::string base = name.size() + 16 <= NAME_MAX ? "." + name : fallback + hashOf(name);
    for (int turn = 0; turn < 5; ++turn) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        temp = base + suffix;
        const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Only a name clash draws a new suffix; any other error returns at once with errno.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    const auto slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Examples: "log.txt" gives ".", "/log" gives "/", and "a/b/" gives "a/b" with an empty name.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int OpenDirectoryWithoutLinks(const std::string& dir, std::string& why, const PathHooks& hooks) {
    const bool absolute = !dir.empty() && dir[0] == '/';
    std::string reached = absolute ? "/" : ".";
    int fd = ::open(reached.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = "its directory " + reached + " cannot be opened: " + std::strerror(errno);
        return -1;
    }
    std::string shown = absolute ? "" : ".";
    std::size_t at = 0;
    // Going to dir.size() inclusive takes the last component; empty and "." parts from repeated or
    // trailing slashes are skipped.
    while (at <= dir.size()) {
        std::size_t end = dir.find('/', at);
        if (end == std::string::npos) end = dir.size();
        const std::string part = dir.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        // Example: "/var/log" tells the hook "/" then "/var"; "a/b" tells it "." then "a".
        if (hooks.betweenSteps) hooks.betweenSteps(absolute && shown.empty() ? "/" : shown);
        shown = shown == "." ? part : shown + "/" + part;
        const int next = openStep(fd, part.c_str());
        if (next < 0) {
            const int err = errno;
            struct stat st {};
            // errno is kept first; this look tells a link in the way from any other failure.
            const bool isLink = ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            ::close(fd);
            why = isLink ? "its directory " + dir + " passes through the symbolic link " + shown +
                               ", and no link is followed there"
                         : "its directory " + shown + " cannot be opened: " + std::strerror(err);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    struct stat st {};
    // Only the final directory is checked against other users; those passed through are checked
    // for links alone.
    if (::fstat(fd, &st) != 0 || othersMayChange(st)) {
        ::close(fd);
        why = "its directory " + dir +
              " may be changed by another user (it is theirs or writable to others, and not sticky)";
        return -1;
    }
    return fd;
}

int ReplaceWithNewFile(const std::string& path, const std::string& fallback, const std::string& onlyRegular,
                       std::string& why) {
    std::string dirText, name;
    SplitPath(path, dirText, name);
    // A path ending in a slash, "." or ".." names no file to replace.
    if (name.empty() || name == "." || name == "..") {
        why = " is a directory" + onlyRegular;
        return -1;
    }
    std::string reached;
    const int dir = OpenDirectoryWithoutLinks(dirText, reached);
    if (dir < 0) {
        why = " cannot be made: " + reached;
        return -1;
    }
    // Every failure after the directory opens goes through here, closing it.
    const auto fail = [&](std::string reason) {
        ::close(dir);
        why = std::move(reason);
        return -1;
    };
    // Checked before anything is made, so a refused name leaves no new file.
    if (std::string refused = ReplaceRefused(dir, name, onlyRegular); !refused.empty()) return fail(std::move(refused));
    std::string temp;
    const int fd = CreateFileBeside(dir, name, fallback, temp);
    if (fd < 0) return fail(std::string(" cannot be made: ") + std::strerror(errno));
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        // On a failed rename the hidden file is removed and its descriptor closed.
        const int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(fd);
        if (err == EISDIR || err == ENOTDIR) return fail(" is a directory" + onlyRegular);
        return fail(std::string(" cannot be replaced: ") + std::strerror(err));
    }
    ::close(dir);
    return fd;
}

}  // namespace tarvix
