/*
 * Handles, on the line's I/O thread, what the port server says back under RFC 2217. Telnet option
 * changes decide whether the link comes up with or without the com port option. Subnegotiations
 * are decoded and passed on: settings answers fill the queue of settings asked, SET-CONTROL
 * answers are matched with the controls asked, and line states, modem states and flow suspension
 * update what transmitterBusy reads. Queue work happens under outLock, and the notes it builds are
 * told only after the lock is released. checkBounds gives up on answers that are late, and
 * nextBoundNs tells the thread when to call it.
 */
#include "line/remote_session.h"

#include "platform/clock.h"

#include <algorithm>
#include <limits>

namespace tarvix {

using namespace remote;
using telnet::kIac;

namespace {

// Names the four control values the line sends; any other value the server answers is shown as its
// number.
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

// Raw TCP has no negotiation. Only a change on our side of the com port option moves the link: On
// brings it up with the option and sends the preamble, and Off falls back to bytes alone. A BINARY
// refusal from either side is told once.
void RemoteLine::Impl::negotiation(std::uint8_t verb, std::uint8_t option) {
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

void RemoteLine::Impl::comPortRefused() {
    // Still negotiating means the link is not up yet: it comes up without the option so bytes flow
    // anyway.
    if (negotiating) linkUp(false);
    {
        std::lock_guard g(outLock);
        comPortOn = false;
        preamble.clear();  // for an option now off
        // controlQueued counts the preamble, so the queue's counts are brought up to date after
        // clearing it.
        recordControl();
    }
    comPortMissing("refuses the com port option (RFC 2217)");
}

void RemoteLine::Impl::comPortMissing(const std::string& how) {
    // Told once whether the option was refused or never answered, whichever comes first.
    if (comPortRefusalNoted) return;
    comPortRefusalNoted = true;
    note(server() + " " + how +
         ": bytes go both ways, but the rate, format, DTR and RTS stay here (for ser2net, give the "
         "accepter as telnet(rfc2217),tcp,PORT; for a raw port use --line tcp)");
}

void RemoteLine::Impl::subnegotiation(std::uint8_t option, const std::uint8_t* payload, std::size_t count) {
    if (protocol != Protocol::Rfc2217 || option != telnet::kComPortOption || count == 0) return;
    const std::uint8_t code = payload[0];
    const std::uint8_t* value = payload + 1;
    const std::size_t n = count - 1;
    // Server replies carry the command code plus kServerOffset; anything below that offset is
    // ignored.
    if (code < comport::kServerOffset) return;  // a client's command: not for us
    switch (code - comport::kServerOffset) {
        case comport::kSetBaudrate:
            if (n >= 4) {
                // Four bytes, big-endian: 00 01 C2 00 gives 0x0001C200 = 115200. Shorter payloads
                // are ignored.
                const std::uint32_t baud = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                                           std::uint32_t{value[2]} << 8 | value[3];
                const bool fits = baud >= kSlowestBaud && baud <= kFastestBaud;
                // A rate outside 50 to 4,000,000 is stored as the rate asked, so the line's timing
                // keeps what was set, and the refusal text is passed on.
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
                // The raw code is stored even when it is no parity; the conversion when all four
                // are in falls back to the parity asked.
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
            // Stored as is; the MSR bits come straight from the server.
            if (n >= 1) modem = value[0];
            break;
        case comport::kFlowcontrolSuspend: suspend(true); break;
        case comport::kFlowcontrolResume: suspend(false); break;
        default: break;  // masks and purges acknowledged: nothing to check
    }
}

template <class Lacks, class Fill>
void RemoteLine::Impl::settingsAnswer(Lacks lacks, Fill fill, const std::string& refusal) {
    std::optional<std::string> told, refusedTold;
    {
        std::lock_guard g(outLock);
        // Each kind of answer fills the oldest entry still lacking it, so answers pair with
        // requests in the order they were sent.
        const auto it = std::find_if(pendingSettings.begin(), pendingSettings.end(), lacks);
        if (it == pendingSettings.end()) return;  // unasked: another client's change
        fill(*it);
        if (!refusal.empty()) {
            // Forgetting what was sent makes the next settings go out again even if they equal the
            // last ones.
            lastSent.reset();  // asked again at the next close of the latch
            // Each distinct refusal text is told once, and no more than kRefusalsTold different
            // ones over the line's life.
            if (refusalsTold.size() < kRefusalsTold && refusalsTold.insert(refusal).second)
                refusedTold = server() + " answered " + refusal + ": refused; the line keeps " +
                              LineFormatText(it->asked) + " as set";
        }
    }
    if (refusedTold) note(*refusedTold);
    {
        std::lock_guard g(outLock);
        // The entry is settled only when its four answers are in. With two settings asked, the
        // first one's complete answer is popped and dropped here, since the second is still
        // pending.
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
        // From here the far port's character time follows what the server runs at, not what was
        // asked.
        charNs = CharacterTimeAtRateNs(got);
        answeredFor = p.asked;
        // A rate near the one asked (within 2 %) still carries the frames; another shape does not.
        const std::uint64_t asked = p.asked.baud;
        // Within 2 %, in integers: for 115200 asked, 115000 gives 5,750,000, which lies between
        // 5,644,800 and 5,875,200, so it agrees.
        const bool rateAgrees =
            std::uint64_t{got.baud} * 50 >= asked * 49 && std::uint64_t{got.baud} * 50 <= asked * 51;
        // A different frame shape is reported before a rate difference. Empty means the port runs
        // at what was asked; formatRefusal's waiters read this after the notify.
        answeredRefusal = FrameShapeText(got) != FrameShapeText(p.asked)
                              ? "the port server at " + name + " runs its port at " + FrameShapeText(got)
                          : !rateAgrees
                              ? "the port server at " + name + " runs its port at " + std::to_string(got.baud) + " baud"
                              : std::string();
        settingsAnswered.notify_all();
        if (got == p.asked) return;
        lastSent.reset();  // asked again at the next close of the latch
        const std::string text =
            server() + " runs its port at " + LineFormatText(got) + ", not " + LineFormatText(p.asked) + " as set";
        // Only a difference unlike the last one told is noted, so identical answers repeated do
        // not repeat the note.
        if (text != lastDifferenceTold) told = text;
        lastDifferenceTold = text;
    }
    if (told) note(*told);
}

void RemoteLine::Impl::controlAnswer(std::uint8_t value) {
    std::optional<std::string> told;
    DtrDrop taken = DtrDrop::None;
    {
        std::lock_guard g(outLock);
        // With nothing pending (cleared by checkBounds, or never asked), the answer is ignored.
        if (pendingControls.empty()) return;
        const PendingControl asked = pendingControls.front();
        pendingControls.pop_front();
        if (asked.value == value) {
            // A matching answer passes on what timed a DTR drop. A mismatch is told once for each
            // pair of asked and answered values.
            taken = asked.dtrDrop;
        } else if (const std::pair<std::uint8_t, std::uint8_t> difference{asked.value, value};
                   std::find(controlDifferencesTold.begin(), controlDifferencesTold.end(), difference) ==
                   controlDifferencesTold.end()) {
            controlDifferencesTold.push_back(difference);
            told = server() + " answered " + controlText(value) + " when asked for " + controlText(asked.value);
        }
    }
    noteDtrDrop(taken);
    if (told) note(*told);
}

void RemoteLine::Impl::suspend(bool on) {
    // Only real changes count: a repeated SUSPEND or RESUME does nothing.
    if (on == suspended) return;
    suspended = on;
    updateHold();
    if (!on) {
        // The commands held with the data leave now: their answers are due from now.
        std::lock_guard g(outLock);
        const std::int64_t now = realClock.nowNs();
        // On resume, the bounds of commands already sent run from now. Those still at kNotSentYet
        // stay there, as max keeps the larger value.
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

void RemoteLine::Impl::updateHold() {
    // A suspension outranks a full socket. Entering any hold, including a change from one cause to
    // the other, restarts heldSinceNs on the line clock and clears holdOutwaited. Leaving a hold
    // only stores None.
    const Hold now = suspended ? Hold::Suspended : socketFull ? Hold::NotRead : Hold::None;
    if (now == hold.load()) return;
    if (now != Hold::None) {
        heldSinceNs = clock.nowNs();
        holdOutwaited = false;
    }
    hold = now;
}

void RemoteLine::Impl::noteHoldOutwaited() {
    // exchange consumes the flag, so each outwait is handled once. After that, each cause is told
    // once a connection.
    if (!holdOutwaited.exchange(false)) return;
    const Hold h = hold.load();
    if (h == Hold::None || heldNoted[static_cast<int>(h)]) return;
    heldNoted[static_cast<int>(h)] = true;
    const std::size_t n = ledger.unwritten();
    const std::string waiting =
        n == 1 ? std::string("byte the UART sent, which goes") : std::to_string(n) + " bytes the UART sent, which go";
    if (h == Hold::Suspended)
        note(server() + " has not resumed the flow it suspended (FLOWCONTROL-SUSPEND): TEMT no longer waits for the " +
             waiting + " when it resumes");
    else
        note(server() + " takes none of what it is sent: TEMT no longer waits for the " + waiting +
             " if it reads again");
}

void RemoteLine::Impl::lineState(std::uint8_t state) {
    // Any error bits go to the receiver together, in one call.
    if (const std::uint8_t errors = state & comport::kLineErrors) receiver->lineError(errors);
    if (state & comport::kLineShiftRegisterEmpty) {
        // An empty shift register confirms every batch given so far, and from then on the server
        // counts as one that reports it.
        ledger.confirmed(ledger.batches());
        reportsShiftEmpty = true;
    }
}

void RemoteLine::Impl::checkBounds(std::int64_t now) {
    bool controlsLate = false, settingsLate = false;
    // While suspended the commands wait with the data, so no bound runs.
    if (!suspended) {
        std::lock_guard g(outLock);
        // A late control (more than 500 ms) marks the server as one that never answers
        // SET-CONTROL: pending controls are dropped, and no later control is timed. A command
        // still at kNotSentYet gives a negative difference and is never late.
        if (!controlsUnanswered && !pendingControls.empty() &&
            now - pendingControls.front().sentNs > kControlAckBoundNs) {
            controlsUnanswered = true;
            pendingControls.clear();
            controlsLate = true;
        }
        if (!pendingSettings.empty() && now - pendingSettings.front().sentNs > kSettingsAckBoundNs) {
            // Late settings are dropped and waiters are woken. With pendingSettings empty,
            // formatRefusal's waiters see no new answer. The note is told once.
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
    // Past the negotiation deadline the link comes up without the option.
    if (negotiating && now > negotiationDeadlineNs) {
        linkUp(false);
        comPortMissing("does not answer the com port option (RFC 2217)");
    }
}

// The earliest real time at which checkBounds could find something late, or max when nothing is
// due.
std::int64_t RemoteLine::Impl::nextBoundNs() {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    if (negotiating) next = negotiationDeadlineNs;
    if (suspended) return next;
    std::lock_guard g(outLock);
    if (!controlsUnanswered && !pendingControls.empty() && pendingControls.front().sentNs != kNotSentYet)
        next = std::min(next, pendingControls.front().sentNs + kControlAckBoundNs + 1);
    if (!pendingSettings.empty() && pendingSettings.front().sentNs != kNotSentYet)
        next = std::min(next, pendingSettings.front().sentNs + kSettingsAckBoundNs + 1);
    return next;
}

}  // namespace tarvix
