// platform: a directory opened step by step without following any symbolic link on the way.
#pragma once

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

// Splits a path into the directory that holds its last component ("." when
// none is named) and that component.
void SplitPath(const std::string& path, std::string& dir, std::string& name);

}  // namespace tarvix
