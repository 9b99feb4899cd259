// line: the line end that is a serial port on another machine, behind a port server (ser2net): RFC 2217 or raw TCP.
#pragma once

#include "emulator/line_end.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix {

class Clock;

// Whether a note tells how the line works for good (what times DTR's drop at the far port) rather
// than something that happened.
bool IsLastingRemoteNote(std::string_view note);

// One TCP connection to the port server, served by one thread of its own; the
// hooks the UART calls under its lock only queue for it. With RFC 2217 the
// divisor and line control become the far port's rate and format, DTR and RTS
// its modem lines and FCR's clear bits its purges; with raw TCP only bytes
// travel. The socket is the receiver's buffer: it is read only while the UART
// has room, so the server waits. A connection that breaks is made again with a
// back-off, and the settings and modem lines are sent again. No socket listens.
// The server is not trusted: what it can make the line queue is bounded, the
// values it answers are checked, and bytes it holds back never pass for a UART's failure.
class RemoteLine final : public LineEnd {
public:
    enum class Protocol { Rfc2217, RawTcp };
    // Telnet answers and port commands not in the socket yet are never more than this;
    // a server that leaves the queue full does not read, and is dropped.
    static constexpr std::size_t kControlQueueBound = 4096;
    // What the line has to tell the user while it runs. Called on the line's own thread.
    using NoteHandler = std::function<void(const std::string&)>;

    // Connects within a bound; throws Exception naming the address, the reason and
    // what would help when the address is malformed or the server cannot be had.
    // `clock` is the line's (the UART's time); every wait on the network and every bound on
    // the server's answers follows `realClock`, the steady clock when null.
    RemoteLine(Clock& clock, Protocol protocol, const std::string& address, Clock* realClock = nullptr);
    ~RemoteLine() override;

    // Every notice goes to standard error at once; this handler also gets them,
    // those from before it was set included.
    void setNoteHandler(NoteHandler handler);

    void connect(LineReceiver* receiver) override;
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) override;
    void lineSettings(const LineFormat& format) override;
    // Waits for the server's answers to the last settings asked, and tells whether its port runs at them.
    std::string formatRefusal(const LineFormat& asked, std::int64_t waitNs) override;
    void modemControl(bool dtr, bool rts) override;
    void fifoCleared(bool receive, bool transmit) override;
    bool transmitterBusy() override;
    void roomFreed() override;
    // The socket is the buffer: the server holds its bytes while the receiver is full.
    bool farEndCanWait() const override { return true; }

    const std::string& address() const;
    // Whether bytes reach the server now (connected, and with RFC 2217 negotiated).
    bool linkUp() const;
    // Bytes the UART sent that never reached the server (no connection, or it took none).
    std::uint64_t droppedCount() const;
    // Bytes the UART sent that are not in the socket yet; once they are, their line
    // time at the far end has been counted from the line's clock.
    std::size_t unsentCount() const;
    // The far port's modem state (the MSR's bits) as the server last told it.
    std::uint8_t modemState() const;
    // The control queue now, and the most it has held since the line began.
    std::size_t controlQueued() const;
    std::size_t controlQueueHighWater() const;
    // Bytes read from the server, Telnet sequences included, over every connection.
    std::uint64_t bytesReceived() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix
