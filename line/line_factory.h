// line: the kinds of line the emulated UART can be plugged into, as one table, and the factory over it.
#pragma once

#include "emulator/line_end.h"
#include "line/device_line.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvix {

class Clock;

// Whether a line's note tells what the line lacks or how it works for good (no modem lines, how DTR's
// drop is timed) rather than something that happened: the window shows it as a standing line, not a box.
bool IsLastingLineNote(std::string_view note);

enum class LineKind { Pty, Loopback, Flood, Device, Rfc2217, Tcp };

// What the program asks of a line besides its bytes. It refers into its line end, so it
// is used only while that lives.
class LineInfo {
public:
    using NoteHandler = std::function<void(const std::string&)>;
    virtual ~LineInfo() = default;
    // False while a send would only be lost: a pty with no program on its far end, a remote
    // line without its link.
    virtual bool peerListening() const { return true; }
    // Where the line's notes go besides standard error; empty to stop them.
    virtual void setNoteHandler(NoteHandler) {}
    // For the log's header: "pty /dev/pts/3", "tcp host:502".
    virtual std::string name() const = 0;
    // Said once at start where the user needs it to reach the line (the pty's path), or empty.
    virtual std::string startNote() const { return {}; }
};

struct LineRequest {
    LineKind kind = LineKind::Pty;
    std::string device;                // for a kind that needsDevice
    std::string address;               // HOST:PORT, for a kind that needsAddress
    std::optional<Rs485Delays> rs485;  // for a kind that takesRs485
    std::string link;                  // a symbolic link to make, for a kind that takesLink
};

struct MadeLine {
    std::unique_ptr<LineEnd> end;
    std::unique_ptr<LineInfo> info;
};

struct LineKindRow {
    LineKind kind;
    const char* name;   // as --line names it
    bool needsDevice;   // --line-device PATH
    bool needsAddress;  // --line-address HOST:PORT
    bool takesRs485;    // --line-rs485
    bool takesLink;     // --line-link PATH
    bool canHold;       // its far end can wait while the receiver is full
    // Throws Exception when the line cannot be had.
    MadeLine (*make)(const LineRequest& request, Clock& clock);
};

// In the order --line lists them.
std::span<const LineKindRow> LineKinds();
const LineKindRow& LineKindOf(LineKind kind);
std::optional<LineKind> LineKindFromName(std::string_view name);

MadeLine MakeLine(const LineRequest& request, Clock& clock);

}  // namespace tarvix
