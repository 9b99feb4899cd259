// view: the frame view's rows saved to a file, by the rules the trace and the log keep for a path.
#pragma once

#include <string>

namespace tarvix {

// Writes `content` to `path`: the directory is reached without following a link (and must not
// be one another user can change), a regular file there is replaced, anything else (a link, a
// directory, a device, a FIFO) is refused. The text goes into a new file beside it, renamed
// over it once whole, so a save that fails leaves the old file as it was. Throws Exception.
void SaveRowsFile(const std::string& path, const std::string& content);

}  // namespace tarvix
