// line: inside the remote line: the session with the port server that its thread runs, shared by the files that
// connect it, answer its RFC 2217 negotiation and carry its bytes.
#pragma once

#include "line/com_port.h"
#include "line/fd_line.h"
#include "line/hold_back_reader.h"
#include "line/line_address.h"
#include "line/reconnects.h"
#include "line/remote_line.h"
#include "line/telnet.h"
#include "uart/line_format.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvix {

namespace remote {

// A connect that takes longer than this has failed: a host that drops packets.
inline constexpr int kConnectTimeoutMs = 3000;
// A server that has not agreed to COM-PORT-OPTION by then does not speak it.
inline constexpr std::int64_t kNegotiationBoundNs = 2'000'000'000;
// SET-CONTROL is answered at once where the port has modem lines (ser2net on a
// pseudo-terminal never answers it): waiting longer would only delay the note.
inline constexpr std::int64_t kControlAckBoundNs = 500'000'000;
inline constexpr std::int64_t kSettingsAckBoundNs = 2'000'000'000;
// A server that reports its transmitter empty is waited for no longer than this
// beyond the line time of what it was given.
inline constexpr std::int64_t kShiftEmptyWaitNs = 200'000'000;
// Bytes waiting for the socket beyond this are dropped: the server takes none.
inline constexpr std::size_t kOutboxLimit = 65536;
inline constexpr int kSocketSendBuffer = 65536;
// Bytes the server holds back (a suspended flow, or a connection it does not
// read) hold TEMT no longer than this after the last of them was given: well
// within the UART's own bound of a second, so the wait never ends as a UART's failure.
inline constexpr std::int64_t kHeldWaitNs = 500'000'000;
// The settings, modem lines and masks sent when the server agrees to the com
// port option: 64 bytes at most with every 0xFF doubled.
inline constexpr std::size_t kPreambleBound = 128;
// A server that leaves the control queue full this long does not read: dropped.
inline constexpr std::int64_t kFullBoundNs = 2'000'000'000;
// Telnet commands read beyond this rate wait in the socket, so a server that
// floods negotiations or line states cannot keep the line busy. Data costs
// nothing, a 0xFF doubled as IAC IAC included: the UART's room bounds it. A
// server's own traffic is a few hundred bytes a set-up, and a line state per
// byte at 115200 is 80 KB/s.
inline constexpr std::int64_t kCommandBytesPerSecond = 256 * 1024;
inline constexpr std::int64_t kCommandBurstNs = 20'000'000;
// What a server may answer for its rate: beyond it, the value is no port's.
inline constexpr std::uint32_t kSlowestBaud = 50;
inline constexpr std::uint32_t kFastestBaud = 4'000'000;
// Refusals of the server's values are told once each, up to this many.
inline constexpr std::size_t kRefusalsTold = 32;
inline constexpr std::size_t kReadChunk = 1024;  // a socket's reads carry Telnet commands too
inline constexpr std::string_view kDtrDropNote = "DTR low is sent to the port server at ";

// A command's answer is due from when it went into the socket, not from when the UART asked it: a
// thread of ours that is late to write it is not the server's delay.
inline constexpr std::int64_t kNotSentYet = std::numeric_limits<std::int64_t>::max();

struct PendingSettings {
    LineFormat asked;
    std::int64_t sentNs;  // real time, or kNotSentYet
    std::optional<std::uint32_t> baud;
    std::optional<int> dataBits;
    std::optional<std::uint8_t> parity;    // as coded
    std::optional<std::uint8_t> stopBits;  // as coded
    bool complete() const { return baud && dataBits && parity && stopBits; }
};

// What a DTR drop after a frame was timed by.
enum class DtrDrop : std::uint8_t { None, Modelled, Reported, NotReported };

struct PendingControl {
    std::uint8_t value;
    std::int64_t sentNs;  // real time, or kNotSentYet
    DtrDrop dtrDrop = DtrDrop::None;
};

// Why a line holds TEMT's bytes back, as transmitterBusy reads it.
enum class Hold : std::uint8_t { None, Suspended, NotRead };

}  // namespace remote

struct RemoteLine::Impl final : HoldBackReader, telnet::ParserSink {
    using PendingSettings = remote::PendingSettings;
    using PendingControl = remote::PendingControl;
    using Hold = remote::Hold;

    Impl(Clock& c, Clock& real, Protocol p, LineAddress a)
        : HoldBackReader(real, remote::kReadChunk, {}),
          clock(c),
          protocol(p),
          address(std::move(a)),
          name(address.text()) {}

    Clock& clock;  // the line's: what the UART is told and TEMT's times
    const Protocol protocol;
    const LineAddress address;
    const std::string name;
    LineReceiver* receiver = nullptr;
    std::thread io;
    int sock = -1;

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
    std::uint64_t batchesAtDtrRise = 0;
    bool dtrDropTold[4] = {};  // by DtrDrop

    // --- read by transmitterBusy without a lock ---
    std::atomic<bool> up{false};
    TransmitLedger ledger;  // unwritten: not yet in the socket; confirmed: the server's shift register empty
    std::atomic<std::int64_t> charNs{0};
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
    std::int64_t negotiationDeadlineNs = 0;
    bool negotiating = false;
    bool suspended = false;   // the server asked us to hold our bytes
    bool socketFull = false;  // the last write found no room
    std::string sending;      // taken from the outbox, being written
    std::size_t sendingData = 0;
    std::size_t sendingControl = 0;
    std::size_t sent = 0;
    // Of the settings and controls asked, those whose commands are in `sending` or went before.
    std::size_t sendingSettings = 0;
    std::size_t sendingControls = 0;
    std::size_t wireDataIn = 0;        // bytes the read under way carried as data, IAC IAC as two
    std::int64_t commandBudgetNs = 0;  // real time up to which the command budget is spent
    std::optional<std::int64_t> fullSinceNs;
    bool suspensionNoted = false;  // on this connection
    bool heldNoted[3] = {};        // on this connection, by Hold
    std::set<std::string> refusalsTold;
    bool binaryRefusalNoted = false;
    bool comPortRefusalNoted = false;
    bool settingsUnconfirmedNoted = false;
    std::string lastDifferenceTold;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> controlDifferencesTold;

    void note(const std::string& text) { notes.note(text); }
    void note(const std::optional<std::string>& text) { notes.note(text); }
    std::string server() const { return "The port server at " + name; }

    // --- connecting (remote_connect.cpp) ---

    // A new connection within the bound, or -1 and why.
    int connectOnce(std::string& why);
    // 0 once connected, else the error (ETIMEDOUT past the bound, EINTR when stopping).
    int waitConnected(int fd);
    std::string connectFailure(int error) const;
    // A connection is there: start its session.
    void begin(int fd);
    // The hooks' bytes go out from here on; with the com port option, the
    // settings and modem lines the UART has now go first. A server that agrees
    // again (after a DONT) gets them again in place of any it has not read yet:
    // they never stack.
    void linkUp(bool withComPort);
    void linkDown(const std::string& why);
    std::string brokenText(int error) const;

    // --- the control queue; outLock held ---

    std::size_t controlQueued() const { return threadControl + preamble.size() + outboxControl; }
    // The thread brings threadControl up to date first.
    void recordControl();
    // Room left for the replies of what is read next: a preamble may still come on top.
    std::size_t controlRoomToRead() const;
    // A port command from the hooks, in order with the data; false where the
    // queue has no room for it, and then the server is dropped: it reads nothing,
    // and the next connection is sent the line as it is.
    bool commandToOutbox(const std::string& command);
    void settingsAsked(const LineFormat& f);
    void controlAsked(std::uint8_t value, remote::DtrDrop dtrDrop = remote::DtrDrop::None);
    void queueSettings(const LineFormat& f);
    void queueControl(std::uint8_t value, remote::DtrDrop dtrDrop = remote::DtrDrop::None);
    // From the hooks: wakes the thread if it waits for a nudge.
    void nudge();
    void noteLocal();
    // What timed a DTR drop now: the end of a frame as modelled here or as the server told it.
    remote::DtrDrop dtrDropNow() const;
    // Once the server has taken a DTR drop after a frame, what timed it, told once for each way:
    // a server that takes no DTR (no modem lines) has nothing to time.
    void noteDtrDrop(remote::DtrDrop by);

    // --- RFC 2217 negotiation and the server's answers (rfc2217_answers.cpp) ---

    void negotiation(std::uint8_t verb, std::uint8_t option) override;
    void comPortRefused();
    void comPortMissing(const std::string& how);
    void subnegotiation(std::uint8_t option, const std::uint8_t* payload, std::size_t count) override;
    // An answer fills the oldest settings asked that lacks it; all four in, they
    // are compared with what was asked, and a difference is told once. A value
    // no port has (`refusal` says which) is refused: what was asked stands for it,
    // in the line's timing too, and the refusal is told once.
    template <class Lacks, class Fill>
    void settingsAnswer(Lacks lacks, Fill fill, const std::string& refusal);
    void controlAnswer(std::uint8_t value);
    // What the UART sends waits here while the server has the flow suspended.
    void suspend(bool on);
    void updateHold();
    // TEMT stopped waiting for bytes the server holds: told once a connection for each cause.
    void noteHoldOutwaited();
    void lineState(std::uint8_t state);
    // Acknowledgements that did not come within their bounds; none is due while
    // the flow is suspended, as the commands wait with the data.
    void checkBounds(std::int64_t now);
    std::int64_t nextBoundNs();

    // --- the thread (remote_line.cpp) ---

    void data(const std::uint8_t* bytes, std::size_t count) override;
    // A frame goes to the socket whole, so the server's UART never runs dry inside it: the bytes
    // wait until the part's transmitter has been quiet for a character past the last stop bit.
    // The part is asked to play its events up to now, as nobody else may look at it before the
    // frame is over. One send a frame also costs the machine a fraction of one send a byte.
    void gather();
    // Writes what can go now; false when the connection broke (and why).
    bool writeSome(std::string& why);
    // The commands of what was written have their answers due from now. outLock held.
    void commandsSent(std::int64_t now);
    // How much may be read before the replies are sent: with RFC 2217, no more
    // than the control queue could answer.
    std::size_t controlRoomForReplies();
    void spendCommandBudget(std::size_t commandBytes);
    // A server that leaves the control queue full, or overflows it, reads nothing: dropped.
    bool keepsControlFull(std::int64_t now, bool full, std::string& why);

    // The read loop's hooks.
    bool prepare(Round& round) override;
    void reading(std::size_t room) override;
    void received(const std::uint8_t* bytes, std::size_t count) override;
    void readDone() override;
    std::int64_t lost(int error) override;
    void afterRound(bool timedOut) override;
    bool reopen(std::string& why) override;
    std::string backText() const override { return "The connection to the port server at " + name + " is back"; }
};

}  // namespace tarvix
