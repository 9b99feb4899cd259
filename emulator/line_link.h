// emulator: a symbolic link to the line's pseudo-terminal that never harms what is already at its path.
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>

namespace tarvix {

// A point between two steps, for a test to change the path there.
struct LineLinkHooks {
    std::function<void()> afterDirectoryOpened;
};

// Every step runs relative to the link's directory, opened once, so a
// directory of the path swapped for a symlink cannot redirect it. An existing
// entry is replaced only when it is a link into /dev/pts/ that no running
// Tarvix holds (one that a crashed run left), atomically; anything else is
// refused and left alone. A lock file beside the link marks it held.
class LineLink {
public:
    // Throws Exception naming the path and what is there.
    LineLink(const std::string& path, const std::string& target, const LineLinkHooks& hooks = {});
    // Removes the link if it still points at the target.
    ~LineLink();
    LineLink(const LineLink&) = delete;
    LineLink& operator=(const LineLink&) = delete;

    const std::string& path() const { return path_; }

private:
    [[noreturn]] void refuse(const std::string& why) const;
    void takeLock();
    void releaseLock();
    void place();
    std::string whatIsThere() const;

    std::string path_;
    std::string target_;
    std::string name_;
    std::string lockName_;
    int dir_ = -1;
    int lock_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool placed_ = false;
};

// "/dev/pts/N": what a Tarvix link points at.
bool IsPseudoTerminalPath(const std::string& path);

}  // namespace tarvix
