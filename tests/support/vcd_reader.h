// Test support: a small Value Change Dump reader (scalar wires only) and a UART decoder over its edges.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix::testing {

struct VcdChange {
    std::int64_t timeNs;
    bool level;
};

struct VcdDump {
    bool whole = false;  // parsed to the end: complete lines, known wires, time never going back
    std::string error;   // why not, when not
    std::string timescale;
    std::int64_t endNs = 0;                                 // the last time stamp
    std::map<std::string, bool> initial;                    // by wire name, from $dumpvars
    std::map<std::string, std::vector<VcdChange>> changes;  // by wire name, after $dumpvars

    bool levelAt(const std::string& wire, std::int64_t t) const {
        bool level = initial.at(wire);
        for (const VcdChange& c : changes.at(wire)) {
            if (c.timeNs > t) break;
            level = c.level;
        }
        return level;
    }
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline VcdDump ParseVcd(const std::string& text) {
    VcdDump d;
    auto fail = [&](const std::string& why) {
        d.error = why;
        return d;
    };
    if (text.empty() || text.back() != '\n') return fail("the last line is not complete");
    std::istringstream in(text);
    std::map<std::string, std::string> names;  // identifier code to wire name
    std::string word;
    // Declarations: "$keyword ... $end" sections.
    bool defined = false;
    while (!defined && in >> word) {
        if (word.empty() || word[0] != '$') return fail("stray text in the header: " + word);
        std::vector<std::string> body;
        std::string w;
        while (in >> w && w != "$end") body.push_back(w);
        if (w != "$end") return fail("section " + word + " has no $end");
        if (word == "$var") {
            if (body.size() < 4 || body[0] != "wire" || body[1] != "1") return fail("not a one-bit wire");
            names[body[2]] = body[3];
            d.changes[body[3]];
        } else if (word == "$timescale") {
            for (const auto& b : body) d.timescale += b;
        } else if (word == "$enddefinitions") {
            defined = true;
        }
    }
    if (!defined) return fail("no $enddefinitions");
    std::int64_t now = -1;
    bool inDumpvars = false;
    std::string line;
    std::getline(in, line);  // the rest of the $enddefinitions line
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            const std::int64_t t = std::stoll(line.substr(1));
            if (t < now) return fail("time goes back at " + line);
            now = t;
            d.endNs = t;
        } else if (line == "$dumpvars") {
            inDumpvars = true;
        } else if (line == "$end") {
            inDumpvars = false;
        } else if ((line[0] == '0' || line[0] == '1') && line.size() >= 2) {
            const auto it = names.find(line.substr(1));
            if (it == names.end()) return fail("unknown wire in " + line);
            if (now < 0) return fail("a change before the first time stamp");
            if (inDumpvars)
                d.initial[it->second] = line[0] == '1';
            else
                d.changes[it->second].push_back({now, line[0] == '1'});
        } else {
            return fail("cannot read the line '" + line + "'");
        }
    }
    for (const auto& [code, name] : names)
        if (!d.initial.count(name)) return fail("no initial level for " + name);
    d.whole = true;
    return d;
}

struct DecodedChar {
    std::uint8_t byte;
    std::int64_t startNs;
    std::int64_t endNs;  // the end of the last stop bit
    bool parityOk;
    bool stopOk;
};

struct LineFormat {
    int dataBits = 8;
    char parity = 'N';  // N, E or O
    int stopHalfBits = 2;
    std::uint32_t divisor = 1;
    double bitNs() const { return divisor * 1e9 / 115200.0; }
    int halfBits() const { return 2 * (1 + dataBits + (parity == 'N' ? 0 : 1)) + stopHalfBits; }
};

// Samples each bit at its middle from the falling edge of its start bit, as a
// receiver does; a character whose stop bit runs past the dump's end is left out.
inline std::vector<DecodedChar> DecodeUart(const VcdDump& d, const std::string& wire, const LineFormat& f) {
    std::vector<DecodedChar> out;
    const auto& changes = d.changes.at(wire);
    const double bit = f.bitNs();
    std::int64_t busyUntil = -1;
    for (const VcdChange& c : changes) {
        if (c.level || c.timeNs < busyUntil) continue;
        const std::int64_t start = c.timeNs;
        auto sample = [&](int index) {
            return d.levelAt(wire, start + static_cast<std::int64_t>((index + 0.5) * bit));
        };
        DecodedChar ch{0, start, start + static_cast<std::int64_t>(f.halfBits() * bit / 2 + 0.999), true, true};
        if (ch.endNs > d.endNs) break;
        int ones = 0;
        for (int i = 0; i < f.dataBits; ++i)
            if (sample(1 + i)) {
                ch.byte |= static_cast<std::uint8_t>(1u << i);
                ++ones;
            }
        int next = 1 + f.dataBits;
        if (f.parity != 'N') {
            const bool p = sample(next++);
            ch.parityOk = ((ones + (p ? 1 : 0)) % 2 == 0) == (f.parity == 'E');
        }
        ch.stopOk = sample(next);
        out.push_back(ch);
        busyUntil = start + static_cast<std::int64_t>((next + 0.5) * bit);
    }
    return out;
}

}  // namespace tarvix::testing
