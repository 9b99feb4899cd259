#include "app/backend.h"

#include "app/options.h"
#include "app/signals.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "exchange/exchange.h"
#include "line/device_line.h"
#include "line/flood_line.h"
#include "line/loopback_line.h"
#include "line/pty_line.h"
#include "line/remote_line.h"
#include "platform/clock.h"
#include "portio/direct_port_io.h"
#include "trace/line_log.h"
#include "trace/vcd_writer.h"
#include "uart/uart.h"

#include <cstdio>
#include <iostream>
#include <vector>

namespace tarvix {

// The line trace tells one listener: the dump, the log and the exchange engine hear it through this.
class TraceTee final : public TraceListener {
public:
    explicit TraceTee(std::vector<TraceListener*> to) : to_(std::move(to)) {}
    void traceEvent(const TraceEvent& event) override {
        for (TraceListener* l : to_) l->traceEvent(event);
    }

private:
    std::vector<TraceListener*> to_;
};

// The same for what the polled routines saw, where the line has no trace.
class ObserverTee final : public LineObserver {
public:
    explicit ObserverTee(std::vector<LineObserver*> to) : to_(std::move(to)) {}
    void byteRead(std::uint8_t byte, std::uint8_t lineStatus, std::int64_t atNs) override {
        for (LineObserver* o : to_) o->byteRead(byte, lineStatus, atNs);
    }
    void blockSent(const SentBlock& block) override {
        for (LineObserver* o : to_) o->blockSent(block);
    }

private:
    std::vector<LineObserver*> to_;
};

namespace {

std::unique_ptr<VcdWriter> openDump(const Options& options) {
    if (!options.traceVcd) return nullptr;
    VcdWriter::Settings trace;
    trace.limitBytes = options.traceLimit;
    return std::make_unique<VcdWriter>(*options.traceVcd, SteadyClock::instance(), trace);
}

}  // namespace

Backend::Backend(const Options& options, const PortGrant& grant) {
    if (options.uart != Options::Uart::Emulated) {
        direct_ = std::make_unique<DirectPortIo>(grant);
        SetPortIo(direct_.get());
        return;
    }
    vcd_ = openDump(options);
    std::unique_ptr<LineEnd> line;
    if (options.line == Options::Line::Pty) {
        auto ptyLine = std::make_unique<PtyLine>(SteadyClock::instance());
        if (!options.lineLink.empty()) ptyLine->linkAt(options.lineLink);
        const std::string where = "tarvix: the emulated UART's line is " + ptyLine->path() + "\n";
        // Where the log is standard output, the program's own words go to standard error.
        if (options.noWindow || (options.log && *options.log == "-"))
            std::cerr << where << std::flush;
        else
            WriteStandardOutput(where);
        pty_ = ptyLine.get();
        line = std::move(ptyLine);
    } else if (options.line == Options::Line::Device) {
        auto d = std::make_unique<DeviceLine>(SteadyClock::instance(), options.lineDevice, nullptr, options.lineRs485);
        device_ = d.get();
        line = std::move(d);
    } else if (options.line == Options::Line::Rfc2217 || options.line == Options::Line::Tcp) {
        const auto protocol =
            options.line == Options::Line::Tcp ? RemoteLine::Protocol::RawTcp : RemoteLine::Protocol::Rfc2217;
        auto r = std::make_unique<RemoteLine>(SteadyClock::instance(), protocol, options.lineAddress);
        remote_ = r.get();
        line = std::move(r);
    } else if (options.line == Options::Line::Flood) {
        line = std::make_unique<FloodLine>(SteadyClock::instance());
    } else {
        line = std::make_unique<LoopbackLine>();
    }
    const LineFlow flow = options.lineFlow == Options::LineFlow::Hold ? LineFlow::Hold : LineFlow::None;
    emulated_ = std::make_unique<EmulatedUart>(SteadyClock::instance(), std::move(line), options.uartModel, flow);
    // The reader may pace itself on any part once a late poll costs only time.
    TheUart().farEndWaits = emulated_->farEndWaits();
    if (options.fault != UartFault::None) emulated_->setFault(options.fault);
    if (vcd_) emulated_->trace().setListener(vcd_.get());
    SetPortIo(emulated_.get());
}

Backend::~Backend() = default;

std::unique_ptr<TMSComm> Backend::makeComm(const Options& options) const {
    return emulated_ ? MakeEmulatedComm(*emulated_) : MakeSerialComm(options.commDevices);
}

bool Backend::peerListening() const { return (!pty_ || pty_->peerPresent()) && (!remote_ || remote_->linkUp()); }

void Backend::setNoteHandler(std::function<void(const std::string&)> handler) {
    if (device_) device_->setNoteHandler(handler);
    if (remote_) remote_->setNoteHandler(std::move(handler));
}

void Backend::attachListeners(LineLog* log, ExchangeEngine* engine) {
    if (!emulated_) {
        std::vector<LineObserver*> to;
        if (log) to.push_back(log);
        if (engine) to.push_back(engine);
        observerTee_ = std::make_unique<ObserverTee>(std::move(to));
        SetLineObserver(observerTee_.get());
        return;
    }
    std::vector<TraceListener*> to;
    for (TraceListener* l : {static_cast<TraceListener*>(vcd_.get()), static_cast<TraceListener*>(log),
                             static_cast<TraceListener*>(engine)})
        if (l) to.push_back(l);
    tee_ = std::make_unique<TraceTee>(std::move(to));
    emulated_->trace().setListener(tee_.get());
}

void Backend::detachListeners() {
    SetLineObserver(nullptr);
    if (!emulated_) return;
    // The log's last frames, before the exchange it tells goes.
    emulated_->advance();
    emulated_->trace().setListener(vcd_.get());
    tee_.reset();
}

bool Backend::traced() const { return emulated_ != nullptr; }

std::string Backend::partName(const Options& options) const {
    if (emulated_) return std::string("emulated ") + UartKindName(options.uartModel);
    char text[48];
    std::snprintf(text, sizeof text, "the UART at 0x%X", static_cast<unsigned>(PortBase.load()));
    return text;
}

std::string Backend::lineName(const Options& options) const {
    if (!emulated_) return "direct port I/O";
    switch (options.line) {
        case Options::Line::Pty: return "pty " + (pty_ ? pty_->path() : std::string());
        case Options::Line::Loopback: return "loopback";
        case Options::Line::Flood: return "flood";
        case Options::Line::Device: {
            const auto batching = device_ ? device_->adapterBatchingMs() : std::nullopt;
            return "device " + options.lineDevice +
                   (batching ? " (a USB adapter batching every " + std::to_string(*batching) + " ms)" : "");
        }
        case Options::Line::Rfc2217: return "rfc2217 " + options.lineAddress;
        case Options::Line::Tcp: return "tcp " + options.lineAddress;
    }
    return {};
}

void Backend::finish() {
    SetPortIo(nullptr);
    if (!vcd_) return;
    emulated_->advance();
    emulated_->trace().setListener(nullptr);
    vcd_->close();
    std::cerr << FormatTurnarounds(vcd_->turnarounds()) << std::flush;
}

}  // namespace tarvix
