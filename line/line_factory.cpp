/*
 * Builds each kind of line end together with a LineInfo that reports on it, and takes the builder
 * from one table. Each row of the table also records which command-line options its kind takes.
 * MakeLine looks the kind up and calls that row's make function. The LineInfo subclasses here hold
 * a reference to the line they describe, so a MadeLine's info is usable only while its end lives.
 */
#include "line/line_factory.h"

#include "line/flood_line.h"
#include "line/loopback_line.h"
#include "line/pty_line.h"
#include "line/remote_line.h"

#include <array>

namespace tarvix {
namespace {

// Used for kinds with nothing to report but a fixed name. peerListening keeps the base default of
// true.
class PlainInfo final : public LineInfo {
public:
    explicit PlainInfo(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
};

// Follows the pty's own peerPresent flag, so sends count as heard only while a program holds the
// pty's other end.
class PtyInfo final : public LineInfo {
public:
    explicit PtyInfo(const PtyLine& line) : line_(line) {}
    bool peerListening() const override { return line_.peerPresent(); }
    std::string name() const override { return "pty " + line_.path(); }
    std::string startNote() const override { return "the emulated UART's line is " + line_.path(); }

private:
    const PtyLine& line_;
};

class DeviceInfo final : public LineInfo {
public:
    DeviceInfo(DeviceLine& line, std::string path) : line_(line), path_(std::move(path)) {}
    void setNoteHandler(NoteHandler handler) override { line_.setNoteHandler(std::move(handler)); }
    std::string name() const override {
        // The batching part is added only when adapterBatchingMs yields a value, for example
        // "device /dev/ttyUSB0 (a USB adapter batching every 1 ms)".
        const auto batching = line_.adapterBatchingMs();
        return "device " + path_ +
               (batching ? " (a USB adapter batching every " + std::to_string(*batching) + " ms)" : "");
    }

private:
    DeviceLine& line_;
    std::string path_;  // as the user gave it
};

class RemoteInfo final : public LineInfo {
public:
    RemoteInfo(RemoteLine& line, std::string name) : line_(line), name_(std::move(name)) {}
    bool peerListening() const override { return line_.linkUp(); }
    void setNoteHandler(NoteHandler handler) override { line_.setNoteHandler(std::move(handler)); }
    std::string name() const override { return name_; }

private:
    RemoteLine& line_;
    std::string name_;
};

// The info takes a reference to *line before the pointer moves into MadeLine. Moving a unique_ptr
// keeps the object where it is, so the reference stays valid.
MadeLine makePty(const LineRequest& request, Clock& clock) {
    auto line = std::make_unique<PtyLine>(clock);
    // The link is made only when one was asked for. If linkAt throws, the line is destroyed as the
    // exception leaves this function.
    if (!request.link.empty()) line->linkAt(request.link);
    auto info = std::make_unique<PtyInfo>(*line);
    return {std::move(line), std::move(info)};
}

MadeLine makeLoopback(const LineRequest&, Clock&) {
    return {std::make_unique<LoopbackLine>(), std::make_unique<PlainInfo>("loopback")};
}

MadeLine makeFlood(const LineRequest&, Clock& clock) {
    return {std::make_unique<FloodLine>(clock), std::make_unique<PlainInfo>("flood")};
}

MadeLine makeDevice(const LineRequest& request, Clock& clock) {
    auto line = std::make_unique<DeviceLine>(clock, request.device, nullptr, request.rs485);
    auto info = std::make_unique<DeviceInfo>(*line, request.device);
    return {std::move(line), std::move(info)};
}

// There is one instance per protocol, so each table row can hold a plain function pointer. The
// name reads as, for example, "tcp host:502".
template <RemoteLine::Protocol protocol>
MadeLine makeRemote(const LineRequest& request, Clock& clock) {
    auto line = std::make_unique<RemoteLine>(clock, protocol, request.address);
    auto info = std::make_unique<RemoteInfo>(*line, LineKindOf(request.kind).name + (" " + request.address));
    return {std::move(line), std::move(info)};
}

// Rows appear in the order LineKinds returns them. Only the pty takes a link, only the device
// needs a path and takes RS-485 delays, and only the two remote kinds need an address.
constexpr std::array<LineKindRow, 6> kLineKinds{{
    // kind, name, device, address, rs485, link, can hold, make
    {LineKind::Pty, "pty", false, false, false, true, true, makePty},
    {LineKind::Loopback, "loopback", false, false, false, false, false, makeLoopback},
    {LineKind::Flood, "flood", false, false, false, false, false, makeFlood},
    {LineKind::Device, "device", true, false, true, false, true, makeDevice},
    {LineKind::Rfc2217, "rfc2217", false, true, false, false, true, makeRemote<RemoteLine::Protocol::Rfc2217>},
    {LineKind::Tcp, "tcp", false, true, false, false, true, makeRemote<RemoteLine::Protocol::RawTcp>},
}};

}  // namespace

std::span<const LineKindRow> LineKinds() { return kLineKinds; }

// A kind without a row falls back to the first row, the pty. At present every LineKind has a row.
const LineKindRow& LineKindOf(LineKind kind) {
    for (const LineKindRow& row : kLineKinds)
        if (row.kind == kind) return row;
    return kLineKinds.front();
}

// The match is exact and case-sensitive against the row's name.
std::optional<LineKind> LineKindFromName(std::string_view name) {
    for (const LineKindRow& row : kLineKinds)
        if (name == row.name) return row.kind;
    return std::nullopt;
}

bool IsLastingLineNote(std::string_view note) { return IsLastingDeviceNote(note) || IsLastingRemoteNote(note); }

// Whatever Exception the row's make throws passes through to the caller.
MadeLine MakeLine(const LineRequest& request, Clock& clock) { return LineKindOf(request.kind).make(request, clock); }

}  // namespace tarvix
