/*
 * Saves text to a path by writing it into a new file in the same directory and renaming that file
 * over the name. The directory is opened through OpenDirectoryWithoutLinks, and every later step
 * works relative to that descriptor. Held owns the directory descriptor, the temporary file's
 * descriptor and its name. Any throw therefore closes both descriptors and unlinks the
 * half-written temporary file. Only a completed rename clears the name, so the new file survives.
 */
#include "view/save_file.h"

#include "platform/byte_text.h"
#include "platform/errors.h"
#include "platform/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tarvix {
namespace {

std::string describe(const std::string& path) { return "the file '" + ShownBytes(path) + "'"; }

// Only reached for a name that exists and is not a regular file; the last line covers any other
// type.
std::string kindOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

std::string refused(const std::string& path, const std::string& what) {
    return describe(path) + " is " + what + "; frames are saved only to a regular file, which they replace";
}

// Closes what it holds however the save ends.
struct Held {
    int dir = -1, fd = -1;
    std::string temp;
    ~Held() {
        if (fd >= 0) ::close(fd);
        if (dir >= 0 && !temp.empty()) ::unlinkat(dir, temp.c_str(), 0);
        if (dir >= 0) ::close(dir);
    }
};

}  // namespace

void SaveRowsFile(const std::string& path, const std::string& content) {
    std::string dirText, name;
    SplitPath(path, dirText, name);
    // A path ending in a separator, ".", or ".." has no file name to replace and is refused as a
    // directory.
    if (name.empty() || name == "." || name == "..") throw Exception(refused(path, "a directory"));
    Held h;
    std::string why;
    h.dir = OpenDirectoryWithoutLinks(dirText, why);
    if (h.dir < 0) throw Exception(describe(path) + " cannot be made: " + why);
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link at the name is seen as a link and refused. A name that does
    // not exist makes fstatat fail, and the save goes on to create it.
    if (::fstatat(h.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        throw Exception(refused(path, kindOf(st)));
    // What the log and the report refuse to replace (another user's file in a shared sticky
    // directory), Save refuses too, whatever the dialog asked.
    if (const std::string no = ReplaceRefused(h.dir, name, ""); !no.empty()) throw Exception(describe(path) + no);
    h.fd = CreateFileBeside(h.dir, name, ".tarvix-frames-", h.temp);
    if (h.fd < 0) {
        const int err = errno;
        // Clears the name so the destructor does not unlink a file this call never made.
        h.temp.clear();
        throw Exception(describe(path) + " cannot be made: " + std::strerror(err));
    }
    for (std::size_t off = 0; off < content.size();) {
        const ssize_t n = ::write(h.fd, content.data() + off, content.size() - off);
        // A write interrupted by a signal is retried. A write of zero bytes is reported as ENOSPC,
        // because errno says nothing in that case.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception(describe(path) + " cannot be written: " + std::strerror(n < 0 ? errno : ENOSPC));
        off += static_cast<std::size_t>(n);
    }
    // Syncing before the rename puts the whole content on disk before it takes the name.
    if (::fsync(h.fd) != 0) throw Exception(describe(path) + " cannot be written: " + std::strerror(errno));
    if (::renameat(h.dir, h.temp.c_str(), h.dir, name.c_str()) != 0) {
        const int err = errno;
        if (err == EISDIR || err == ENOTDIR) throw Exception(refused(path, "a directory"));
        throw Exception(describe(path) + " cannot be replaced: " + std::strerror(err));
    }
    // After the rename the temporary name no longer exists; clearing it keeps the destructor from
    // unlinking by that name.
    h.temp.clear();
}

}  // namespace tarvix
