// app: the command line: our GNU-style options and the one positional port argument.
#pragma once

#include "app/ports.h"
#include "emulator/emulated_uart.h"
#include "emulator/uart_kind.h"
#include "exchange/scan.h"
#include "frame/register_values.h"
#include "line/device_line.h"
#include "line/line_factory.h"
#include "trace/frame_splitter.h"
#include "trace/vcd_writer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

struct Options {
    enum class Uart { Direct, Emulated };

    Uart uart = Uart::Direct;
    LineKind line = LineKind::Pty;
    UartFault fault = UartFault::None;       // --fault, for trying the tool on a failing emulated UART
    LineFlow lineFlow = LineFlow::Hold;      // --line-flow: a pty or device line holds bytes back, or is a wire
    UartKind uartModel = UartKind::U16550A;  // --uart-model
    bool uartModelGiven = false;
    std::string lineLink;     // --line-link PATH
    std::string lineDevice;   // --line-device PATH, for --line device
    std::string lineAddress;  // --line-address HOST:PORT, for --line rfc2217|tcp
    // Several ports at once (--line-device or --line-address again, --ports FILE, --report-dir):
    // each its own part, line and job. Empty: the one line above.
    std::vector<PortEntry> ports;
    std::optional<std::string> portsFile;     // --ports FILE
    std::optional<std::string> reportDir;     // --report-dir DIR: with --plan, one report a port
    bool logPerPort = false;                  // --log DIR/: one log a port in DIR
    std::optional<Rs485Delays> lineRs485;     // --line-rs485[=BEFORE,AFTER], for --line device
    std::map<int, std::string> commDevices;   // --comm-device N=PATH
    std::vector<std::uint16_t> allowIo;       // --allow-io BASE[,BASE...]
    std::optional<std::string> baud;          // --baud RATE: the rate Set starts with
    std::optional<LineFormat> format;         // --format SHAPE: what each Set programs after 8N1
    std::optional<int> broadcastDelayMs;      // --broadcast-delay MS: station 0's quiet
    std::optional<std::string> send;          // --send HEX: once shown (or headless), TakeHex and Send
    std::optional<std::string> request;       // --request TEXT; its frame is in send, as hex pairs
    ValueTypes values = DefaultValueTypes();  // --values LIST: how the log reads register answers
    std::vector<ValueChoice>
        valueChoices;                     // --values LIST as named ("float32-cdab"): what --poll watches; empty: uint16
    std::optional<int> pollMs;            // --poll MS: the --request again every MS, headless or in the Trend tab
    std::optional<std::string> csv;       // --csv FILE: with --poll headless, the time and values of each answer
    std::optional<std::string> port;      // the first argument that is not an option
    std::optional<std::string> traceVcd;  // --trace-vcd FILE
    std::uint64_t traceLimit = VcdWriter::kDefaultLimitBytes;  // --trace-limit SIZE, in bytes
    std::optional<std::string> log;                            // --log FILE, "-" for standard output
    bool logJsonl = false;                                     // --log-format jsonl
    std::optional<FrameGap> frameGap;                          // --frame-gap
    bool noWindow = false;                                     // --no-window: the headless exchange
    int repeat = 1;                                            // --repeat N
    bool repeatGiven = false;                                  // with --poll: N polls, else until stopped
    int intervalMs = 1000;                                     // --interval MS
    std::optional<int> replyTimeoutMs;                         // --reply-timeout MS; else one that fits the rate
    std::optional<std::string> plan;    // --plan FILE: a test plan, run headless unless --frames shows its steps
    std::optional<std::string> report;  // --report FILE: the plan's JUnit XML report
    bool scan = false;                  // --scan: the sweep, headless
    ScanSettings scanSettings;          // --scan-rates, --scan-formats, --scan-stations, --scan-first, --scan-latency
    bool help = false;
    bool version = false;
    bool frames = false;                // --frames: the frame view opens beside the form
    bool startupTime = false;           // --startup-time: print when the window first painted, then exit
    std::vector<std::string> warnings;  // said on standard error at start: what of the line is not used
};

// Throws tarvix::Exception with a one-line reason on a bad command line.
Options ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

// A size such as 4096, 512K, 64M or 1G (powers of 1024). Throws tarvix::Exception.
std::uint64_t ParseSize(const std::string& text);

// The start-up rule for the port argument: the COM index 0..3. A first
// character outside "1".."4" keeps COM1 and sets `warning`.
int PortIndexFromArgument(const std::optional<std::string>& arg, std::string& warning);

}  // namespace tarvix
