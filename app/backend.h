// app: the port I/O the options choose: the emulated UART on its line end, with its dump, or the ports themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarvix {

struct Options;
struct PortGrant;
class DirectPortIo;
class EmulatedUart;
class ExchangeEngine;
class ObserverTee;
class LineInfo;
class LineLog;
class TMSComm;
class TraceTee;
class VcdWriter;

// The process's port I/O from construction until finish().
class Backend {
public:
    // Throws Exception when a part cannot be built; the port I/O is then left unset. What the line
    // says at start goes after `who` (a port of several names itself there).
    Backend(const Options& options, const PortGrant& grant, const std::string& who = "tarvix: ");
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // The emulated part's comm control, or the serial driver's over the options' devices.
    std::unique_ptr<TMSComm> makeComm(const Options& options) const;
    // False while a pty line has no program on its far end, or a remote line no link:
    // a send then would only be lost.
    bool peerListening() const;
    // Where the device or remote line's notes go (they go to standard error too); empty to stop them.
    void setNoteHandler(std::function<void(const std::string&)> handler);
    // The line log and the exchange engine (either may be null) hear the line: through the
    // trace on the emulated UART (beside the dump), through what the reader read and the sender
    // sent on the ports themselves.
    void attachListeners(LineLog* log, ExchangeEngine* engine);
    void detachListeners();
    bool traced() const;
    // For the log's header line.
    std::string partName(const Options& options) const;
    std::string lineName(const Options& options) const;

    // Port I/O off; the dump completed and closed, its turnaround figures on standard error.
    void finish();

private:
    // The dump before the UART, so it outlives the trace that tells it.
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<TraceTee> tee_;
    std::unique_ptr<ObserverTee> observerTee_;
    std::unique_ptr<DirectPortIo> direct_;
    std::unique_ptr<EmulatedUart> emulated_;
    // Refers into emulated_'s line end, so it goes first.
    std::unique_ptr<LineInfo> lineInfo_;
};

}  // namespace tarvix
