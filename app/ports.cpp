/*
 * Parses and checks the port list of a multi-port run. Each non-blank line gives WHERE or NAME
 * WHERE; a name holds at most 64 letters, digits, '.', '_' or '-'; WHERE must parse as a line
 * address or be a path beginning with '/'. PortFileStem turns a name into the stem of that port's
 * log and report files. CheckPorts refuses repeated places, names or stems, so no two ports share
 * a file.
 */
#include "app/ports.h"

#include "line/line_address.h"
#include "platform/byte_text.h"
#include "platform/errors.h"

#include <fstream>
#include <map>
#include <sstream>

namespace tarvix {
namespace {

constexpr std::size_t kLongestName = 64;

bool NameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::string Where(const std::string& file, int line) {
    return line > 0 ? file + ":" + std::to_string(line) + ": " : std::string();
}

std::string Named(const PortEntry& p) { return "'" + ShownBytes(p.name) + "'"; }

}  // namespace

std::vector<PortEntry> ParsePortsText(const std::string& text, const std::string& file, bool addresses) {
    std::vector<PortEntry> ports;
    std::istringstream in(text);
    std::string raw;
    for (int n = 1; std::getline(in, raw); ++n) {
        const std::string at = Where(file, n);
        // Everything from the first '#' on is dropped before the line is split on whitespace, so a
        // line holding only a comment is skipped.
        std::string body = raw.substr(0, raw.find('#'));
        std::istringstream words(body);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (fields.empty()) continue;
        if (fields.size() > 2)
            throw Exception(at + "a line holds a port, or a name and a port, not " + std::to_string(fields.size()) +
                            " fields");
        // Unnamed, a port is called by where it is.
        PortEntry p{fields[0], fields.back(), n};
        if (fields.size() == 2) {
            if (p.name.size() > kLongestName)
                throw Exception(at + "the name '" + ShownBytes(p.name) + "' is longer than 64 characters");
            for (const char c : p.name)
                if (!NameCharacter(c))
                    throw Exception(at + "the name '" + ShownBytes(p.name) +
                                    "' may hold only letters, digits, '.', '_' and '-'");
        }
        if (addresses) {
            try {
                ParseLineAddress(p.where);
            } catch (const Exception& e) {
                // The address parser's message keeps its text, with FILE:LINE put in front.
                throw Exception(at + ShownBytes(e.what()));
            }
        } else if (p.where[0] != '/') {
            throw Exception(at + "'" + ShownBytes(p.where) + "' is no device path: a path begins with /");
        }
        ports.push_back(std::move(p));
        // Reading stops once one entry past kMostPorts is held (the 65th), so CheckPorts refuses
        // the count and names that line.
        if (ports.size() > kMostPorts) break;
    }
    if (ports.empty()) throw Exception(file + ": names no port");
    return ports;
}

std::vector<PortEntry> LoadPortsFile(const std::string& path, bool addresses) {
    std::ifstream in(path);
    if (!in) throw Exception("the ports file '" + ShownBytes(path) + "' cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // !in catches a file that will not open; bad() catches a read that failed partway.
    if (in.bad()) throw Exception("the ports file '" + ShownBytes(path) + "' cannot be read");
    return ParsePortsText(text.str(), path, addresses);
}

std::string PortFileStem(const std::string& name) {
    // Drops a leading '/dev/' and turns any other disallowed character into '_': '/dev/pts/4'
    // gives 'pts_4'. A stem that is empty or begins with '.' gets a leading '_', so '..' becomes
    // '_..'.
    std::string stem = name.rfind("/dev/", 0) == 0 ? name.substr(5) : name;
    for (char& c : stem)
        if (!NameCharacter(c)) c = '_';
    if (stem.empty() || stem[0] == '.') stem.insert(stem.begin(), '_');
    return stem;
}

void CheckPorts(const std::vector<PortEntry>& ports, const std::string& file) {
    if (ports.size() > kMostPorts)
        throw Exception(Where(file, ports.back().line) + "more than " + std::to_string(kMostPorts) +
                        " ports: one run takes at most " + std::to_string(kMostPorts));
    // Each map keeps the first entry for its key. The first repeat throws with its own line and,
    // when that is known, the line of the first entry.
    std::map<std::string, const PortEntry*> names, places, stems;
    for (const PortEntry& p : ports) {
        const std::string at = Where(file, p.line);
        const auto again = [&](const PortEntry& first) {
            return first.line > 0 ? " (first on line " + std::to_string(first.line) + ")" : std::string();
        };
        if (const auto [it, added] = places.emplace(p.where, &p); !added)
            throw Exception(at + "the port '" + ShownBytes(p.where) + "' is given twice" + again(*it->second));
        if (const auto [it, added] = names.emplace(p.name, &p); !added)
            throw Exception(at + "the name " + Named(p) + " is given twice" + again(*it->second));
        // Different names can share a stem: an unnamed '/dev/pts/4' and a port named 'pts_4' would
        // both write pts_4.
        if (const auto [it, added] = stems.emplace(PortFileStem(p.name), &p); !added)
            throw Exception(at + "the ports " + Named(*it->second) + " and " + Named(p) +
                            " would share the file name '" + PortFileStem(p.name) + "'; name them apart");
    }
}

}  // namespace tarvix
