// line: a symbolic link to the line's pseudo-terminal that never harms what is already at its path.
#pragma once

#include "platform/safe_path.h"

#include <sys/types.h>
#include <functional>
#include <string>

namespace tarvix {

// A point between two steps, for a test to change the path there.
struct LineLinkHooks {
    PathHooks path;  // while the directory is reached
    std::function<void()> afterDirectoryOpened;
};

// Every step runs relative to the link's directory, reached without following
// a link and opened once, so a directory of the path swapped for a symlink
// cannot redirect it. A lock file beside the link marks it held and records
// the target this run's link points at. An existing entry is replaced only
// when it is a link the lock file's record says a Tarvix made, to the target
// it still points at, and no running Tarvix holds the lock (a crashed run
// left it), atomically; anything else is refused and left alone.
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
    // What the lock file says a Tarvix link pointed at; empty when it says nothing of the kind.
    std::string recordedTarget() const;
    void writeRecord();
    // ".<name><suffix>", or a name made from a hash of <name> where that would pass the longest file name.
    std::string besideName(const std::string& suffix) const;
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
    bool recorded_ = false;  // the lock file holds our record
};

// "/dev/pts/N": what a Tarvix link points at.
bool IsPseudoTerminalPath(const std::string& path);

}  // namespace tarvix
