/*
 * Opens the connection to the port server and sets up or tears down each session on it.
 * connectOnce resolves the address and tries each result with a non-blocking connect, bounded by
 * kConnectTimeoutMs and by the wake's stop. begin resets all per-connection state and either
 * brings a raw line up at once or starts Telnet negotiation; linkUp marks the line up and, with
 * the com port option, queues the preamble. The control-queue helpers keep Telnet answers and port
 * commands within kControlQueueBound, and linkDown discards what was queued and reports the break
 * through reconnects.
 */
#include "line/remote_session.h"

#include "platform/clock.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvix {

using namespace remote;

// Returns a connected socket, or -1 with `why` set to a sentence for the user; the loop stops at
// the first address that connects, and `error` keeps the errno of the last one tried so the
// message names that failure.
int RemoteLine::Impl::connectOnce(std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int r = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); r != 0) {
        why = "Cannot find the port server " + address.host + ": " + gai_strerror(r) +
              " (check the host in --line-address)";
        return -1;
    }
    int error = 0;
    int fd = -1;
    for (const addrinfo* a = found; a && fd < 0 && !wake.stopping(); a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // Far more than any serial rate needs across a network, and what a server
        // that reads nothing can make the kernel hold for it.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketSendBuffer, sizeof kSocketSendBuffer);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = errno;
        } else {
            error = waitConnected(fd);
        }
        if (error != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        why = connectFailure(error);
        return -1;
    }
    const int one = 1;
    // Each byte leaves when the UART sends it: its timing is the point.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits until the socket turns writable and returns the connect result from SO_ERROR, ETIMEDOUT
// once the deadline passes, or EINTR when stopping; polling the wake descriptor lets a stop end
// the wait at once.
int RemoteLine::Impl::waitConnected(int fd) {
    const std::int64_t deadline = realClock.nowNs() + std::int64_t{kConnectTimeoutMs} * 1'000'000;
    for (;;) {
        const std::int64_t left = deadline - realClock.nowNs();
        if (left <= 0) return ETIMEDOUT;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
        // Rounding the time left down to milliseconds and adding one keeps poll from spinning on a
        // 0 ms timeout: 400,000 ns left gives a 1 ms wait, and the next pass then finds the
        // deadline gone.
        const int r = poll(fds, 2, static_cast<int>(left / 1'000'000 + 1));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (wake.stopping()) return EINTR;
        if (fds[0].revents) {
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            return error;
        }
    }
}

std::string RemoteLine::Impl::connectFailure(int error) const {
    const std::string port = std::to_string(address.port);
    switch (error) {
        case ECONNREFUSED:
            return server() + " refused the connection: nothing listens on port " + port +
                   " there (is ser2net running, with an accepter on that port?)";
        case ETIMEDOUT:
            return server() + " did not answer within " + std::to_string(kConnectTimeoutMs / 1000) +
                   " s (check the address, the network and any firewall between)";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return server() + " cannot be reached: " + std::strerror(error) + " (check the address and the network)";
        default: return "Cannot connect to the port server at " + name + ": " + std::strerror(error);
    }
}

// Each field of the last session is reset, so a reconnect starts with empty send queues, no hold
// or suspension, and a fresh parser and negotiator; a raw TCP line is up at once, a Telnet one
// only after negotiation, bounded by kNegotiationBoundNs.
void RemoteLine::Impl::begin(int fd) {
    sock = fd;
    reconnects.connected(realClock.nowNs());
    parser.reset();
    negotiator.reset();
    suspended = socketFull = false;
    hold = Hold::None;
    holdOutwaited = false;
    suspensionNoted = false;
    for (bool& n : heldNoted) n = false;
    sending.clear();
    sendingData = sendingControl = 0;
    sent = 0;
    sendingSettings = sendingControls = 0;
    fullSinceNs.reset();
    if (protocol == Protocol::RawTcp) {
        linkUp(false);
        return;
    }
    // Binary both ways, no go-aheads, and the com port option for us to use.
    using Side = telnet::Negotiator::Side;
    negotiator.ask(Side::Us, telnet::kBinary);
    negotiator.ask(Side::Them, telnet::kBinary);
    negotiator.ask(Side::Us, telnet::kSuppressGoAhead);
    negotiator.ask(Side::Them, telnet::kSuppressGoAhead);
    negotiator.ask(Side::Us, telnet::kComPortOption);
    {
        std::lock_guard g(outLock);
        threadControl = negotiator.replies().size();
        recordControl();
    }
    negotiating = true;
    negotiationDeadlineNs = realClock.nowNs() + kNegotiationBoundNs;
}

// Clears `negotiating` and, under outLock, publishes the link to the UART hooks through
// linkUpLocked and to other readers through `up`.
void RemoteLine::Impl::linkUp(bool withComPort) {
    negotiating = false;
    std::lock_guard g(outLock);
    comPortOn = withComPort;
    // Commands still pending from the last session are forgotten, and the preamble restates the
    // present state: the format if one was set, DTR and RTS, and the masks asking for line and
    // modem state reports. Each command is recorded as asked so its answer can be matched.
    if (withComPort) {
        pendingSettings.clear();
        pendingControls.clear();
        lastSent.reset();
        std::string first;
        if (haveFormat) {
            first += comport::SettingsCommands(wanted);
            settingsAsked(wanted);
        }
        for (const std::uint8_t c :
             {dtr ? comport::kDtrOn : comport::kDtrOff, rts ? comport::kRtsOn : comport::kRtsOff}) {
            first += comport::Command(comport::kSetControl, {c});
            controlAsked(c);
        }
        first += comport::Command(comport::kSetLinestateMask, {comport::kLinestateMask});
        first += comport::Command(comport::kSetModemstateMask, {comport::kModemstateMask});
        preamble = std::move(first);
        recordControl();
    }
    linkUpLocked = true;
    up = true;
}

void RemoteLine::Impl::recordControl() {
    const std::size_t n = controlQueued();
    controlNow = n;
    if (n > controlHigh.load()) controlHigh = n;
}

// The preamble's actual size is swapped for kPreambleBound, so the room does not depend on it, and
// readReserve holds room for a read in progress; once `used` reaches kControlQueueBound the room
// is 0.
std::size_t RemoteLine::Impl::controlRoomToRead() const {
    const std::size_t used = controlQueued() + readReserve - preamble.size() + kPreambleBound;
    return used >= RemoteLine::kControlQueueBound ? 0 : RemoteLine::kControlQueueBound - used;
}

// Once a command has not fit, controlOverflow refuses every later one until linkDown clears it;
// the nudge wakes the thread so keepsControlFull sees the overflow and drops the connection.
bool RemoteLine::Impl::commandToOutbox(const std::string& command) {
    if (controlOverflow || command.size() > controlRoomToRead()) {
        controlOverflow = true;
        nudge();
        return false;
    }
    outbox += command;
    outboxControl += command.size();
    recordControl();
    nudge();
    return true;
}

void RemoteLine::Impl::settingsAsked(const LineFormat& f) {
    pendingSettings.push_back({f, kNotSentYet, {}, {}, {}, {}});
    lastSent = f;
}

void RemoteLine::Impl::controlAsked(std::uint8_t value, DtrDrop dtrDrop) {
    if (!controlsUnanswered) pendingControls.push_back({value, kNotSentYet, dtrDrop});
}

// The command is recorded as asked only once it is in the outbox; a refused one leaves no pending
// entry.
void RemoteLine::Impl::queueSettings(const LineFormat& f) {
    if (commandToOutbox(comport::SettingsCommands(f))) settingsAsked(f);
}

void RemoteLine::Impl::queueControl(std::uint8_t value, DtrDrop dtrDrop) {
    if (commandToOutbox(comport::Command(comport::kSetControl, {value}))) controlAsked(value, dtrDrop);
}

// Data still queued, in the outbox or in the batch under way, is added to `dropped`, and all
// queued control goes with the overflow flag; the break is then passed to reconnects, which may
// hold its note back.
void RemoteLine::Impl::linkDown(const std::string& why) {
    close(sock);
    sock = -1;
    negotiating = false;
    {
        std::lock_guard g(outLock);
        linkUpLocked = false;
        comPortOn = false;
        dropped += outboxData;
        outbox.clear();
        outboxData = 0;
        preamble.clear();
        outboxControl = threadControl = readReserve = 0;
        controlOverflow = false;
        recordControl();
    }
    dropped += sendingData;
    ledger.forgetGiven();
    up = false;
    hold = Hold::None;
    note(reconnects.broke(realClock.nowNs(), why));
}

std::string RemoteLine::Impl::brokenText(int error) const {
    if (error == ECONNRESET || error == EPIPE)
        return "The connection to the port server at " + name + " was reset (the server stopped or restarted)";
    return "The connection to the port server at " + name + " broke: " + std::strerror(error);
}

// Only a thread that prepare marked idle is woken, so a burst of queued bytes writes to the wake
// once.
void RemoteLine::Impl::nudge() {
    if (!ioSleeping) return;
    ioSleeping = false;
    wake.nudge();
}

DtrDrop RemoteLine::Impl::dtrDropNow() const {
    // Nothing sent while DTR was up, or dropped before the frame's end: no frame's end to time.
    if (ledger.batches() == batchesAtDtrRise || ledger.unwritten() > 0 || clock.nowNs() < ledger.wireEndNs())
        return DtrDrop::None;
    // Modelled when the server gives no transmitter-empty reports, NotReported when it does but
    // this frame's end is not yet confirmed, Reported when it is.
    return !reportsShiftEmpty.load() ? DtrDrop::Modelled
           : ledger.unconfirmed()    ? DtrDrop::NotReported
                                     : DtrDrop::Reported;
}

void RemoteLine::Impl::noteDtrDrop(DtrDrop by) {
    // The exchange marks each kind told as it checks, so each is told once.
    if (by == DtrDrop::None || std::exchange(dtrDropTold[static_cast<int>(by)], true)) return;
    const std::string start = std::string(kDtrDropNote) + name;
    note(by == DtrDrop::Modelled
             ? start +
                   " after the modelled last stop bit; the server does not confirm when its transmitter "
                   "empties, so its port's DTR may drop early or late by the network's and the server's delays"
         : by == DtrDrop::Reported
             ? start +
                   " once it reports its transmitter empty (RFC 2217 line state); its port's DTR drops after "
                   "that, late by the network's delay"
             : start + " " + std::to_string(kShiftEmptyWaitNs / 1'000'000) +
                   " ms after the modelled last stop bit: the server, which reports its transmitter empty, did not "
                   "this time");
}

// Runs under the UART's lock, so the note is queued for prepare to tell outside it, and only once.
void RemoteLine::Impl::noteLocal() {
    if (localNoted) return;
    localNoted = true;
    noticesFromHooks.push_back("The raw TCP line to " + name +
                               " carries bytes only: the rate, format, DTR and RTS stay in the emulated UART; "
                               "set the port's own at the server (for ser2net, in the connector, such as "
                               "115200n81)");
    nudge();
}

}  // namespace tarvix
