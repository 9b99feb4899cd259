/*
 * Sets the process's port I/O from the options. One path uses the ports themselves through the
 * grant. The other builds an emulated UART on a line end from MakeLine, with an optional VCD dump
 * listening to its trace. attachListeners and detachListeners switch who hears the line between
 * those calls, and finish turns port I/O off and closes the dump. The dump and line info exist
 * only on the emulated path, so the other methods branch on emulated_ or lineInfo_.
 */
#include "app/backend.h"

#include "app/options.h"
#include "app/signals.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "exchange/exchange.h"
#include "line/line_factory.h"
#include "platform/clock.h"
#include "portio/direct_port_io.h"
#include "trace/line_log.h"
#include "trace/tees.h"
#include "trace/vcd_writer.h"
#include "uart/uart.h"

#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

namespace tarvix {

namespace {

std::unique_ptr<VcdWriter> openDump(const Options& options) {
    // With no trace path there is no dump, and everything below checks vcd_ for null.
    if (!options.traceVcd) return nullptr;
    VcdWriter::Settings trace;
    trace.limitBytes = options.traceLimit;
    return std::make_unique<VcdWriter>(*options.traceVcd, SteadyClock::instance(), trace);
}

}  // namespace

Backend::Backend(const Options& options, const PortGrant& grant, const std::string& who) {
    // Every choice but Emulated takes this path: no line, dump or line info is made, so lineInfo_
    // stays null.
    if (options.uart != Options::Uart::Emulated) {
        direct_ = std::make_unique<DirectPortIo>(grant);
        SetPortIo(direct_.get());
        return;
    }
    vcd_ = openDump(options);
    MadeLine line =
        MakeLine({options.line, options.lineDevice, options.lineAddress, options.lineRs485, options.lineLink},
                 SteadyClock::instance());
    // The line's start note is echoed only when non-empty, after the caller's `who` prefix.
    if (const std::string note = line.info->startNote(); !note.empty()) {
        const std::string where = who + note + "\n";
        // Where the log is standard output, the program's own words go to standard error.
        if (options.noWindow || (options.log && *options.log == "-"))
            std::cerr << where << std::flush;
        else
            WriteStandardOutput(where);
    }
    // The line end moves into the UART, and line.info is kept beside it afterwards.
    emulated_ = std::make_unique<EmulatedUart>(SteadyClock::instance(), std::move(line.end), options.uartModel,
                                               options.lineFlow);
    lineInfo_ = std::move(line.info);
    // The reader may pace itself on any part once a late poll costs only time.
    TheUart().farEndWaits = emulated_->farEndWaits();
    if (options.fault != UartFault::None) emulated_->setFault(options.fault);
    if (vcd_) emulated_->trace().setListener(vcd_.get());
    // Port I/O is set last, so a throw from any step above leaves it unset.
    SetPortIo(emulated_.get());
}

Backend::~Backend() = default;

std::unique_ptr<TMSComm> Backend::makeComm(const Options& options) const {
    return emulated_ ? MakeEmulatedComm(*emulated_) : MakeSerialComm(options.commDevices);
}

// The direct path has no line info and counts as always listening.
bool Backend::peerListening() const { return !lineInfo_ || lineInfo_->peerListening(); }

void Backend::setNoteHandler(std::function<void(const std::string&)> handler) {
    if (lineInfo_) lineInfo_->setNoteHandler(std::move(handler));
}

void Backend::attachListeners(LineLog* log, ExchangeEngine* engine) {
    // On the ports themselves, log and engine hear the line as an observer tee; null pointers are
    // left out.
    if (!emulated_) {
        std::vector<LineObserver*> to;
        if (log) to.push_back(log);
        if (engine) to.push_back(engine);
        observerTee_ = std::make_unique<ObserverTee>(std::move(to));
        SetLineObserver(observerTee_.get());
        return;
    }
    std::vector<TraceListener*> to;
    // The dump goes first, then the log, then the engine; any null among them is skipped.
    for (TraceListener* l : {static_cast<TraceListener*>(vcd_.get()), static_cast<TraceListener*>(log),
                             static_cast<TraceListener*>(engine)})
        if (l) to.push_back(l);
    tee_ = std::make_unique<TraceTee>(std::move(to));
    // This replaces the dump-only listener set in the constructor; the tee includes the dump.
    emulated_->trace().setListener(tee_.get());
}

void Backend::detachListeners() {
    SetLineObserver(nullptr);
    if (!emulated_) return;
    // The log's last frames, before the exchange it tells goes.
    emulated_->advance();
    // The trace goes back to the dump alone before the tee is freed, so it never points at a
    // destroyed tee.
    emulated_->trace().setListener(vcd_.get());
    tee_.reset();
}

bool Backend::traced() const { return emulated_ != nullptr; }

std::string Backend::partName(const Options& options) const {
    if (emulated_) return std::string("emulated ") + UartKindName(options.uartModel);
    char text[48];
    // With no emulated part, the name comes from the current port base, in hexadecimal.
    std::snprintf(text, sizeof text, "the UART at 0x%X", static_cast<unsigned>(PortBase.load()));
    return text;
}

std::string Backend::lineName(const Options&) const { return lineInfo_ ? lineInfo_->name() : "direct port I/O"; }

void Backend::finish() {
    SetPortIo(nullptr);
    // vcd_ is only made on the emulated path, so emulated_ is non-null below.
    if (!vcd_) return;
    // Pending trace output is pushed to the dump, the listener is removed, and the dump is closed
    // before its turnaround figures are read.
    emulated_->advance();
    emulated_->trace().setListener(nullptr);
    vcd_->close();
    std::cerr << FormatTurnarounds(vcd_->turnarounds()) << std::flush;
}

}  // namespace tarvix
