/*
 * Turns the program's argument list into an Options value, or throws an Exception whose text names
 * the option and echoes the offending value through ShownBytes. ParseOptions reads the arguments
 * once, filling fields and noting which options were typed, then checks the options against each
 * other in a fixed order. That order runs through the line kind and ports (TakePorts, then
 * CheckSeveralPorts), the turning of a --request into --send hex, plan, scan and window
 * exclusions, the --send text, output files that must differ (CheckOutputsApart) and last the
 * polling rules (CheckPoll). Small table-driven helpers build the refusal texts, and UsageText,
 * ParseSize and PortIndexFromArgument stand beside it.
 */
#include "app/options.h"

#include "frame/hex_entry.h"
#include "frame/modbus_request.h"
#include "line/line_address.h"
#include "platform/byte_text.h"
#include "platform/errors.h"
#include "portio/port_rights.h"
#include "uart/line_format.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace tarvix {
namespace {

// The cut-off handed to ShownBytes when an argument is echoed in a refusal, so a very long
// argument does not swamp the message.
constexpr std::size_t kShownArgumentLimit = 40;
// Used where a refusal names an output path (CheckOutputsApart, CheckSeveralPorts), so two long
// paths stay whole and can be told apart.
constexpr std::size_t kShownPathLimit = 4096;  // a path in full, the system's longest
// In bytes, as ParseSize returns them: "4K" is 4 << 10 = 4096, the figure the --trace-limit
// refusal quotes, and "1K" (1024) is refused.
constexpr std::uint64_t kSmallestTraceLimit = 4096;
// Drivers cap the RS-485 delays lower (serial_core at 100 ms) and say so on read-back.
constexpr std::uint32_t kLongestRs485DelayMs = 1000;

// Every refusal that quotes an option's value goes through this, so all echoed arguments share one
// length limit.
std::string shown(const std::string& text) { return ShownBytes(text, kShownArgumentLimit); }

// "BEFORE,AFTER" in milliseconds.
Rs485Delays parseRs485Delays(const std::string& text) {
    // Builds the refusal lazily, so each failing check below throws the same text with the whole
    // argument quoted.
    const auto bad = [&] {
        return Exception("--line-rs485 takes the delays BEFORE,AFTER a send in ms (0 to 1000), not '" + shown(text) +
                         "'");
    };
    // Only the first comma splits, so "1,2,3" leaves "2,3" as the second part, whose comma is no
    // digit and is refused.
    const auto comma = text.find(',');
    if (comma == std::string::npos) throw bad();
    const auto number = [&](const std::string& part) {
        // One to four decimal digits keeps std::stoul in range and refuses signs, blanks and empty
        // parts such as ",5".
        if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string::npos) throw bad();
        const auto n = static_cast<std::uint32_t>(std::stoul(part));
        if (n > kLongestRs485DelayMs) throw bad();
        return n;
    };
    // Braced initialisation runs left to right, so "20,5" gives BEFORE 20 and AFTER 5, and a bad
    // first part is the one reported.
    return {number(text.substr(0, comma)), number(text.substr(comma + 1))};
}

// "a", "a or b", "a, b or c".
std::string oneOf(const std::vector<std::string>& names) {
    // Separator by index: none before the first name, " or " before the last, ", " between;
    // {"a","b","c"} gives "a, b or c", a single name stands alone, and an empty list gives an
    // empty string.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// One accepted spelling of an option's value and what it maps to; a row with listed false is still
// accepted but left out of the refusal's list of choices.
template <class T>
struct Choice {
    const char* name;
    T value;
    bool listed = true;  // named in the refusal
};

// The spellings --uart accepts, matched exactly and case-sensitively by choose.
constexpr Choice<Options::Uart> kUartChoices[] = {{"direct", Options::Uart::Direct},
                                                  {"emulated", Options::Uart::Emulated}};
// The spellings --line-flow accepts.
constexpr Choice<LineFlow> kLineFlowChoices[] = {{"hold", LineFlow::Hold}, {"none", LineFlow::None}};
// "none" is the default, and taken to say so; the refusal names the faults.
constexpr Choice<UartFault> kFaultChoices[] = {{"none", UartFault::None, false},
                                               {"absent", UartFault::Absent},
                                               {"stuck-transmitter", UartFault::StuckTransmitter}};

// Built from LineKinds() on each call, so --line accepts exactly that table's names and its
// refusal lists them in the table's order, each row listed.
std::vector<Choice<LineKind>> lineChoices() {
    std::vector<Choice<LineKind>> choices;
    for (const LineKindRow& row : LineKinds()) choices.push_back({row.name, row.kind});
    return choices;
}

// Scans the table in order and returns the value of the first row whose name equals the text
// exactly; the return type is deduced from the rows' value field, so plain arrays and vectors both
// work.
template <class Table>
auto choose(const std::string& option, const std::string& value, const Table& table) {
    std::vector<std::string> listed;
    for (const auto& c : table) {
        if (value == c.name) return c.value;
        if (c.listed) listed.push_back(c.name);
    }
    // Reached only when no row matched; for --fault "bad" this gives "--fault takes absent or
    // stuck-transmitter, not 'bad'", since the unlisted "none" is left out.
    throw Exception(option + " takes " + oneOf(listed) + ", not '" + shown(value) + "'");
}

// "--line device", "--line rfc2217 or --line tcp": the kinds that take an option.
std::string linesWith(bool LineKindRow::*takes) {
    // The pointer to member picks one bool column of LineKindRow, so one helper names the --line
    // kinds that need a device, an address or take RS-485.
    std::vector<std::string> names;
    for (const LineKindRow& row : LineKinds())
        if (row.*takes) names.push_back(std::string("--line ") + row.name);
    return oneOf(names);
}

// Plain ASCII ranges on a char; a byte above 0x7F fails each test, whatever the char's signedness.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes in one character of UTF-8 from `at`, 1 for a byte that starts none (shown escaped).
std::size_t characterLength(const std::string& text, std::size_t at) {
    // Read as unsigned so lead bytes above 0x7F compare by their byte values.
    const auto b = static_cast<unsigned char>(text[at]);
    // F0 to F4 lead four bytes, E0 and up three (F5 and up are caught next), C2 to DF two, and
    // ASCII, continuation bytes and C0/C1 one.
    const std::size_t length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    // A lead byte of F5 or above, or a sequence that would run past the end, counts as a single
    // byte.
    if (b >= 0xF5 || at + length > text.size()) return 1;
    // Each following byte must be a continuation byte (10xxxxxx); "é" as C3 A9 gives 2, while C3
    // followed by 'A' gives 1.
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
    return length;
}

// --send as typed: where the window's hex entry quietly drops a lone digit or stops at a bad
// pair, a script gets the character and its place (from 1, in characters).
void checkSendText(const std::string& hex) {
    // The separators are the hex entry's own set (kHexEntrySeparators), so this check and the
    // window's entry agree on what splits bytes.
    const auto separator = [](char c) { return kHexEntrySeparators.find(c) != std::string_view::npos; };
    // at is the byte offset used to cut out the whole character for display, position the 1-based
    // character count put in the message.
    const auto refuse = [&](std::size_t at, std::size_t position) {
        throw Exception("--send: '" + ShownBytes(hex.substr(at, characterLength(hex, at))) + "' at position " +
                        std::to_string(position) + " is no hexadecimal digit or separator (blank $ , ; / |)");
    };
    // Positions stay character counts because everything consumed before a refusal is single-byte
    // ASCII: one separator or a pair of digits.
    std::size_t position = 1;
    bool anyByte = false;
    // position advances once per pass here and once more inside for a digit pair, so a pair covers
    // two positions.
    for (std::size_t at = 0; at < hex.size(); ++position) {
        const char c = hex[at];
        if (separator(c)) {
            ++at;
            continue;
        }
        // A first byte that is neither separator nor hex digit is refused at its own place, whole
        // UTF-8 character shown.
        if (!isHexDigit(c)) refuse(at, position);
        // A second byte that is neither digit nor separator is named as itself, so "0x" reports
        // 'x' at position 2 rather than a lone '0'.
        if (at + 1 < hex.size() && !isHexDigit(hex[at + 1]) && !separator(hex[at + 1])) refuse(at + 1, position + 1);
        // What remains is a digit at the end or before a separator; in "01 3 04" the '3' is the
        // fourth character and is refused at position 4.
        if (at + 1 >= hex.size() || !isHexDigit(hex[at + 1]))
            throw Exception("--send: the digit '" + std::string(1, c) + "' at position " + std::to_string(position) +
                            " has no second digit: each byte is a pair of hexadecimal digits");
        at += 2;
        ++position;
        anyByte = true;
    }
    // Empty text or separators alone would send nothing, so they are refused with an example of
    // the expected form.
    if (!anyByte)
        throw Exception("--send: the frame is empty: give its bytes as pairs of hexadecimal digits, such as '01 03'");
}

// Where a path leads, for telling whether two name one file: by device and inode where it is
// there, else by its directory resolved as far as it goes and its last name.
struct FileKey {
    // True when stat found something at the path; only then are dev and ino meaningful.
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // The resolved path text, compared when either side does not exist yet.
    std::string path;
    // Two existing names match by device and inode, which catches hard links and symbolic links to
    // one file; otherwise the resolved paths are compared as strings.
    bool operator==(const FileKey& o) const {
        return exists && o.exists ? dev == o.dev && ino == o.ino : path == o.path;
    }
};

// Builds both parts of the key: stat follows symbolic links, so a link and its target give the
// same device and inode.
FileKey KeyOf(const std::string& path) {
    FileKey k;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        k.exists = true;
        k.dev = st.st_dev;
        k.ino = st.st_ino;
    }
    std::error_code ec;
    // std::filesystem::weakly_canonical resolves the part of the path that exists, so a file still
    // to be created is matched through its existing directory.
    const std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    // On a filesystem error the typed path is only normalised lexically, "a/./b" becoming "a/b".
    k.path = ec ? std::filesystem::path(path).lexically_normal().string() : p.string();
    return k;
}

// No output may name the plan or another output: the report would replace the plan at its end,
// the dump a report at its start. A new output of a file goes in this table (--csv).
void CheckOutputsApart(const Options& o) {
    // An option name beside a pointer to its Options field, so one loop covers all five output
    // paths.
    struct Named {
        const char* option;
        const std::optional<std::string>* path;
    };
    // Each later entry is compared with all earlier ones, so with --report x.xml and --log x.xml
    // the refusal names --log first and --report as the other.
    const Named files[] = {{"--plan", &o.plan},
                           {"--report", &o.report},
                           {"--log", &o.log},
                           {"--trace-vcd", &o.traceVcd},
                           {"--csv", &o.csv}};
    // The outputs already checked, each with its key, for the pairwise comparison.
    std::vector<std::pair<const Named*, FileKey>> given;
    for (const Named& f : files) {
        // Unset paths and "-" (standard output) are skipped, so several "-" never clash.
        if (!*f.path || **f.path == "-") continue;
        const FileKey key = KeyOf(**f.path);
        for (const auto& [other, otherKey] : given)
            if (otherKey == key)
                throw Exception(std::string(f.option) + " " + ShownBytes(**f.path, kShownPathLimit) +
                                " names the same file as " + other->option + " " +
                                ShownBytes(**other->path, kShownPathLimit) +
                                ": an output never replaces the plan or another output");
        // Stores a pointer into files, which lives until the end of this function, as long as
        // given does.
        given.emplace_back(&f, key);
    }
}

}  // namespace

// Adjacent string literals join into one text, returned as is; it ends in a newline.
std::string UsageText() {
    return "Usage: tarvix [options] [port]\n"
           "Test a PC serial port and the device behind it.\n"
           "\n"
           "  port                    1 to 4: start on COM1..COM4 (only the first character counts)\n"
           "  --uart direct|emulated  drive the UART's registers directly (default), or use the\n"
           "                          emulated UART\n"
           "  --uart-model 16450|16550a|16750\n"
           "                          the emulated part: a 16450 (one-byte receiver), a 16550A\n"
           "                          (16-byte FIFOs, the default) or a 16750 (64-byte FIFOs)\n"
           "  --line pty|loopback|flood|device|rfc2217|tcp\n"
           "                          the emulated UART's line: a pseudo-terminal (default; its\n"
           "                          path is printed at start), a loopback plug, a far end\n"
           "                          that talks without pause (a counting stream at the line rate),\n"
           "                          a real serial device named by --line-device, or a serial\n"
           "                          port on another machine behind a port server such as\n"
           "                          ser2net, at --line-address: through RFC 2217 (the rate,\n"
           "                          format, DTR and RTS become the far port's) or raw TCP\n"
           "                          (bytes only)\n"
           "  --line-device PATH      the serial device for --line device, such as /dev/ttyUSB0:\n"
           "                          the UART's rate, format, DTR and RTS become the device's own.\n"
           "                          Given again (or --line-address again), each is a port of its\n"
           "                          own, run at once without the window (see --ports)\n"
           "  --line-rs485[=BEFORE,AFTER]\n"
           "                          on the device line, have the kernel's RS-485 mode switch RTS\n"
           "                          as the transmitter enable at the real start and end of each\n"
           "                          frame, BEFORE and AFTER ms around it (default 0,0); DTR still\n"
           "                          follows the UART. A driver without it is noted\n"
           "  --line-flow hold|none   on the pty and device lines the far end waits while the\n"
           "                          receiver is full, so no byte is lost however late the reader\n"
           "                          polls (hold, the default); or the line is a wire, and a full\n"
           "                          receiver overruns as a polled part would (none). The loopback\n"
           "                          plug and the flood line are always wires\n"
           "  --line-address HOST:PORT\n"
           "                          the port server for --line rfc2217 or tcp, such as\n"
           "                          192.168.1.20:7001 ([ADDR]:PORT for IPv6)\n"
           "  --fault absent|stuck-transmitter\n"
           "                          the emulated UART fails: nothing at the address (the bus\n"
           "                          reads 0xFF), or a transmitter that never empties\n"
           "  --line-link PATH        also make a symbolic link to the pseudo-terminal at PATH\n"
           "  --trace-vcd FILE        write the emulated line (TX, RX, DTR, RTS) to FILE as a Value\n"
           "                          Change Dump for GTKWave or PulseView; print each send's DTR\n"
           "                          turnaround at exit\n"
           "  --trace-limit SIZE      stop the trace before FILE grows past SIZE (default 64M)\n"
           "  --comm-device N=PATH    the comm control opens PATH for COMn (default /dev/ttyS<n-1>)\n"
           "  --allow-io BASE[,BASE...]\n"
           "                          also let the direct backend reach a UART at these\n"
           "                          hexadecimal bases (besides COM1..COM4 and the serial\n"
           "                          ports the kernel drives); root only\n"
           "  --baud RATE             start at RATE, one of the window's baud rates\n"
           "  --send HEX              once the window is shown (and a device program has opened\n"
           "                          the pty), take HEX as the hex entry and press Send\n"
           "  --request REQUEST       as --send, the frame given by its Modbus fields instead:\n"
           "                          FUNCTION STATION ARGS..., numbers in decimal or 0x hex; the\n"
           "                          hex entry gets its bytes and Send adds the CRC\n"
           "                            read-holding STATION ADDR COUNT (so too read-input,\n"
           "                              read-coils, read-discrete)\n"
           "                            write-coil STATION ADDR on|off\n"
           "                            write-single STATION ADDR VALUE\n"
           "                            write-coils STATION ADDR BITS...    (0s and 1s from ADDR up)\n"
           "                            write-multiple STATION ADDR VALUE...\n"
           "                            read-write STATION RADDR RCOUNT WADDR VALUE...\n"
           "                            report-id STATION\n"
           "                            read-id STATION [basic|regular|extended|individual [OBJECT]]\n"
           "                            diagnostics STATION SUB [DATA]\n"
           "                            raw STATION FUNCTION-CODE [HEX...]  (any other code)\n"
           "                          within the protocol's limits: station 0 to 247, 2000 coils or\n"
           "                          125 registers read, 1968 coils or 123 registers written (121\n"
           "                          by read-write), values 0 to 65535 or -32768 to 32767\n"
           "  --values LIST           with --log or --no-window: read each answer to a register read\n"
           "                          as these types, apart by commas (default int16,uint16,hex):\n"
           "                          int16, uint16, hex, and int32, uint32, float32 in the orders\n"
           "                          ABCD, CDAB, BADC, DCBA, int64, uint64, float64 in ABCDEFGH,\n"
           "                          GHEFCDAB, BADCFEHG, HGFEDCBA; each labelled with its address;\n"
           "                          names in any case; a plan's name (float32-cdab) is that type\n"
           "                          here, and the one order --poll watches.\n"
           "                          Coils and inputs are shown as bits\n"
           "  --log FILE              write every frame on the line, both ways, to FILE ('-' for\n"
           "                          standard output) as it happens: time since start in µs,\n"
           "                          direction, bytes, length, CRC verdict, the Modbus RTU reading,\n"
           "                          line errors, and each send's DTR turnaround\n"
           "  --log-format text|jsonl one line of text per frame (default), or one JSON object\n"
           "  --frame-gap GAP         the idle line that ends a frame: character times (3.5 or\n"
           "                          3.5c) or microseconds (1750us); default 3.5 characters,\n"
           "                          1750 µs above 19200 baud\n"
           "  --frames                open the frame view beside the window (Ctrl+F opens it\n"
           "                          later): each frame with its time, CRC verdict and Modbus\n"
           "                          reading, each send's turnaround and its verdicts, and the\n"
           "                          timing strip of the selected exchange\n"
           "  --no-window             do not show the window: start up, Set, then TakeHex and Send\n"
           "                          the --send or --request frame, print each exchange as log\n"
           "                          lines on standard output and exit 0 when every answer came\n"
           "                          whole with a good CRC, 1 when one did not (said on standard\n"
           "                          error), 2 for a bad command line or request\n"
           "  --scan                  with --no-window: find the device: at every rate and format,\n"
           "                          ask every station for one holding register, the likely\n"
           "                          settings and low stations first, in a quick pass (10 ms)\n"
           "                          and then one at the full latency; print each station that\n"
           "                          answers, even with an exception, as a line 'found: ...' with\n"
           "                          what it says of itself (43/14, 17, else whether it answers\n"
           "                          function 4), note where something talks at another rate or\n"
           "                          format, then a summary; Set goes back to the window's rate.\n"
           "                          Exit 0 when a station answered, 1 when none did\n"
           "  --scan-rates LIST       the rates to try, apart by commas (default the window's,\n"
           "                          most common first: 9600,19200,38400,115200,57600,4800,2400,\n"
           "                          1200 and the rest)\n"
           "  --scan-formats LIST     the frame shapes to try at each rate (default 8N1,8E1,8O1,8N2)\n"
           "  --scan-stations RANGE   the stations to ask, such as 1-247 (default) or 10-20,100;\n"
           "                          0 and 248-255 are asked when named\n"
           "  --scan-first            stop at the first station found and leave the line at its\n"
           "                          rate and format (else every station on the bus is found)\n"
           "  --scan-latency MS       how long a device may take to begin its answer after the\n"
           "                          line's silence (default 10, then 50); given, one pass at MS.\n"
           "                          A probe waits that, the silence and one character for a\n"
           "                          first byte; an answer begun gets its whole line time\n"
           "  --scan-order ORDER      likely (the default: 19200 8E1, 9600 8N1 and the low\n"
           "                          stations first) or rates (every station at one setting\n"
           "                          before the next, the rates as given)\n"
           "  --scan-all-settings     ask a station found at one setting at the others too\n"
           "  --repeat N              with --no-window: send N times (default 1)\n"
           "  --interval MS           with --repeat: from one send to the next (default 1000)\n"
           "  --poll MS               with --request: send it every MS (10 or more) and draw the\n"
           "                          --values (as named: float32-cdab; default uint16) in the\n"
           "                          frame view's Trend tab, or headless until stopped or --repeat\n"
           "  --csv FILE              with --poll and --no-window: a row per poll to FILE, the time\n"
           "                          in seconds, then each value; a failed poll leaves them empty\n"
           "  --reply-timeout MS      with --no-window: how long after a send its answer must\n"
           "                          have ended (default 1000 ms and 260 characters' time)\n"
           "  --broadcast-delay MS    how long the line must stay quiet after a request to\n"
           "                          station 0, the broadcast no station answers (default 100)\n"
           "  --format SHAPE          the frame shape each Set programs, such as 8E1 or 8N2\n"
           "                          (default 8N1); a plan's or a sweep's own formats still apply\n"
           "  --plan FILE             run the test plan in FILE (YAML: its steps, each a request\n"
           "                          and what its answer must be, a wait, a change of line or a\n"
           "                          repeat) without the window: each step's outcome on standard\n"
           "                          error and in the log; exit 0 when every step passed, 1 when\n"
           "                          one failed, 2 for a plan that cannot be read (its line and\n"
           "                          field said). With --frames the window opens instead, the\n"
           "                          steps as buttons in the frame view\n"
           "  --report FILE           with --plan: write a JUnit XML report of the steps to FILE\n"
           "                          (with several ports, a testsuite a port)\n"
           "  --ports FILE            several ports at once, up to 64, one a line in FILE, each\n"
           "                          a device path (or HOST:PORT for a remote line) after an\n"
           "                          optional name: 'meter-3 /dev/ttyUSB3'; '#' starts a comment.\n"
           "                          With --plan, --send, --request or --scan each port has its\n"
           "                          own part, line and job, all run at once; each line on\n"
           "                          standard error and in the log says its port ([meter-3]),\n"
           "                          a summary line a port at the end; exit 0 only when every\n"
           "                          port passed. The window shows one port: several run\n"
           "                          without it. --log DIR/ writes one log a port in DIR\n"
           "  --report-dir DIR        with --plan: a JUnit XML report a port in DIR, NAME.xml\n"
           "  --startup-time          print how long after the process started the window was\n"
           "                          first shown and painted, then exit\n"
           "  --help                  show this text and exit\n"
           "  --version               show the version and exit\n"
           "\n"
           "Example: ask a Modbus device on a USB adapter for ten holding registers, in a script:\n"
           "  tarvix --uart emulated --line device --line-device /dev/ttyUSB0 --baud 9600 \\\n"
           "         --no-window --send '01 03 00 00 00 0A' --repeat 3 --interval 500\n"
           "a test plan on the same device, with a report for CI:\n"
           "  tarvix --uart emulated --line device --line-device /dev/ttyUSB0 \\\n"
           "         --plan device.yaml --report results.xml\n"
           "the same plan on every device of a rack at once, a testsuite each:\n"
           "  tarvix --uart emulated --line device --ports rack.txt \\\n"
           "         --plan device.yaml --report results.xml\n"
           "and two holding registers from 16 as a float, in each of its four orders:\n"
           "  tarvix ... --no-window --request 'read-holding 1 16 2' --values float32\n"
           "and find a device whose rate, format and address are lost:\n"
           "  tarvix ... --no-window --scan --scan-first\n"
           "\n"
           "On a UART with FIFOs the reader thread sleeps between polls and, where the system\n"
           "allows it, runs at a low real-time priority, so a busy machine does not make it\n"
           "lose bytes. To allow it: a real-time limit above 0 (for example the line\n"
           "'@dialout - rtprio 1' in /etc/security/limits.conf, then log in again).\n"
           "Without it the reader runs at normal priority.\n";
}

namespace {

// The smallest --poll interval ParseOptions accepts; the largest is an hour, 3,600,000 ms.
constexpr int kLeastPollMs = 10;

// --poll repeats one read on a clock of its own; --csv keeps what it brought.
void CheckPoll(const Options& options, bool sendGiven, bool intervalGiven) {
    // Checked before the early return, so --csv without --poll is refused whatever else was given.
    if (options.csv && !options.pollMs)
        throw Exception("--csv needs --poll MS: the answers it writes come from polling");
    if (!options.pollMs) return;
    // By now a --request has already been turned into options.send, so sendGiven tells a typed
    // --send from a converted --request.
    if (!options.request)
        throw Exception(sendGiven ? "--poll needs --request, not --send: it reads the values the request's answer holds"
                                  : "--poll needs --request REQUEST: the read to poll");
    // --interval is refused here only when --poll is set; without polling it stays the pace of
    // --repeat.
    if (intervalGiven) throw Exception("--poll and --interval both give the time from one send to the next; give one");
    // A headless poll without --csv skips the register-read check below, so it may poll any
    // request.
    if (options.csv && !options.noWindow)
        throw Exception("--csv needs --no-window: with the window, the Trend tab exports what it drew");
    // What the CSV or the Trend tab shows are the values of a register read's answer.
    if (options.csv || !options.noWindow) {
        // The request text is parsed again here, as ParseOptions kept only its hex form in
        // options.send.
        const auto asked = ParseModbusRequest(*options.request);
        // Functions 3, 4 and 23 are Modbus's read holding registers, read input registers and
        // read/write multiple registers; a raw request is refused even with one of those codes.
        if (asked.raw || (asked.function != 3 && asked.function != 4 && asked.function != 23))
            throw Exception(std::string(options.csv ? "--csv" : "--poll") +
                            " needs --request with a register read: read-holding, read-input or read-write");
    }
}

// Several ports: given again on the command line, or in a file; --report-dir makes the one line a
// port too, so its report goes where the others' would.
void TakePorts(Options& o, const std::vector<std::string>& devices, const std::vector<std::string>& addresses,
               const LineKindRow& kind) {
    // A ports file needs the emulated UART; ports from repeated --line-device or --line-address
    // meet that need in ParseOptions' later single-line checks.
    const bool emulated = o.uart == Options::Uart::Emulated;
    // A ports file excludes ports on the command line; the refusal names --line-address only when
    // no --line-device was given.
    if (o.portsFile) {
        if (!devices.empty() || !addresses.empty())
            throw Exception(std::string("--ports and ") + (devices.empty() ? "--line-address" : "--line-device") +
                            " both name the ports; give them one way");
        if (!emulated || !(kind.needsDevice || kind.needsAddress))
            throw Exception("--ports needs --uart emulated with " + linesWith(&LineKindRow::needsDevice) + ", or " +
                            linesWith(&LineKindRow::needsAddress));
        // Whether the file's entries are read as addresses follows the --line kind, not the
        // entries themselves.
        o.ports = LoadPortsFile(*o.portsFile, kind.needsAddress);
    } else {
        // Two or more of one kind with any of the other are refused here; exactly one of each
        // passes, named then takes the devices, and ParseOptions' single-line checks judge the
        // address.
        if (!devices.empty() && !addresses.empty() && devices.size() + addresses.size() > 2)
            throw Exception("--line-device and --line-address name ports of two kinds; one run's ports are of one");
        const std::vector<std::string>& named = devices.empty() ? addresses : devices;
        // One named line becomes a port only when --report-dir needs a port to write for; two or
        // more always become ports.
        if (named.size() > 1 || (o.reportDir && named.size() == 1))
            for (const std::string& where : named) o.ports.push_back({where, where, 0});
    }
    // --report-dir with nothing to write for is refused before the early return below.
    if (o.ports.empty() && o.reportDir)
        throw Exception("--report-dir needs the ports it writes for: --line-device, --line-address or --ports");
    if (o.ports.empty()) return;
    // The ports file's path, or an empty string for ports from the command line, is handed to
    // CheckPorts.
    CheckPorts(o.ports, o.portsFile.value_or(""));
    // The checks of the one line below hold for each port.
    (kind.needsAddress ? o.lineAddress : o.lineDevice) = o.ports.front().where;
}

// What a run of several ports cannot do: show them in the window, or share one output among them.
void CheckSeveralPorts(Options& o) {
    // A count for the message, "1 port" when --report-dir made the one line a port, "3 ports" for
    // three.
    const std::string several = std::to_string(o.ports.size()) + (o.ports.size() == 1 ? " port" : " ports");
    // Several ports never use the window, so --no-window must be typed; a --plan that forced it
    // headless also passes.
    if (!o.noWindow)
        throw Exception("several ports run without the window, which shows one: give --no-window (" + several + ")");
    // options.send is set by --send or a converted --request, so both count here.
    if (!o.plan && !o.send && !o.scan)
        throw Exception("several ports need --plan FILE, --send HEX, --request REQUEST or --scan");
    if (o.reportDir && !o.plan) throw Exception("--report-dir needs --plan FILE");
    if (o.reportDir && o.report) throw Exception("--report and --report-dir both say where the report goes; give one");
    if (o.csv) throw Exception("--csv takes one port: its rows are one line's answers");
    if (o.traceVcd) throw Exception("--trace-vcd takes one port: a dump holds one line");
    // "-" stays shared standard output; any other --log must be a directory, and every port then
    // gets its own log there.
    if (o.log && *o.log != "-") {
        struct stat st {};
        // A trailing '/' is taken as a directory without stat, so "logs/" passes before the
        // directory exists; "logs" passes only if it is an existing directory.
        const bool dir = o.log->back() == '/' || (::stat(o.log->c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        if (!dir)
            throw Exception("--log with several ports takes - or a directory DIR/ for one log a port, not '" +
                            ShownBytes(*o.log, kShownPathLimit) + "'");
        // Set before ParseOptions' headless --log check, which lets a directory through only when
        // this flag is set.
        o.logPerPort = true;
    }
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    // Set by "--"; from then on each argument, even one starting with '-', is an operand.
    bool onlyPositional = false;
    bool traceLimitGiven = false;
    bool lineFlowGiven = false;
    // Operands after the port are kept only to be named in a warning.
    std::vector<std::string> extra;  // operands after the port
    bool logFormatGiven = false;
    bool valuesGiven = false;
    bool sendGiven = false;
    // Each of these holds the name of the last such option seen, so a refusal can name one the
    // user typed.
    std::string headlessOnly;  // an option that means nothing with the window
    std::string sendOnly;      // an option of the --send exchanges alone: not a plan's nor the sweep's
    std::string scanOnly;      // an option of the sweep
    bool replyTimeoutGiven = false;
    bool intervalGiven = false;
    std::vector<std::string> devices, addresses;  // each --line-device and --line-address, in order
    // i can also be advanced inside needValue, when an option takes the next argument as its
    // value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything not starting with '-', and "-" alone, is an operand; the first fills
        // options.port.
        if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
            if (!options.port)
                options.port = arg;
            else
                extra.push_back(arg);
            continue;
        }
        // GNU form: "-x" is a short option, and we have none; "-" alone is an operand.
        if (arg[1] != '-') throw Exception("unknown option '" + shown(arg) + "'");
        if (arg == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // "--name=value" splits at the first '=', so "--comm-device=2=/dev/ttyS1" gives the value
        // "2=/dev/ttyS1".
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // A whole number of the option's from min to max.
        auto count = [&](const std::string& v, int min, int max) {
            if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) < min || std::stoi(v) > max)
                throw Exception(name + " takes a whole number from " + std::to_string(min) + " to " +
                                std::to_string(max) + ", not '" + shown(v) + "'");
            return std::stoi(v);
        };
        // An inline value wins, even when empty; otherwise the next argument is taken whatever it
        // looks like, "--send --log" giving "--log" as the hex.
        auto needValue = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) throw Exception("option " + name + " needs a value");
            return args[++i];
        };
        // Flags that take no value test !value, so "--help=1" falls through to the unknown-option
        // refusal.
        if (name == "--help" && !value) {
            options.help = true;
        } else if (name == "--version" && !value) {
            options.version = true;
        } else if (name == "--frames" && !value) {
            options.frames = true;
        } else if (name == "--startup-time" && !value) {
            options.startupTime = true;
        } else if (name == "--uart") {
            options.uart = choose(name, needValue(), kUartChoices);
        } else if (name == "--uart-model") {
            const std::string v = needValue();
            // UartKindFromName gives no value for an unknown model, and that is refused here.
            const auto kind = UartKindFromName(v);
            if (!kind) throw Exception("--uart-model takes 16450, 16550a or 16750, not '" + shown(v) + "'");
            options.uartModel = *kind;
            options.uartModelGiven = true;
        } else if (name == "--line") {
            options.line = choose(name, needValue(), lineChoices());
        } else if (name == "--line-flow") {
            options.lineFlow = choose(name, needValue(), kLineFlowChoices);
            lineFlowGiven = true;
        } else if (name == "--fault") {
            // "none" is accepted, so an explicit --fault none restores the default.
            options.fault = choose(name, needValue(), kFaultChoices);
        } else if (name == "--line-link") {
            options.lineLink = needValue();
            if (options.lineLink.empty()) throw Exception("--line-link needs a path");
        } else if (name == "--trace-vcd") {
            options.traceVcd = needValue();
            if (options.traceVcd->empty()) throw Exception("--trace-vcd needs a path");
        } else if (name == "--trace-limit") {
            // Any Exception from ParseSize is replaced by a message that quotes the option's own
            // example form.
            const std::string v = needValue();
            try {
                options.traceLimit = ParseSize(v);
            } catch (const Exception&) {
                throw Exception("--trace-limit takes a size such as 64M, not '" + shown(v) + "'");
            }
            // Checked in bytes after scaling, so "4096" and "4K" pass, "4095" and "1K" do not.
            if (options.traceLimit < kSmallestTraceLimit)
                throw Exception("--trace-limit must be at least 4K, not '" + shown(v) + "'");
            traceLimitGiven = true;
        } else if (name == "--allow-io") {
            // Bases from repeated --allow-io options accumulate rather than replace.
            for (const std::uint16_t base : ParseAllowIo(needValue())) options.allowIo.push_back(base);
        } else if (name == "--baud") {
            options.baud = needValue();
            // The rate is kept as text of one to six decimal digits; whether it is one of the
            // window's rates is not checked here.
            if (options.baud->empty() || options.baud->size() > 6 ||
                options.baud->find_first_not_of("0123456789") != std::string::npos)
                throw Exception("--baud takes a rate such as 9600, not '" + shown(*options.baud) + "'");
        } else if (name == "--send") {
            // Kept as typed; checkSendText and DecodeHexEntry judge it once the loop is done.
            options.send = needValue();
            sendGiven = true;
        } else if (name == "--request") {
            // Parsed only after the loop, where its bytes become options.send.
            options.request = needValue();
        } else if (name == "--plan") {
            options.plan = needValue();
            if (options.plan->empty()) throw Exception("--plan needs a path");
        } else if (name == "--report") {
            options.report = needValue();
            if (options.report->empty()) throw Exception("--report needs a path");
        } else if (name == "--values") {
            // The same text is parsed twice, into types and into choices, and a failure of either
            // gets one "--values: " prefix.
            const std::string v = needValue();
            try {
                options.values = ParseValueTypes(v);
                options.valueChoices = ParseValueChoices(v);
            } catch (const Exception& e) {
                throw Exception(std::string("--values: ") + e.what());
            }
            valuesGiven = true;
        } else if (name == "--poll") {
            // The interval must be from kLeastPollMs to an hour.
            options.pollMs = count(needValue(), kLeastPollMs, 3'600'000);
        } else if (name == "--csv") {
            options.csv = needValue();
            if (options.csv->empty()) throw Exception("--csv needs a path");
        } else if (name == "--no-window" && !value) {
            options.noWindow = true;
        } else if (name == "--log") {
            options.log = needValue();
            if (options.log->empty()) throw Exception("--log needs a path, or - for standard output");
        } else if (name == "--log-format") {
            const std::string v = needValue();
            if (v != "text" && v != "jsonl")
                throw Exception("--log-format takes text or jsonl, not '" + shown(v) + "'");
            options.logJsonl = v == "jsonl";
            logFormatGiven = true;
        } else if (name == "--frame-gap") {
            // ParseFrameGap reports with std::invalid_argument, rethrown here as Exception with
            // its text unchanged.
            const std::string v = needValue();
            try {
                options.frameGap = ParseFrameGap(v);
            } catch (const std::invalid_argument& e) {
                throw Exception(e.what());
            }
        } else if (name == "--repeat") {
            // Recorded as headless-only and as belonging to --send exchanges, so a window run, a
            // plan or a scan can refuse it by name.
            options.repeat = count(needValue(), 1, 1'000'000);
            options.repeatGiven = true;
            headlessOnly = name;
            sendOnly = name;
        } else if (name == "--interval") {
            // Zero is allowed, sends back to back; the refusal for a window run is given after the
            // loop.
            options.intervalMs = count(needValue(), 0, 3'600'000);
            intervalGiven = true;
            headlessOnly = name;
            sendOnly = name;
        } else if (name == "--format") {
            const std::string v = needValue();
            try {
                options.format = FrameShapeFromText(v);
            } catch (const Exception& e) {
                // The caught message goes through ShownBytes, as it may quote the user's text.
                throw Exception("--format: " + ShownBytes(e.what()));
            }
        } else if (name == "--broadcast-delay") {
            // Broadcast delay and reply timeout are both from 1 ms to an hour.
            options.broadcastDelayMs = count(needValue(), 1, 3'600'000);
        } else if (name == "--reply-timeout") {
            options.replyTimeoutMs = count(needValue(), 1, 3'600'000);
            replyTimeoutGiven = true;
        } else if (name == "--scan" && !value) {
            options.scan = true;
        } else if (name == "--scan-first" && !value) {
            // Every sweep setting records its name in scanOnly, so any of them without --scan is
            // refused by name.
            options.scanSettings.firstOnly = true;
            scanOnly = name;
        } else if (name == "--scan-latency") {
            // Milliseconds to nanoseconds in 64 bits: 10,000 ms is 10,000,000,000 ns, beyond a
            // 32-bit int; 50 gives 50,000,000.
            options.scanSettings.latencyNs = std::int64_t{count(needValue(), 0, 10'000)} * 1'000'000;
            // One pass at the allowance asked for, as the user set it.
            options.scanSettings.quickLatencyNs.reset();
            scanOnly = name;
        } else if (name == "--scan-order") {
            const std::string v = needValue();
            if (v != "likely" && v != "rates")
                throw Exception("--scan-order takes likely or rates, not '" + shown(v) + "'");
            // Any accepted spelling other than "rates" is "likely".
            options.scanSettings.order = v == "rates" ? ScanOrderKind::Rates : ScanOrderKind::Likely;
            scanOnly = name;
        } else if (name == "--scan-all-settings" && !value) {
            options.scanSettings.allSettings = true;
            scanOnly = name;
        } else if (name == "--scan-rates" || name == "--scan-formats" || name == "--scan-stations") {
            const std::string v = needValue();
            try {
                if (name == "--scan-rates")
                    options.scanSettings.rates = ParseScanRates(v);
                else if (name == "--scan-formats")
                    options.scanSettings.shapes = ParseScanShapes(v);
                else
                    options.scanSettings.stations = ParseScanStations(v);
            } catch (const Exception& e) {
                throw Exception(name + ": " + ShownBytes(e.what()));
            }
            scanOnly = name;
        } else if (name == "--line-device") {
            // Each --line-device is kept in order; lineDevice keeps the last until TakePorts sets
            // it to the first port's.
            options.lineDevice = needValue();
            if (options.lineDevice.empty()) throw Exception("--line-device needs a path");
            devices.push_back(options.lineDevice);
        } else if (name == "--line-address") {
            options.lineAddress = needValue();
            // Called for its checking of the HOST:PORT text; its result is not kept.
            ParseLineAddress(options.lineAddress);
            addresses.push_back(options.lineAddress);
        } else if (name == "--ports") {
            options.portsFile = needValue();
            if (options.portsFile->empty()) throw Exception("--ports needs a path");
        } else if (name == "--report-dir") {
            options.reportDir = needValue();
            if (options.reportDir->empty()) throw Exception("--report-dir needs a path");
        } else if (name == "--line-rs485") {
            // The delays come only from the "=BEFORE,AFTER" form; "--line-rs485 5,5" leaves "5,5"
            // as an operand, and the bare flag gives value-initialised delays.
            options.lineRs485 = value ? parseRs485Delays(*value) : Rs485Delays{};
        } else if (name == "--comm-device") {
            // N is one digit 1 to 9 before the first '=', and the path after it must not be empty.
            const std::string v = needValue();
            const auto eq = v.find('=');
            const std::string n = v.substr(0, eq == std::string::npos ? 0 : eq);
            if (eq == std::string::npos || n.size() != 1 || n[0] < '1' || n[0] > '9' || eq + 1 >= v.size())
                throw Exception("--comm-device takes N=PATH with N from 1 to 9, not '" + shown(v) + "'");
            // "2=/dev/ttyS1" stores the path under key 2; a repeated N replaces the earlier path.
            options.commDevices[n[0] - '0'] = v.substr(eq + 1);
        } else {
            throw Exception("unknown option '" + shown(arg) + "'");
        }
    }
    // Extra operands only warn; one is quoted alone, several by the first and a count.
    if (extra.size() == 1)
        options.warnings.push_back("the extra operand '" + shown(extra[0]) +
                                   "' is ignored: only the first argument that is not an option is the port");
    else if (extra.size() > 1)
        options.warnings.push_back("the " + std::to_string(extra.size()) + " extra operands from '" + shown(extra[0]) +
                                   "' on are ignored: only the first argument that is not an option is the port");
    // From here on the options are checked against each other, now that the whole argument list is
    // read.
    const bool emulated = options.uart == Options::Uart::Emulated;
    const LineKindRow& kind = LineKindOf(options.line);
    // Runs before the single-line checks, as it copies the first port into lineDevice or
    // lineAddress, so ports from a file meet the need for a device or an address.
    TakePorts(options, devices, addresses, kind);
    // takesLink, needsDevice, needsAddress and takesRs485 are columns of the line kind's table
    // row, so each rule follows that table.
    if (!options.lineLink.empty() && !(emulated && kind.takesLink))
        throw Exception("--line-link needs --uart emulated with the pty line");
    if (emulated && kind.needsDevice && options.lineDevice.empty())
        throw Exception("--line " + std::string(kind.name) + " needs --line-device PATH");
    if (!options.lineDevice.empty() && !(emulated && kind.needsDevice))
        throw Exception("--line-device needs --uart emulated with " + linesWith(&LineKindRow::needsDevice));
    if (options.lineRs485 && !(emulated && kind.takesRs485))
        throw Exception("--line-rs485 needs --uart emulated with " + linesWith(&LineKindRow::takesRs485));
    if (lineFlowGiven && !emulated) throw Exception("--line-flow needs --uart emulated");
    if (emulated && kind.needsAddress && options.lineAddress.empty())
        throw Exception("--line " + std::string(kind.name) + " needs --line-address HOST:PORT");
    if (!options.lineAddress.empty() && !(emulated && kind.needsAddress))
        throw Exception("--line-address needs --uart emulated with " + linesWith(&LineKindRow::needsAddress));
    // Fault and model choices belong to the emulated part, so each is refused with the direct
    // backend.
    if (options.fault != UartFault::None && options.uart != Options::Uart::Emulated)
        throw Exception("--fault needs --uart emulated");
    if (options.uartModelGiven && options.uart != Options::Uart::Emulated)
        throw Exception("--uart-model needs --uart emulated");
    // The emulated UART's comm control is its own driver side; a device given here would go unused.
    if (!options.commDevices.empty() && options.uart == Options::Uart::Emulated)
        throw Exception(
            "--comm-device needs --uart direct: with --uart emulated the comm control is the emulated "
            "UART's own");
    if (options.traceVcd && options.uart != Options::Uart::Emulated)
        throw Exception("--trace-vcd needs --uart emulated");
    // The limit is refused without a trace to apply it to.
    if (traceLimitGiven && !options.traceVcd) throw Exception("--trace-limit needs --trace-vcd");
    // A --request becomes hex pairs in options.send, so every later rule treats it as a --send.
    if (options.request) {
        if (sendGiven) throw Exception("--send and --request both give the frame to send; give one");
        // The hex entry gets the frame, so the window, TakeHex and Send go as with --send.
        try {
            const std::vector<std::uint8_t> bytes = ModbusRequestBytes(ParseModbusRequest(*options.request));
            // A non-empty refusal text from BroadcastReadRefusal turns the request down as a
            // whole.
            if (const std::string refused = BroadcastReadRefusal(bytes); !refused.empty())
                throw ERequest(refused, ERequest::kWholeRequest);
            options.send = HexPairs(bytes);
        } catch (const ERequest& e) {
            // ERequest from parsing, building or the broadcast check gets one "--request: "
            // prefix.
            throw Exception(std::string("--request: ") + e.what());
        }
    }
    // By now options.send may hold a converted --request; sendGiven picks the option to name.
    if (options.plan) {
        if (options.send)
            throw Exception(std::string(sendGiven ? "--send" : "--request") +
                            " and --plan both say what to send; give one");
        if (!sendOnly.empty())
            throw Exception(sendOnly + " goes with --send or --request; a plan repeats with its own repeat steps");
        // A plan runs headless, as a CI job runs it, unless the frame view is asked for to show its steps.
        if (!options.frames) options.noWindow = true;
    }
    if (options.report && !options.plan) throw Exception("--report needs --plan FILE");
    if (options.report && !options.noWindow)
        throw Exception("--report needs the plan run without the window: --plan without --frames");
    // The window's plan has an engine to time its answers out, as the headless run's has.
    if (replyTimeoutGiven && !(options.plan && options.frames) && headlessOnly.empty())
        headlessOnly = "--reply-timeout";
    // A plan or a send already excludes each other above, so the name chosen here is the one that
    // met --scan.
    if (options.scan && (options.send || options.plan))
        throw Exception(std::string(options.plan ? "--plan"
                                    : sendGiven  ? "--send"
                                                 : "--request") +
                        " and --scan are two runs; give one");
    if (options.scan && !options.noWindow)
        throw Exception("--scan needs --no-window (with the window, the frame view's Sweep tab sweeps)");
    // scanOnly holds the last sweep option seen, named when --scan is missing.
    if (!scanOnly.empty() && !options.scan) throw Exception(scanOnly + " needs --scan");
    if (options.scan && (!sendOnly.empty() || replyTimeoutGiven))
        throw Exception((sendOnly.empty() ? std::string("--reply-timeout") : sendOnly) +
                        " goes with --send or --request; the sweep fits each probe's wait to the rate" +
                        " (--scan-latency)");
    // A headless run needs a job; --plan has already forced noWindow, so its own job is present.
    if (options.noWindow && !options.send && !options.plan && !options.scan)
        throw Exception(
            "--no-window needs --send HEX or --request REQUEST: the frame to send, or --plan FILE, or --scan");
    if (options.send) {
        // The character check runs first so a typo is reported with its position before any length
        // limit.
        checkSendText(*options.send);
        // Too long for the send buffer: TakeHex would refuse it in the window's report.
        SendBufferArray buffer{};
        std::int32_t count = 0;
        try {
            // Decoded into a scratch buffer only so an overlong frame is refused now; the buffer
            // and count are then dropped.
            DecodeHexEntry(*options.send, buffer, count);
        } catch (const Exception& e) {
            throw Exception(std::string("--send: ") + e.what());
        }
    }
    // headlessOnly names --repeat, --interval or --reply-timeout, whichever was recorded last.
    if (!headlessOnly.empty() && !options.noWindow) throw Exception(headlessOnly + " needs --no-window");
    if (options.noWindow && options.startupTime) throw Exception("--startup-time needs the window");
    if (options.noWindow && options.frames) throw Exception("--frames needs the window");
    // Headless, the exchange is the log on standard output; a second copy elsewhere is the shell's job.
    if (!options.ports.empty()) CheckSeveralPorts(options);
    // Must follow CheckSeveralPorts, whose logPerPort lets a per-port log directory through this
    // rule.
    if (options.noWindow && options.log && *options.log != "-" && !options.logPerPort)
        throw Exception(std::string(options.plan ? "a plan run without the window" : "--no-window") +
                        " prints the log on standard output; --log takes only - with it");
    // A poll in the window draws the --values in its Trend tab.
    const bool valuesUnused = valuesGiven && !options.pollMs;
    // A log format, a frame gap without the frame view, or unused --values needs some log; e.g.
    // --values float32 alone, with no --poll, --log or --no-window, is refused.
    if ((logFormatGiven || (options.frameGap && !options.frames) || valuesUnused) && !options.log && !options.noWindow)
        throw Exception(logFormatGiven ? "--log-format needs --log or --no-window"
                        : valuesGiven  ? "--values needs --log or --no-window"
                                       : "--frame-gap needs --log, --frames or --no-window");
    // The extra bases are only for the direct backend's port access.
    if (!options.allowIo.empty() && options.uart != Options::Uart::Direct)
        throw Exception("--allow-io needs --uart direct: the emulated UART answers at any base");
    // Runs once every output path is final, including a --log taken as a per-port directory.
    CheckOutputsApart(options);
    // Runs last, as its rules read request, noWindow and csv as settled above.
    CheckPoll(options, sendGiven, intervalGiven);
    return options;
}

// Leading decimal digits with an optional unit: none for bytes, K or k for 2^10, M for 2^20, G for
// 2^30.
std::uint64_t ParseSize(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At most twelve digits keeps std::stoull in range; "M" alone, with no digits, is refused.
    if (digits == 0 || digits > 12) throw Exception("'" + shown(text) + "' is not a size");
    const std::uint64_t n = std::stoull(text.substr(0, digits));
    // Whatever follows the digits must be a unit exactly, so "1.5M" (unit ".5M") and "64m" are
    // refused.
    const std::string unit = text.substr(digits);
    int shift = -1;
    if (unit.empty())
        shift = 0;
    else if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M")
        shift = 20;
    else if (unit == "G")
        shift = 30;
    // n at most 2^(62 - shift) keeps the result at most 2^62; "64M" gives 64 << 20 = 67,108,864.
    if (shift < 0 || n > (std::uint64_t{1} << (62 - shift))) throw Exception("'" + shown(text) + "' is not a size");
    return n << shift;
}

int PortIndexFromArgument(const std::optional<std::string>& arg, std::string& warning) {
    // Cleared first, so the caller sees only this call's warning.
    warning.clear();
    // Compared with a single blank byte by byte as unsigned values: an empty
    // argument or one blank is not greater.
    if (!arg || std::strcmp(arg->c_str(), " ") <= 0) return 0;
    // Only the first byte counts: "3" and "3x" both give index 2 (COM3), and " 2" gives 32 - 49 =
    // -17.
    const int index = static_cast<unsigned char>((*arg)[0]) - '1';
    // Anything outside '1' to '4' falls back to index 0 with a warning; "5" gives 4 and is warned
    // about.
    if (index < 0 || index > 3) {
        warning = "the port argument '" + shown(*arg) + "' does not start with 1 to 4; COM1 is used";
        return 0;
    }
    return index;
}

}  // namespace tarvix
