// platform: a directory opened step by step without following any symbolic link on the way,
// and the file made in it beside the one it replaces.
#pragma once

#include <sys/stat.h>
#include <functional>
#include <string>

namespace tarvix {

// A point between two steps, for a test to change the path there.
struct PathHooks {
    // Told each directory reached so far, as the path names it.
    std::function<void(const std::string& reached)> betweenSteps;
};

// Opens `dir` one component at a time (openat2 with RESOLVE_NO_SYMLINKS where the
// kernel has it, O_NOFOLLOW at each step otherwise), so a component swapped for a
// symbolic link at any moment is refused rather than followed. The directory
// reached must not be one another user can change entries in: writable by
// another user (or owned by one) without the sticky bit. Returns an O_PATH
// descriptor, or -1 with `why` saying what was in the way.
int OpenDirectoryWithoutLinks(const std::string& dir, std::string& why, const PathHooks& hooks = {});

// The kernel's protected_regular rule, told rather than met: a regular file in a sticky
// directory that others may add to (writable by its group or by all), owned neither by
// this user nor by the directory's owner, was put there by someone else, who could read or
// change what went into it. Returns why such a file is refused, or an empty text.
// `dir` is the directory's descriptor (O_PATH will do), `file` what fstatat found.
std::string ForeignFileInSharedDirectory(int dir, const struct stat& file);

// Why the entry `name` in `dir` may not be replaced by a new file, as the end of a sentence
// about it (" is a symbolic link", " is refused: ..."), with `onlyRegular` after the kinds of
// entry that are no regular file; empty when there is none or it is a regular file one may replace.
std::string ReplaceRefused(int dir, const std::string& name, const std::string& onlyRegular);

// A new, empty file in `dir` under a hidden name made from `name` (or from `fallback` and
// a hash where `name` leaves no room), opened for writing with O_EXCL, mode 0644, for
// renaming over `name` once it is ready. Returns its descriptor and sets `temp`, or -1
// with errno set.
int CreateFileBeside(int dir, const std::string& name, const std::string& fallback, std::string& temp);

// The regular file at `path` replaced by a new, empty one made beside it (named from `fallback`)
// and renamed over it, so nothing already there (a hard link's partner, a file someone holds
// open) is written into; a file streamed as it goes (the log, a poll's CSV). Returns its
// descriptor, or -1 with `why` ending a sentence about the path (" is a directory; ...", with
// `onlyRegular` after the kinds of entry that are no regular file).
int ReplaceWithNewFile(const std::string& path, const std::string& fallback, const std::string& onlyRegular,
                       std::string& why);

// Splits a path into the directory that holds its last component ("." when
// none is named) and that component.
void SplitPath(const std::string& path, std::string& dir, std::string& name);

}  // namespace tarvix
