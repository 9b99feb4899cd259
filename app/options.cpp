#include "app/options.h"

#include "platform/errors.h"

#include <cstring>

namespace tarvix {
namespace {

constexpr std::size_t kShownArgumentLimit = 40;

std::string shown(const std::string& text) {
    if (text.size() <= kShownArgumentLimit) return text;
    // Cut before a UTF-8 character, not inside it: a terminal shows half of one as garbage.
    std::size_t cut = kShownArgumentLimit;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    return text.substr(0, cut) + "...";
}

}  // namespace

std::string UsageText() {
    return "Usage: tarvix [options] [port]\n"
           "Test a PC serial port and the device behind it.\n"
           "\n"
           "  port                    1 to 4: start on COM1..COM4 (only the first character counts)\n"
           "  --uart direct|emulated  drive the UART's registers directly (default), or use the\n"
           "                          emulated UART\n"
           "  --line pty|loopback|flood|device\n"
           "                          the emulated UART's line: a pseudo-terminal (default; its\n"
           "                          path is printed at start), a loopback plug, a far end\n"
           "                          that talks without pause (a counting stream at the line rate),\n"
           "                          or a real serial device named by --line-device\n"
           "  --line-device PATH      the serial device for --line device, such as /dev/ttyUSB0:\n"
           "                          the UART's rate, format, DTR and RTS become the device's own\n"
           "  --fault absent|stuck-transmitter\n"
           "                          the emulated UART fails: nothing at the address (the bus\n"
           "                          reads 0xFF), or a transmitter that never empties\n"
           "  --line-link PATH        also make a symbolic link to the pseudo-terminal at PATH\n"
           "  --comm-device N=PATH    the comm control opens PATH for COMn (default /dev/ttyS<n-1>)\n"
           "  --startup-time          print how long after the process started the window was\n"
           "                          first shown and painted, then exit\n"
           "  --help                  show this text and exit\n"
           "  --version               show the version and exit\n";
}

Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    bool onlyPositional = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
            if (!options.port) options.port = arg;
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
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        auto needValue = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) throw Exception("option " + name + " needs a value");
            return args[++i];
        };
        if (name == "--help" && !value) {
            options.help = true;
        } else if (name == "--version" && !value) {
            options.version = true;
        } else if (name == "--startup-time" && !value) {
            options.startupTime = true;
        } else if (name == "--uart") {
            const std::string v = needValue();
            if (v == "direct") options.uart = Options::Uart::Direct;
            else if (v == "emulated") options.uart = Options::Uart::Emulated;
            else throw Exception("--uart takes direct or emulated, not '" + shown(v) + "'");
        } else if (name == "--line") {
            const std::string v = needValue();
            if (v == "pty") options.line = Options::Line::Pty;
            else if (v == "loopback") options.line = Options::Line::Loopback;
            else if (v == "flood") options.line = Options::Line::Flood;
            else if (v == "device") options.line = Options::Line::Device;
            else throw Exception("--line takes pty, loopback, flood or device, not '" + shown(v) + "'");
        } else if (name == "--fault") {
            const std::string v = needValue();
            if (v == "none") options.fault = Options::Fault::None;
            else if (v == "absent") options.fault = Options::Fault::Absent;
            else if (v == "stuck-transmitter") options.fault = Options::Fault::StuckTransmitter;
            else throw Exception("--fault takes absent or stuck-transmitter, not '" + shown(v) + "'");
        } else if (name == "--line-link") {
            options.lineLink = needValue();
            if (options.lineLink.empty()) throw Exception("--line-link needs a path");
        } else if (name == "--line-device") {
            options.lineDevice = needValue();
            if (options.lineDevice.empty()) throw Exception("--line-device needs a path");
        } else if (name == "--comm-device") {
            const std::string v = needValue();
            const auto eq = v.find('=');
            const std::string n = v.substr(0, eq == std::string::npos ? 0 : eq);
            if (eq == std::string::npos || n.size() != 1 || n[0] < '1' || n[0] > '9' ||
                eq + 1 >= v.size())
                throw Exception("--comm-device takes N=PATH with N from 1 to 9, not '" + shown(v) + "'");
            options.commDevices[n[0] - '0'] = v.substr(eq + 1);
        } else {
            throw Exception("unknown option '" + shown(arg) + "'");
        }
    }
    if (!options.lineLink.empty() && (options.uart != Options::Uart::Emulated || options.line != Options::Line::Pty))
        throw Exception("--line-link needs --uart emulated with the pty line");
    const bool deviceLine = options.uart == Options::Uart::Emulated && options.line == Options::Line::Device;
    if (deviceLine && options.lineDevice.empty()) throw Exception("--line device needs --line-device PATH");
    if (!options.lineDevice.empty() && !deviceLine)
        throw Exception("--line-device needs --uart emulated with --line device");
    if (options.fault != Options::Fault::None && options.uart != Options::Uart::Emulated)
        throw Exception("--fault needs --uart emulated");
    return options;
}

int PortIndexFromArgument(const std::optional<std::string>& arg, std::string& warning) {
    warning.clear();
    // Compared with a single blank byte by byte as unsigned values: an empty
    // argument or one blank is not greater.
    if (!arg || std::strcmp(arg->c_str(), " ") <= 0) return 0;
    const int index = static_cast<unsigned char>((*arg)[0]) - '1';
    if (index < 0 || index > 3) {
        warning = "the port argument '" + shown(*arg) + "' does not start with 1 to 4; COM1 is used";
        return 0;
    }
    return index;
}

}  // namespace tarvix
