// app: the ports a run of several names (--line-device or --line-address given again, --ports
// FILE), their names, and the file each one's report and log take in a directory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvix {

struct PortEntry {
    std::string name;   // what the report's suite, the log and standard error call it
    std::string where;  // the device path or HOST:PORT
    int line = 0;       // its line in the ports file; 0 from the command line
};

// Each port has its own part, line and threads; past this a run would rather be two machines.
constexpr std::size_t kMostPorts = 64;

// A ports file's text: one port a line, "WHERE" or "NAME WHERE"; '#' starts a comment, blank
// lines are passed over. `addresses`: each WHERE is HOST:PORT (a remote line), else a path.
// Throws Exception "FILE:LINE: reason".
std::vector<PortEntry> ParsePortsText(const std::string& text, const std::string& file, bool addresses);
// The same, read from `path`. Throws Exception.
std::vector<PortEntry> LoadPortsFile(const std::string& path, bool addresses);

// "ttyUSB3" for /dev/ttyUSB3, "pts_4" for /dev/pts/4, "127.0.0.1_2001": the name with what a
// file name should not hold made '_', for --report-dir and --log DIR/.
std::string PortFileStem(const std::string& name);

// Refuses more than kMostPorts, a name or a port given twice, and two names sharing one file.
// Throws Exception.
void CheckPorts(const std::vector<PortEntry>& ports, const std::string& file);

}  // namespace tarvix
