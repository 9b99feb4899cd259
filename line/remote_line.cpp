#include "line/remote_line.h"

#include "line/frame_gather.h"

#include "line/com_port.h"
#include "line/fd_line.h"
#include "line/line_address.h"
#include "line/reconnects.h"
#include "line/telnet.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/line_format.h"
#include "uart/registers.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tarvix {

namespace {

using telnet::kIac;

// A connect that takes longer than this has failed: a host that drops packets.
constexpr int kConnectTimeoutMs = 3000;
// A server that has not agreed to COM-PORT-OPTION by then does not speak it.
constexpr std::int64_t kNegotiationBoundNs = 2'000'000'000;
// SET-CONTROL is answered at once where the port has modem lines (ser2net on a
// pseudo-terminal never answers it): waiting longer would only delay the note.
constexpr std::int64_t kControlAckBoundNs = 500'000'000;
constexpr std::int64_t kSettingsAckBoundNs = 2'000'000'000;
// A server that reports its transmitter empty is waited for no longer than this
// beyond the line time of what it was given.
constexpr std::int64_t kShiftEmptyWaitNs = 200'000'000;
// Bytes waiting for the socket beyond this are dropped: the server takes none.
constexpr std::size_t kOutboxLimit = 65536;
constexpr int kSocketSendBuffer = 65536;
// Bytes the server holds back (a suspended flow, or a connection it does not
// read) hold TEMT no longer than this after the last of them was given: well
// within the UART's own bound of a second, so the wait never ends as a UART's failure.
constexpr std::int64_t kHeldWaitNs = 500'000'000;
// The settings, modem lines and masks sent when the server agrees to the com
// port option: 64 bytes at most with every 0xFF doubled.
constexpr std::size_t kPreambleBound = 128;
// A server that leaves the control queue full this long does not read: dropped.
constexpr std::int64_t kFullBoundNs = 2'000'000'000;
// Telnet commands read beyond this rate wait in the socket, so a server that
// floods negotiations or line states cannot keep the line busy. Data costs
// nothing, a 0xFF doubled as IAC IAC included: the UART's room bounds it. A
// server's own traffic is a few hundred bytes a set-up, and a line state per
// byte at 115200 is 80 KB/s.
constexpr std::int64_t kCommandBytesPerSecond = 256 * 1024;
constexpr std::int64_t kCommandBurstNs = 20'000'000;
// What a server may answer for its rate: beyond it, the value is no port's.
constexpr std::uint32_t kSlowestBaud = 50;
constexpr std::uint32_t kFastestBaud = 4'000'000;
// Refusals of the server's values are told once each, up to this many.
constexpr std::size_t kRefusalsTold = 32;
// While the control queue has no room for the replies a read could ask, the socket is left
// unread and looked at again after this long. The UART's own room is pushed.
constexpr int kHoldBackMs = FdReader::kHoldBackMs;
constexpr std::size_t kMinRoomToRead = FdReader::kMinRoomToRead;
constexpr std::size_t kReadChunk = 1024;  // a socket's reads carry Telnet commands too
constexpr int kIdlePollMs = FdReader::kIdlePollMs;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct PendingSettings {
    LineFormat asked;
    std::int64_t sentNs;
    std::optional<std::uint32_t> baud;
    std::optional<int> dataBits;
    std::optional<std::uint8_t> parity;    // as coded
    std::optional<std::uint8_t> stopBits;  // as coded
    bool complete() const { return baud && dataBits && parity && stopBits; }
};

struct PendingControl {
    std::uint8_t value;
    std::int64_t sentNs;
};

// Why a line holds TEMT's bytes back, as transmitterBusy reads it.
enum class Hold : std::uint8_t { None, Suspended, NotRead };

std::string controlText(std::uint8_t value) {
    switch (value) {
        case comport::kDtrOn: return "DTR on";
        case comport::kDtrOff: return "DTR off";
        case comport::kRtsOn: return "RTS on";
        case comport::kRtsOff: return "RTS off";
    }
    return "control value " + std::to_string(value);
}

}  // namespace

struct RemoteLine::Impl final : telnet::ParserSink {
    Impl(Clock& c, Protocol p, LineAddress a) : clock(c), protocol(p), address(std::move(a)), name(address.text()) {}

    Clock& clock;
    const Protocol protocol;
    const LineAddress address;
    const std::string name;
    LineReceiver* receiver = nullptr;
    std::thread io;
    int sock = -1;
    WakeFd wake;  // the hooks' nudge, the UART's room, and the stop
    RoomWait roomWait;

    // --- shared with the hooks, under outLock (a leaf: nothing else is taken under it) ---
    std::mutex outLock;
    std::string outbox;          // encoded, in the order the UART made it
    std::size_t outboxData = 0;  // data bytes in it
    // The control queue: every Telnet answer and port command not in the socket
    // yet, held within RemoteLine::kControlQueueBound, whatever the server does.
    std::string preamble;           // what the server's agreement to the com port option sends first
    std::size_t outboxControl = 0;  // port commands in the outbox
    std::size_t threadControl = 0;  // the thread's: its replies and what it is writing
    std::size_t readReserve = 0;    // room the read under way may still take with its replies
    bool controlOverflow = false;   // a port command found no room: the server reads nothing
    bool linkUpLocked = false;      // the outbox goes to a server that takes it
    bool comPortOn = false;         // and the server agreed to COM-PORT-OPTION
    bool ioSleeping = false;        // the thread waits for a nudge
    bool haveFormat = false;
    LineFormat wanted;
    bool dtr = false;
    bool rts = false;
    std::optional<LineFormat> lastSent;  // on this connection, and not contradicted
    std::deque<PendingSettings> pendingSettings;
    // The settings the server answered last, and why its port does not run at them (or empty);
    // waited for on settingsAnswered by whoever set the line.
    std::optional<LineFormat> answeredFor;
    std::string answeredRefusal;
    std::condition_variable settingsAnswered;
    std::deque<PendingControl> pendingControls;
    bool controlsUnanswered = false;  // the server does not answer SET-CONTROL
    bool localNoted = false;          // raw TCP: told that rate and modem lines stay here
    std::vector<std::string> noticesFromHooks;

    // --- read by transmitterBusy without a lock ---
    std::atomic<bool> up{false};
    TransmitLedger ledger;  // unwritten: not yet in the socket; confirmed: the server's shift register empty
    std::atomic<std::int64_t> charNs{0};
    // The socket was left unread a while for want of room: what it held came back to back.
    bool heldForRoom = false;
    bool readAfterHold = false;
    std::atomic<bool> reportsShiftEmpty{false};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint8_t> modem{0};
    std::atomic<Hold> hold{Hold::None};
    std::atomic<std::int64_t> heldSinceNs{0};  // line clock
    std::atomic<std::int64_t> lastGivenNs{0};  // the last byte's stop bit, line clock
    std::atomic<bool> holdOutwaited{false};    // TEMT stopped waiting for held bytes
    std::atomic<std::size_t> controlNow{0};
    std::atomic<std::size_t> controlHigh{0};
    std::atomic<std::uint64_t> bytesIn{0};

    // --- the I/O thread's own ---
    telnet::Parser parser;
    telnet::Negotiator negotiator{{telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPortOption},
                                  {telnet::kBinary, telnet::kSuppressGoAhead}};
    Reconnects reconnects;
    std::int64_t negotiationDeadlineNs = 0;
    bool negotiating = false;
    bool suspended = false;   // the server asked us to hold our bytes
    bool socketFull = false;  // the last write found no room
    std::string sending;      // taken from the outbox, being written
    std::size_t sendingData = 0;
    std::size_t sendingControl = 0;
    std::size_t sent = 0;
    std::size_t wireDataIn = 0;        // bytes the read under way carried as data, IAC IAC as two
    std::int64_t commandBudgetNs = 0;  // steady time up to which the command budget is spent
    std::optional<std::int64_t> fullSinceNs;
    bool suspensionNoted = false;  // on this connection
    bool heldNoted[3] = {};        // on this connection, by Hold
    std::set<std::string> refusalsTold;
    bool binaryRefusalNoted = false;
    bool comPortRefusalNoted = false;
    bool settingsUnconfirmedNoted = false;
    std::string lastDifferenceTold;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> controlDifferencesTold;

    LineNotes notes;

    void note(const std::string& text) { notes.note(text); }

    void note(const std::optional<std::string>& text) {
        if (text) note(*text);
    }

    // --- connecting ---

    std::string server() const { return "The port server at " + name; }

    // A new connection within the bound, or -1 and why.
    int connectOnce(std::string& why) {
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

    // 0 once connected, else the error (ETIMEDOUT past the bound, EINTR when stopping).
    int waitConnected(int fd) {
        const std::int64_t deadline = steadyNs() + std::int64_t{kConnectTimeoutMs} * 1'000'000;
        for (;;) {
            const std::int64_t left = deadline - steadyNs();
            if (left <= 0) return ETIMEDOUT;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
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

    std::string connectFailure(int error) const {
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
                return server() + " cannot be reached: " + std::strerror(error) +
                       " (check the address and the network)";
            default: return "Cannot connect to the port server at " + name + ": " + std::strerror(error);
        }
    }

    // A connection is there: start its session.
    void begin(int fd) {
        sock = fd;
        reconnects.connected(steadyNs());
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
        negotiationDeadlineNs = steadyNs() + kNegotiationBoundNs;
    }

    // The hooks' bytes go out from here on; with the com port option, the
    // settings and modem lines the UART has now go first. A server that agrees
    // again (after a DONT) gets them again in place of any it has not read yet:
    // they never stack.
    void linkUp(bool withComPort) {
        negotiating = false;
        std::lock_guard g(outLock);
        comPortOn = withComPort;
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

    // --- the control queue; outLock held ---

    std::size_t controlQueued() const { return threadControl + preamble.size() + outboxControl; }

    // The thread brings threadControl up to date first.
    void recordControl() {
        const std::size_t n = controlQueued();
        controlNow = n;
        if (n > controlHigh.load()) controlHigh = n;
    }

    // Room left for the replies of what is read next: a preamble may still come on top.
    std::size_t controlRoomToRead() const {
        const std::size_t used = controlQueued() + readReserve - preamble.size() + kPreambleBound;
        return used >= RemoteLine::kControlQueueBound ? 0 : RemoteLine::kControlQueueBound - used;
    }

    // A port command from the hooks, in order with the data; false where the
    // queue has no room for it, and then the server is dropped: it reads nothing,
    // and the next connection is sent the line as it is.
    bool commandToOutbox(const std::string& command) {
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

    void settingsAsked(const LineFormat& f) {
        pendingSettings.push_back({f, steadyNs(), {}, {}, {}, {}});
        lastSent = f;
    }

    void controlAsked(std::uint8_t value) {
        if (!controlsUnanswered) pendingControls.push_back({value, steadyNs()});
    }

    void queueSettings(const LineFormat& f) {
        if (commandToOutbox(comport::SettingsCommands(f))) settingsAsked(f);
    }

    void queueControl(std::uint8_t value) {
        if (commandToOutbox(comport::Command(comport::kSetControl, {value}))) controlAsked(value);
    }

    void linkDown(const std::string& why) {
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
        note(reconnects.broke(steadyNs(), why));
    }

    // --- Telnet negotiation ---

    void negotiation(std::uint8_t verb, std::uint8_t option) override {
        if (protocol != Protocol::Rfc2217) return;
        using Change = telnet::Negotiator::Change;
        const telnet::Negotiator::Outcome o = negotiator.received(verb, option);
        if (o.change == Change::None) return;
        const bool ours = o.side == telnet::Negotiator::Side::Us;
        if (ours && option == telnet::kComPortOption) {
            if (o.change == Change::On)
                linkUp(true);
            else
                comPortRefused();
        }
        if (option == telnet::kBinary && o.change == Change::Off && !binaryRefusalNoted) {
            binaryRefusalNoted = true;
            note(server() + " refuses binary transmission (Telnet BINARY): a byte 0x0D may be changed on the way");
        }
    }

    void comPortRefused() {
        if (negotiating) linkUp(false);
        {
            std::lock_guard g(outLock);
            comPortOn = false;
            preamble.clear();  // for an option now off
            recordControl();
        }
        comPortMissing("refuses the com port option (RFC 2217)");
    }

    void comPortMissing(const std::string& how) {
        if (comPortRefusalNoted) return;
        comPortRefusalNoted = true;
        note(server() + " " + how +
             ": bytes go both ways, but the rate, format, DTR and RTS stay here (for ser2net, give the "
             "accepter as telnet(rfc2217),tcp,PORT; for a raw port use --line tcp)");
    }

    // --- what comes in ---

    void data(const std::uint8_t* bytes, std::size_t count) override {
        wireDataIn += count + static_cast<std::size_t>(std::count(bytes, bytes + count, kIac));
        receiver->receive({{bytes, count}, clock.nowNs(), LineInput::Timing::Read, 0, readAfterHold});
    }

    void subnegotiation(std::uint8_t option, const std::uint8_t* payload, std::size_t count) override {
        if (protocol != Protocol::Rfc2217 || option != telnet::kComPortOption || count == 0) return;
        const std::uint8_t code = payload[0];
        const std::uint8_t* value = payload + 1;
        const std::size_t n = count - 1;
        if (code < comport::kServerOffset) return;  // a client's command: not for us
        switch (code - comport::kServerOffset) {
            case comport::kSetBaudrate:
                if (n >= 4) {
                    const std::uint32_t baud = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                                               std::uint32_t{value[2]} << 8 | value[3];
                    const bool fits = baud >= kSlowestBaud && baud <= kFastestBaud;
                    settingsAnswer(
                        [](const PendingSettings& p) { return !p.baud; },
                        [&](PendingSettings& p) { p.baud = fits ? baud : p.asked.baud; },
                        fits ? "" : "SET-BAUDRATE with " + std::to_string(baud) + " baud, outside 50 to 4,000,000");
                }
                break;
            case comport::kSetDatasize:
                if (n >= 1) {
                    const bool fits = value[0] >= 5 && value[0] <= 8;
                    settingsAnswer(
                        [](const PendingSettings& p) { return !p.dataBits; },
                        [&](PendingSettings& p) { p.dataBits = fits ? value[0] : p.asked.dataBits; },
                        fits ? "" : "SET-DATASIZE with " + std::to_string(value[0]) + " data bits, outside 5 to 8");
                }
                break;
            case comport::kSetParity:
                if (n >= 1) {
                    const bool fits = comport::ParityFromCode(value[0]).has_value();
                    settingsAnswer([](const PendingSettings& p) { return !p.parity; },
                                   [&](PendingSettings& p) { p.parity = value[0]; },
                                   fits ? ""
                                        : "SET-PARITY with code " + std::to_string(value[0]) +
                                              ", which is no parity in RFC 2217 (1 to 5)");
                }
                break;
            case comport::kSetStopsize:
                if (n >= 1) {
                    const bool fits = comport::StopFromCode(value[0]).has_value();
                    settingsAnswer([](const PendingSettings& p) { return !p.stopBits; },
                                   [&](PendingSettings& p) { p.stopBits = value[0]; },
                                   fits ? ""
                                        : "SET-STOPSIZE with code " + std::to_string(value[0]) +
                                              ", which is no stop size in RFC 2217 (1 to 3)");
                }
                break;
            case comport::kSetControl:
                if (n >= 1) controlAnswer(value[0]);
                break;
            case comport::kNotifyLinestate:
                if (n >= 1) lineState(value[0]);
                break;
            case comport::kNotifyModemstate:
                if (n >= 1) modem = value[0];
                break;
            case comport::kFlowcontrolSuspend: suspend(true); break;
            case comport::kFlowcontrolResume: suspend(false); break;
            default: break;  // masks and purges acknowledged: nothing to check
        }
    }

    // An answer fills the oldest settings asked that lacks it; all four in, they
    // are compared with what was asked, and a difference is told once. A value
    // no port has (`refusal` says which) is refused: what was asked stands for it,
    // in the line's timing too, and the refusal is told once.
    template <class Lacks, class Fill>
    void settingsAnswer(Lacks lacks, Fill fill, const std::string& refusal) {
        std::optional<std::string> told, refusedTold;
        {
            std::lock_guard g(outLock);
            const auto it = std::find_if(pendingSettings.begin(), pendingSettings.end(), lacks);
            if (it == pendingSettings.end()) return;  // unasked: another client's change
            fill(*it);
            if (!refusal.empty()) {
                lastSent.reset();  // asked again at the next close of the latch
                if (refusalsTold.size() < kRefusalsTold && refusalsTold.insert(refusal).second)
                    refusedTold = server() + " answered " + refusal + ": refused; the line keeps " +
                                  LineFormatText(it->asked) + " as set";
            }
        }
        if (refusedTold) note(*refusedTold);
        {
            std::lock_guard g(outLock);
            if (pendingSettings.empty() || !pendingSettings.front().complete()) return;
            const PendingSettings p = pendingSettings.front();
            pendingSettings.pop_front();
            // A server answers with what its port runs at when it answers (ser2net applies
            // them one after the other): only the answer to the last settings asked counts.
            if (!pendingSettings.empty()) return;
            LineFormat got = p.asked;
            got.baud = *p.baud;
            got.dataBits = *p.dataBits;
            got.parity = comport::ParityFromCode(*p.parity).value_or(p.asked.parity);
            got.stopBits = comport::StopFromCode(*p.stopBits).value_or(p.asked.stopBits);
            charNs = CharacterTimeAtRateNs(got);
            answeredFor = p.asked;
            // A rate near the one asked (within 2 %) still carries the frames; another shape does not.
            const std::uint64_t asked = p.asked.baud;
            const bool rateAgrees =
                std::uint64_t{got.baud} * 50 >= asked * 49 && std::uint64_t{got.baud} * 50 <= asked * 51;
            answeredRefusal =
                FrameShapeText(got) != FrameShapeText(p.asked)
                    ? "the port server at " + name + " runs its port at " + FrameShapeText(got)
                : !rateAgrees ? "the port server at " + name + " runs its port at " + std::to_string(got.baud) + " baud"
                              : std::string();
            settingsAnswered.notify_all();
            if (got == p.asked) return;
            lastSent.reset();  // asked again at the next close of the latch
            const std::string text =
                server() + " runs its port at " + LineFormatText(got) + ", not " + LineFormatText(p.asked) + " as set";
            if (text != lastDifferenceTold) told = text;
            lastDifferenceTold = text;
        }
        if (told) note(*told);
    }

    void controlAnswer(std::uint8_t value) {
        std::optional<std::string> told;
        {
            std::lock_guard g(outLock);
            if (pendingControls.empty()) return;
            const PendingControl asked = pendingControls.front();
            pendingControls.pop_front();
            if (asked.value == value) return;
            const std::pair<std::uint8_t, std::uint8_t> difference{asked.value, value};
            if (std::find(controlDifferencesTold.begin(), controlDifferencesTold.end(), difference) !=
                controlDifferencesTold.end())
                return;
            controlDifferencesTold.push_back(difference);
            told = server() + " answered " + controlText(value) + " when asked for " + controlText(asked.value);
        }
        note(*told);
    }

    // What the UART sends waits here while the server has the flow suspended.
    void suspend(bool on) {
        if (on == suspended) return;
        suspended = on;
        updateHold();
        if (!on) {
            // The commands held with the data leave now: their answers are due from now.
            std::lock_guard g(outLock);
            const std::int64_t now = steadyNs();
            for (PendingSettings& p : pendingSettings) p.sentNs = std::max(p.sentNs, now);
            for (PendingControl& p : pendingControls) p.sentNs = std::max(p.sentNs, now);
        }
        if (on && !suspensionNoted) {
            suspensionNoted = true;
            note(server() +
                 " suspended the flow (RFC 2217 FLOWCONTROL-SUSPEND): what the UART sends waits here "
                 "until it resumes");
        }
    }

    void updateHold() {
        const Hold now = suspended ? Hold::Suspended : socketFull ? Hold::NotRead : Hold::None;
        if (now == hold.load()) return;
        if (now != Hold::None) {
            heldSinceNs = clock.nowNs();
            holdOutwaited = false;
        }
        hold = now;
    }

    // TEMT stopped waiting for bytes the server holds: told once a connection for each cause.
    void noteHoldOutwaited() {
        if (!holdOutwaited.exchange(false)) return;
        const Hold h = hold.load();
        if (h == Hold::None || heldNoted[static_cast<int>(h)]) return;
        heldNoted[static_cast<int>(h)] = true;
        const std::size_t n = ledger.unwritten();
        const std::string waiting = n == 1 ? std::string("byte the UART sent, which goes")
                                           : std::to_string(n) + " bytes the UART sent, which go";
        if (h == Hold::Suspended)
            note(server() +
                 " has not resumed the flow it suspended (FLOWCONTROL-SUSPEND): TEMT no longer waits for the " +
                 waiting + " when it resumes");
        else
            note(server() + " takes none of what it is sent: TEMT no longer waits for the " + waiting +
                 " if it reads again");
    }

    void lineState(std::uint8_t state) {
        if (const std::uint8_t errors = state & comport::kLineErrors) receiver->lineError(errors);
        if (state & comport::kLineShiftRegisterEmpty) {
            ledger.confirmed(ledger.batches());
            reportsShiftEmpty = true;
        }
    }

    // Acknowledgements that did not come within their bounds; none is due while
    // the flow is suspended, as the commands wait with the data.
    void checkBounds(std::int64_t now) {
        bool controlsLate = false, settingsLate = false;
        if (!suspended) {
            std::lock_guard g(outLock);
            if (!controlsUnanswered && !pendingControls.empty() &&
                now - pendingControls.front().sentNs > kControlAckBoundNs) {
                controlsUnanswered = true;
                pendingControls.clear();
                controlsLate = true;
            }
            if (!pendingSettings.empty() && now - pendingSettings.front().sentNs > kSettingsAckBoundNs) {
                pendingSettings.clear();
                settingsAnswered.notify_all();
                settingsLate = !settingsUnconfirmedNoted;
                settingsUnconfirmedNoted = true;
            }
        }
        if (controlsLate)
            note(server() +
                 " does not answer DTR and RTS changes (RFC 2217 SET-CONTROL): its port may have no modem lines, "
                 "as a pseudo-terminal has none; bytes still go both ways");
        if (settingsLate)
            note(server() + " does not confirm the rate and format it was asked for; they may not be in force");
        if (negotiating && now > negotiationDeadlineNs) {
            linkUp(false);
            comPortMissing("does not answer the com port option (RFC 2217)");
        }
    }

    std::int64_t nextBoundNs() {
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        if (negotiating) next = negotiationDeadlineNs;
        if (suspended) return next;
        std::lock_guard g(outLock);
        if (!controlsUnanswered && !pendingControls.empty())
            next = std::min(next, pendingControls.front().sentNs + kControlAckBoundNs + 1);
        if (!pendingSettings.empty()) next = std::min(next, pendingSettings.front().sentNs + kSettingsAckBoundNs + 1);
        return next;
    }

    // --- the thread ---

    bool waitForStop(std::int64_t ns) {
        const std::int64_t end = steadyNs() + ns;
        for (std::int64_t left; !wake.stopping() && (left = end - steadyNs()) > 0;) {
            pollfd p{wake.fd(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left / 1'000'000 + 1)) > 0) wake.take();
        }
        return wake.stopping();
    }

    void reconnect() {
        while (!wake.stopping()) {
            if (waitForStop(reconnects.nextDelayNs())) return;
            note(reconnects.due(steadyNs()));
            std::string why;
            const int fd = connectOnce(why);
            if (fd >= 0) {
                note(reconnects.back("The connection to the port server at " + name + " is back"));
                begin(fd);
                return;
            }
            if (!wake.stopping()) note(reconnects.failed(why));
        }
    }

    // A frame goes to the socket whole, so the server's UART never runs dry inside it: the bytes
    // wait until the part's transmitter has been quiet for a character past the last stop bit.
    // The part is asked to play its events up to now, as nobody else may look at it before the
    // frame is over. One send a frame also costs the machine a fraction of one send a byte.
    void gather() {
        if (receiver)
            WaitForQuietTransmitter(clock, *receiver, charNs.load(), lastGivenNs, [this] { return wake.stopping(); });
    }

    // Writes what can go now; false when the connection broke (and why).
    bool writeSome(std::string& why) {
        if (sending.empty()) {
            bool data;
            {
                std::lock_guard g(outLock);
                data = outboxData > 0 && !suspended;
            }
            if (data) gather();
            std::lock_guard g(outLock);
            // Our answers and the preamble go even while the server has the data suspended.
            negotiator.takeReplies(sending);
            sending += preamble;
            preamble.clear();
            sendingControl = sending.size();
            if (!suspended && !outbox.empty()) {
                sending += outbox;
                sendingData = outboxData;
                sendingControl += outboxControl;
                outbox.clear();
                outboxData = outboxControl = 0;
            }
            threadControl = sendingControl;
            sent = 0;
        }
        while (sent < sending.size()) {
            const ssize_t n = send(sock, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                reconnects.carried();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                socketFull = sendingData > 0;
                updateHold();
                return true;
            }
            why = brokenText(n < 0 ? errno : ECONNRESET);
            return false;
        }
        socketFull = false;
        updateHold();
        if (!sending.empty()) {
            if (sendingData > 0) {
                ledger.onTheWay(sendingData, clock.nowNs(), charNs.load());
                ledger.batchDone(sendingData);
            }
            sending.clear();
            sendingData = sendingControl = 0;
            sent = 0;
            std::lock_guard g(outLock);
            threadControl = negotiator.replies().size();
            recordControl();
        }
        return true;
    }

    std::string brokenText(int error) const {
        if (error == ECONNRESET || error == EPIPE)
            return "The connection to the port server at " + name + " was reset (the server stopped or restarted)";
        return "The connection to the port server at " + name + " broke: " + std::strerror(error);
    }

    // How much may be read before the replies are sent: with RFC 2217, no more
    // than the control queue could answer.
    std::size_t controlRoomForReplies() {
        if (protocol == Protocol::RawTcp) return kReadChunk;
        std::lock_guard g(outLock);
        // Each byte read asks for at most one byte of reply (two more end a negotiation begun before).
        const std::size_t control = controlRoomToRead();
        return std::min(negotiator.inputRoom(), control > 2 ? control - 2 : 0);
    }

    // Reads up to `room` bytes; false when the connection ended (and why).
    bool readSome(std::size_t room, std::string& why) {
        std::uint8_t buf[kReadChunk];
        if (protocol == Protocol::Rfc2217) {
            std::lock_guard g(outLock);
            readReserve = room + 2;
        }
        const ssize_t n = recv(sock, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        const int error = errno;
        if (n > 0) {
            readAfterHold = heldForRoom;
            heldForRoom = false;
            bytesIn += static_cast<std::uint64_t>(n);
            reconnects.carried();
            if (protocol == Protocol::RawTcp) {
                data(buf, static_cast<std::size_t>(n));
                return true;
            }
            wireDataIn = 0;
            parser.feed(buf, static_cast<std::size_t>(n), *this);
            // (a pair split between two reads counts its first half as a command)
            spendCommandBudget(static_cast<std::size_t>(n) - std::min(wireDataIn, static_cast<std::size_t>(n)));
        }
        if (protocol == Protocol::Rfc2217) {
            std::lock_guard g(outLock);
            readReserve = 0;
            threadControl = negotiator.replies().size() + sendingControl;
            recordControl();
        }
        if (n > 0 || (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))) return true;
        why = n == 0 ? server() + " closed the connection (stopped, restarted, or another client took the port)"
                     : brokenText(error);
        return false;
    }

    void spendCommandBudget(std::size_t commandBytes) {
        const std::int64_t now = steadyNs();
        commandBudgetNs = std::max(commandBudgetNs, now - kCommandBurstNs) +
                          static_cast<std::int64_t>(commandBytes) * kNsPerSecond / kCommandBytesPerSecond;
    }

    // A server that leaves the control queue full, or overflows it, reads nothing: dropped.
    bool keepsControlFull(std::int64_t now, bool full, std::string& why) {
        bool overflow;
        std::size_t queued;
        {
            std::lock_guard g(outLock);
            overflow = controlOverflow;
            queued = controlQueued();
        }
        if (!full && !overflow) {
            fullSinceNs.reset();
            return false;
        }
        if (!fullSinceNs) fullSinceNs = now;
        if (!overflow && now - *fullSinceNs < kFullBoundNs) return false;
        why = server() + " reads nothing of what it is sent: " + std::to_string(queued) +
              " bytes of Telnet answers and port commands " +
              (overflow ? std::string("filled the queue for it") : "have waited for it for 2 s") +
              "; the connection is dropped";
        return true;
    }

    void run() {
        pthread_setname_np(pthread_self(), "remote-line");
        while (!wake.stopping()) {
            if (sock < 0) {
                reconnect();
                continue;
            }
            std::vector<std::string> fromHooks;
            bool haveOutput;
            {
                std::lock_guard g(outLock);
                fromHooks.swap(noticesFromHooks);
                haveOutput = !sending.empty() || !negotiator.replies().empty() || !preamble.empty() ||
                             (!suspended && !outbox.empty());
                ioSleeping = !haveOutput;
            }
            for (const std::string& text : fromHooks) note(text);
            const std::int64_t now = steadyNs();
            note(reconnects.due(now));
            noteHoldOutwaited();
            // Reading stops while the control queue is full: a server cannot make us read faster than we answer.
            const std::size_t controlRoom = controlRoomForReplies();
            // Held for the UART's room, the thread sleeps until the UART's push wakes it.
            const bool uartRoom = roomWait.fits(*receiver);
            const std::size_t readRoom = std::min({receiver->inputRoom(), kReadChunk, controlRoom});
            std::string why;
            if (keepsControlFull(now, controlRoom < kMinRoomToRead, why)) {
                linkDown(why);
                continue;
            }
            const bool overBudget = commandBudgetNs > now;
            const bool wantRead = uartRoom && readRoom >= kMinRoomToRead && !overBudget;
            if (!uartRoom || readRoom < kMinRoomToRead) heldForRoom = true;
            std::int64_t timeoutNs = std::int64_t{wantRead || !uartRoom ? kIdlePollMs : kHoldBackMs} * 1'000'000;
            if (overBudget) timeoutNs = std::min(timeoutNs, commandBudgetNs - now);
            timeoutNs = std::clamp<std::int64_t>(nextBoundNs() - now, 0, timeoutNs);
            pollfd fds[2] = {{sock, static_cast<short>((wantRead ? POLLIN : 0) | (haveOutput ? POLLOUT : 0)), 0},
                             {wake.fd(), POLLIN, 0}};
            const int r = poll(fds, 2, static_cast<int>((timeoutNs + 999'999) / 1'000'000));
            {
                std::lock_guard g(outLock);
                ioSleeping = false;
            }
            if (r < 0 && errno != EINTR) break;
            if (wake.stopping()) break;
            if (r > 0 && fds[1].revents) {
                wake.take();
            }
            bool fine = true;
            const short events = r > 0 ? fds[0].revents : 0;
            if (events & POLLERR) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len);
                why = brokenText(error ? error : ECONNRESET);
                fine = false;
            } else if ((events & (POLLIN | POLLHUP)) && wantRead) {
                fine = readSome(readRoom, why);
            } else if (events & POLLHUP) {
                // Ended, with bytes still unread that the UART has no room for yet.
                if (wake.waitForStop(std::int64_t{kHoldBackMs} * 1'000'000)) break;
                continue;
            }
            if (fine) fine = writeSome(why);
            if (!fine) {
                linkDown(why);
                continue;
            }
            checkBounds(steadyNs());
        }
    }

    // From the hooks, outLock held: wakes the thread if it waits for a nudge.
    void nudge() {
        if (!ioSleeping) return;
        ioSleeping = false;
        wake.nudge();
    }

    void noteLocal() {
        if (localNoted) return;
        localNoted = true;
        noticesFromHooks.push_back("The raw TCP line to " + name +
                                   " carries bytes only: the rate, format, DTR and RTS stay in the emulated UART; "
                                   "set the port's own at the server (for ser2net, in the connector, such as "
                                   "115200n81)");
        nudge();
    }
};

RemoteLine::RemoteLine(Clock& clock, Protocol protocol, const std::string& address)
    : impl_(std::make_unique<Impl>(clock, protocol, ParseLineAddress(address))) {
    Impl& p = *impl_;
    p.wake.open("remote line");
    std::string why;
    const int fd = p.connectOnce(why);
    if (fd < 0) throw Exception(why);
    p.begin(fd);
}

RemoteLine::~RemoteLine() {
    Impl& p = *impl_;
    p.wake.stop();
    if (p.io.joinable()) p.io.join();
    if (p.sock >= 0) close(p.sock);
}

void RemoteLine::setNoteHandler(NoteHandler handler) { impl_->notes.setHandler(std::move(handler)); }

void RemoteLine::connect(LineReceiver* receiver) {
    Impl& p = *impl_;
    if (p.io.joinable() || !receiver) return;
    p.receiver = receiver;
    // Ordinary priority, as the device line's threads: the network is not the UART.
    p.io = std::thread([&p] { p.run(); });
}

// The hooks below run with the UART's lock held: they only queue for the thread.
void RemoteLine::transmit(std::uint8_t byte, std::int64_t, std::int64_t endNs) {
    Impl& p = *impl_;
    std::lock_guard g(p.outLock);
    p.lastGivenNs = endNs;
    if (!p.linkUpLocked || !p.io.joinable() || p.outbox.size() >= kOutboxLimit) {
        ++p.dropped;  // a wire with nothing at its end
        return;
    }
    if (p.protocol == Protocol::Rfc2217)
        telnet::AppendData(p.outbox, &byte, 1);
    else
        p.outbox += static_cast<char>(byte);
    ++p.outboxData;
    p.ledger.given();
    p.nudge();
}

void RemoteLine::lineSettings(const LineFormat& f) {
    Impl& p = *impl_;
    p.charNs = CharacterTimeNs(f);
    std::lock_guard g(p.outLock);
    p.haveFormat = true;
    p.wanted = f;
    if (p.protocol == Protocol::RawTcp) {
        p.noteLocal();
        return;
    }
    // Set closes the latch twice with the same values: what the server has already
    // been asked for (and has not contradicted) is not asked again.
    if (!p.comPortOn || p.lastSent == f) return;
    p.queueSettings(f);
}

std::string RemoteLine::formatRefusal(const LineFormat&, std::int64_t waitNs) {
    Impl& p = *impl_;
    std::unique_lock g(p.outLock);
    // Raw TCP, a server without the com port option or one that confirms no settings (told once):
    // the port's format is not ours to know.
    if (!p.comPortOn || !p.haveFormat || p.settingsUnconfirmedNoted) return {};
    const bool answered = p.settingsAnswered.wait_for(g, std::chrono::nanoseconds(waitNs), [&] {
        return !p.comPortOn || p.wake.stopping() || (p.pendingSettings.empty() && p.answeredFor == p.wanted);
    });
    return answered && p.answeredFor == p.wanted ? p.answeredRefusal : std::string();
}

void RemoteLine::modemControl(bool dtr, bool rts) {
    Impl& p = *impl_;
    std::lock_guard g(p.outLock);
    const bool dtrChanged = dtr != p.dtr, rtsChanged = rts != p.rts;
    p.dtr = dtr;
    p.rts = rts;
    if (p.protocol == Protocol::RawTcp) {
        p.noteLocal();
        return;
    }
    if (!p.comPortOn) return;
    if (dtrChanged) p.queueControl(dtr ? comport::kDtrOn : comport::kDtrOff);
    if (rtsChanged) p.queueControl(rts ? comport::kRtsOn : comport::kRtsOff);
}

void RemoteLine::fifoCleared(bool receive, bool transmit) {
    Impl& p = *impl_;
    std::lock_guard g(p.outLock);
    if (!p.comPortOn) return;
    // The server's receive buffer holds what its port received for us: our receive FIFO's side.
    const std::uint8_t what = receive && transmit ? comport::kPurgeBoth
                              : receive           ? comport::kPurgeReceive
                                                  : comport::kPurgeTransmit;
    p.commandToOutbox(comport::Command(comport::kPurgeData, {what}));
}

void RemoteLine::roomFreed() {
    if (impl_->receiver) impl_->roomWait.freed(*impl_->receiver, impl_->wake);
}

bool RemoteLine::transmitterBusy() {
    Impl& p = *impl_;
    if (!p.up.load()) return false;  // a wire with nothing at its end
    const std::int64_t now = p.clock.nowNs();
    if (p.ledger.unwritten() > 0) {
        // Bytes the server holds back are its doing, not the UART's: waited for within a bound.
        if (p.hold.load() == Hold::None) return true;
        if (now - std::max(p.heldSinceNs.load(), p.lastGivenNs.load()) < kHeldWaitNs) return true;
        p.holdOutwaited = true;
        return false;
    }
    const std::int64_t wireEnd = p.ledger.wireEndNs();
    if (now < wireEnd) return true;
    // A server that tells when its transmitter is empty is waited for, within a bound.
    return p.reportsShiftEmpty.load() && p.ledger.unconfirmed() && now < wireEnd + kShiftEmptyWaitNs;
}

const std::string& RemoteLine::address() const { return impl_->name; }

bool RemoteLine::linkUp() const { return impl_->up.load(); }

std::uint64_t RemoteLine::droppedCount() const { return impl_->dropped.load(); }

std::size_t RemoteLine::controlQueued() const { return impl_->controlNow.load(); }

std::size_t RemoteLine::controlQueueHighWater() const { return impl_->controlHigh.load(); }

std::uint64_t RemoteLine::bytesReceived() const { return impl_->bytesIn.load(); }

std::size_t RemoteLine::unsentCount() const { return impl_->ledger.unwritten(); }

std::uint8_t RemoteLine::modemState() const { return impl_->modem.load(); }

}  // namespace tarvix
