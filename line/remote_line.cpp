/*
 * Carries the UART's bytes and port settings to a network port server and brings its data back.
 * The UART hooks run under the UART's lock and only queue into the outbox under outLock, nudging
 * the thread started by connect. prepare and afterRound frame each poll round: reading is bounded
 * by the room left for Telnet answers and by a command-byte rate, and writeSome sends batches.
 * transmitterBusy keeps the UART busy until sent bytes have left the wire, and formatRefusal waits
 * for the server's answer to a format.
 */
#include "line/remote_line.h"

#include "line/frame_gather.h"
#include "line/remote_session.h"
#include "platform/clock.h"
#include "platform/errors.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>

namespace tarvix {

using namespace remote;
using telnet::kIac;

// wireDataIn counts the wire bytes this data took: Telnet doubles each 0xFF, so the data bytes
// 0x41 0xFF count 3.
void RemoteLine::Impl::data(const std::uint8_t* bytes, std::size_t count) {
    wireDataIn += count + static_cast<std::size_t>(std::count(bytes, bytes + count, kIac));
    receiver->receive({{bytes, count}, clock.nowNs(), LineInput::Timing::Read, 0, readAfterHold()});
}

// Returns false with no socket. Notes from the hooks are taken out under outLock and told after it
// is released; ioSleeping is set when nothing waits to be written, so the next hook nudges the
// thread.
bool RemoteLine::Impl::prepare(Round& round) {
    if (sock < 0) return false;
    std::vector<std::string> fromHooks;
    bool haveOutput;
    {
        std::lock_guard g(outLock);
        fromHooks.swap(noticesFromHooks);
        haveOutput =
            !sending.empty() || !negotiator.replies().empty() || !preamble.empty() || (!suspended && !outbox.empty());
        ioSleeping = !haveOutput;
    }
    for (const std::string& text : fromHooks) note(text);
    const std::int64_t now = realClock.nowNs();
    noteHoldOutwaited();
    // Reading stops while the control queue is full: a server cannot make us read faster than we answer.
    const std::size_t controlRoom = controlRoomForReplies();
    std::string why;
    if (keepsControlFull(now, controlRoom < kMinRoomToRead, why)) {
        linkDown(why);
        return false;
    }
    // While command bytes read are over their rate, reading stops until commandBudgetNs, and the
    // round is told to look again then.
    const bool overBudget = commandBudgetNs > now;
    round.fd = sock;
    round.readRoom = controlRoom;
    round.mayRead = !overBudget;
    round.alsoEvents = haveOutput ? POLLOUT : 0;
    std::int64_t next = nextBoundNs();
    if (overBudget) next = std::min(next, commandBudgetNs);
    if (next != std::numeric_limits<std::int64_t>::max()) round.lookAgainAtNs = next;
    return true;
}

// Reserves control-queue room for the answers a read of `room` bytes can ask for, plus two for a
// negotiation already begun; readDone releases it.
void RemoteLine::Impl::reading(std::size_t room) {
    if (protocol != Protocol::Rfc2217) return;
    std::lock_guard g(outLock);
    readReserve = room + 2;
}

// In Telnet mode the bytes read minus the wire bytes of data are command bytes charged to the
// budget: a 10-byte read holding 4 wire bytes of data charges 6.
void RemoteLine::Impl::received(const std::uint8_t* bytes, std::size_t count) {
    bytesIn += static_cast<std::uint64_t>(count);
    if (protocol == Protocol::RawTcp) {
        data(bytes, count);
        return;
    }
    wireDataIn = 0;
    parser.feed(bytes, count, *this);
    // (a pair split between two reads counts its first half as a command)
    spendCommandBudget(count - std::min(wireDataIn, count));
}

void RemoteLine::Impl::readDone() {
    if (protocol != Protocol::Rfc2217) return;
    std::lock_guard g(outLock);
    readReserve = 0;
    threadControl = negotiator.replies().size() + sendingControl;
    recordControl();
}

std::int64_t RemoteLine::Impl::lost(int error) {
    linkDown(error == 0 ? server() + " closed the connection (stopped, restarted, or another client took the port)"
                        : brokenText(error));
    return 0;
}

// The thread is awake, so hooks need not nudge it; a failed write takes the link down before the
// bounds are checked.
void RemoteLine::Impl::afterRound(bool) {
    {
        std::lock_guard g(outLock);
        ioSleeping = false;
    }
    std::string why;
    if (!writeSome(why)) {
        linkDown(why);
        return;
    }
    checkBounds(realClock.nowNs());
}

bool RemoteLine::Impl::reopen(std::string& why) {
    const int fd = connectOnce(why);
    if (fd < 0) return false;
    begin(fd);
    return true;
}

void RemoteLine::Impl::gather() {
    if (receiver)
        WaitForQuietTransmitter(clock, realClock, *receiver, charNs.load(), lastGivenNs,
                                [this] { return wake.stopping(); });
}

// Forms a new batch only when the last one is fully sent: Telnet answers and the preamble always,
// queued data and port commands only while data is not suspended. On EAGAIN the rest waits for the
// next round, and only a batch with data marks the socket full.
bool RemoteLine::Impl::writeSome(std::string& why) {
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
        // Every command asked so far is in `sending` or went before, but those held with the data.
        sendingSettings = suspended ? 0 : pendingSettings.size();
        sendingControls = suspended ? 0 : pendingControls.size();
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
    // Once the whole batch is out, its data enters the ledger at the present character time, and
    // the commands in it are stamped as sent.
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
        commandsSent(realClock.nowNs());
    }
    return true;
}

// Stamps only pending commands counted into the batch and not stamped before; min keeps the index
// within a list that may have shrunk.
void RemoteLine::Impl::commandsSent(std::int64_t now) {
    for (std::size_t i = 0; i < std::min(sendingSettings, pendingSettings.size()); ++i)
        if (pendingSettings[i].sentNs == kNotSentYet) pendingSettings[i].sentNs = now;
    for (std::size_t i = 0; i < std::min(sendingControls, pendingControls.size()); ++i)
        if (pendingControls[i].sentNs == kNotSentYet) pendingControls[i].sentNs = now;
    sendingSettings = sendingControls = 0;
}

std::size_t RemoteLine::Impl::controlRoomForReplies() {
    if (protocol == Protocol::RawTcp) return kReadChunk;
    std::lock_guard g(outLock);
    // Each byte read asks for at most one byte of reply (two more end a negotiation begun before).
    const std::size_t control = controlRoomToRead();
    // A control room of 10 bytes leaves 8 for reading, and the negotiator's own input room can
    // lower it further.
    return std::min(negotiator.inputRoom(), control > 2 ? control - 2 : 0);
}

// The budget may lag `now` by at most kCommandBurstNs, so that much time's worth of command bytes
// may come in a burst; each byte then moves it on by one kCommandBytesPerSecond-th of a second.
void RemoteLine::Impl::spendCommandBudget(std::size_t commandBytes) {
    const std::int64_t now = realClock.nowNs();
    commandBudgetNs = std::max(commandBudgetNs, now - kCommandBurstNs) +
                      static_cast<std::int64_t>(commandBytes) * kNsPerSecond / kCommandBytesPerSecond;
}

// Drops the connection at once on overflow, or once the queue has stayed too full to read for
// kFullBoundNs; a round with room and no overflow restarts the timing.
bool RemoteLine::Impl::keepsControlFull(std::int64_t now, bool full, std::string& why) {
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

// The first connection is made here, and a failure throws with its sentence; no thread runs until
// connect.
RemoteLine::RemoteLine(Clock& clock, Protocol protocol, const std::string& address, Clock* realClock)
    : impl_(std::make_unique<Impl>(clock, realClock ? *realClock : SteadyClock::instance(), protocol,
                                   ParseLineAddress(address))) {
    Impl& p = *impl_;
    p.wake.open("remote line");
    std::string why;
    const int fd = p.connectOnce(why);
    if (fd < 0) throw Exception(why);
    p.begin(fd);
}

// The thread is stopped and joined before the socket is closed, so the socket outlives its use
// there.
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
    p.io = std::thread([&p] {
        pthread_setname_np(pthread_self(), "remote-line");
        p.readLoop(*p.receiver);
    });
}

// The hooks below run with the UART's lock held: they only queue for the thread.
void RemoteLine::transmit(std::uint8_t byte, std::int64_t, std::int64_t endNs) {
    Impl& p = *impl_;
    std::lock_guard g(p.outLock);
    // lastGivenNs is stamped even for a byte that is then dropped, so gather and the hold wait
    // time from the UART's latest byte.
    p.lastGivenNs = endNs;
    // Bytes are dropped while the link is down, before connect starts the thread, or once the
    // outbox reaches kOutboxLimit.
    if (!p.linkUpLocked || !p.io.joinable() || p.outbox.size() >= remote::kOutboxLimit) {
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
    // Waits at most waitNs, with outLock released, for every pending settings command to be
    // answered for the present format; an empty result means no refusal is known, also on timeout
    // or when the answer was for another format.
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
    // The batch count at DTR's rise lets dtrDropNow tell whether anything was sent while DTR was
    // up; a drop is classified when it is asked.
    if (dtrChanged && dtr) p.batchesAtDtrRise = p.ledger.batches();
    if (dtrChanged) p.queueControl(dtr ? comport::kDtrOn : comport::kDtrOff, dtr ? DtrDrop::None : p.dtrDropNow());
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
    if (impl_->receiver) impl_->roomFreed(*impl_->receiver);
}

bool RemoteLine::transmitterBusy() {
    Impl& p = *impl_;
    if (!p.up.load()) return false;  // a wire with nothing at its end
    const std::int64_t now = p.clock.nowNs();
    // Unwritten bytes keep the UART busy, unless the server holds them and kHeldWaitNs has passed
    // since the later of the hold's start and the last byte; holdOutwaited then lets prepare tell
    // of it.
    if (p.ledger.unwritten() > 0) {
        // Bytes the server holds back are its doing, not the UART's: waited for within a bound.
        if (p.hold.load() == Hold::None) return true;
        if (now - std::max(p.heldSinceNs.load(), p.lastGivenNs.load()) < remote::kHeldWaitNs) return true;
        p.holdOutwaited = true;
        return false;
    }
    const std::int64_t wireEnd = p.ledger.wireEndNs();
    // Written bytes keep the UART busy until their modelled end on the wire.
    if (now < wireEnd) return true;
    // A server that tells when its transmitter is empty is waited for, within a bound.
    return p.reportsShiftEmpty.load() && p.ledger.unconfirmed() && now < wireEnd + remote::kShiftEmptyWaitNs;
}

const std::string& RemoteLine::address() const { return impl_->name; }

bool RemoteLine::linkUp() const { return impl_->up.load(); }

std::uint64_t RemoteLine::droppedCount() const { return impl_->dropped.load(); }

std::size_t RemoteLine::controlQueued() const { return impl_->controlNow.load(); }

std::size_t RemoteLine::controlQueueHighWater() const { return impl_->controlHigh.load(); }

std::uint64_t RemoteLine::bytesReceived() const { return impl_->bytesIn.load(); }

std::size_t RemoteLine::unsentCount() const { return impl_->ledger.unwritten(); }

std::uint8_t RemoteLine::modemState() const { return impl_->modem.load(); }

bool IsLastingRemoteNote(std::string_view note) { return note.starts_with(kDtrDropNote); }

}  // namespace tarvix
