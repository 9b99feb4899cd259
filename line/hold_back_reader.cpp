#include "line/hold_back_reader.h"

#include "emulator/line_end.h"
#include "platform/clock.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace tarvix {

namespace {

int pollMs(std::int64_t ns) { return static_cast<int>(std::min<std::int64_t>((ns + 999'999) / 1'000'000, 1'000'000)); }

}  // namespace

bool HoldBackReader::sleepFor(std::int64_t ns) {
    const std::int64_t end = realClock.nowNs() + ns;
    for (std::int64_t left; !wake.stopping() && (left = end - realClock.nowNs()) > 0;) {
        // Looked at again now and then: a real-time clock a test moves by hand is followed too.
        pollfd p{wake.fd(), POLLIN, 0};
        if (poll(&p, 1, pollMs(std::min<std::int64_t>(left, std::int64_t{kIdlePollMs} * 1'000'000))) > 0) wake.take();
    }
    return wake.stopping();
}

void HoldBackReader::reconnect() {
    while (!wake.stopping()) {
        if (sleepFor(reconnects.nextDelayNs())) return;
        notes.note(reconnects.due(realClock.nowNs()));
        std::string why;
        if (reopen(why)) {
            reconnects.connected(realClock.nowNs());
            notes.note(reconnects.back(backText()));
            return;
        }
        // Not there yet is the normal wait; anything else is worth one word.
        if (!wake.stopping() && !why.empty()) notes.note(reconnects.failed(why));
    }
}

void HoldBackReader::readLoop(LineReceiver& receiver) {
    std::uint8_t buf[kLargestChunk];
    bool held = false;
    while (!wake.stopping()) {
        notes.note(reconnects.due(realClock.nowNs()));
        Round round;
        if (!prepare(round)) {
            reconnect();
            continue;
        }
        const bool uartRoom = room_.fits(receiver);
        const std::size_t room = std::min({receiver.inputRoom(), chunk_, round.readRoom});
        const bool wantRead = uartRoom && room >= kMinRoomToRead && round.mayRead;
        if (!uartRoom || room < kMinRoomToRead) held = true;
        const short events = static_cast<short>((wantRead ? POLLIN : 0) | round.alsoEvents);
        std::int64_t timeoutNs = std::int64_t{wantRead ? round.quietPollMs : uartRoom ? kHoldBackMs : kIdlePollMs};
        timeoutNs *= 1'000'000;
        if (round.lookAgainAtNs >= 0)
            timeoutNs = std::clamp<std::int64_t>(round.lookAgainAtNs - realClock.nowNs(), 0, timeoutNs);
        if (events == 0) {
            // Until the UART's push where only room is missing: a hang-up waits behind the bytes.
            const bool forEver = !uartRoom && round.lookAgainAtNs < 0;
            if (wake.waitForStop(forEver ? -1 : timeoutNs)) return;
            afterRound(false);
            continue;
        }
        pollfd fds[2] = {{round.fd, events, 0}, {wake.fd(), POLLIN, 0}};
        const int r = poll(fds, 2, pollMs(timeoutNs));
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (r > 0 && fds[1].revents && wake.take()) return;
        const short ev = r > 0 ? fds[0].revents : 0;
        int error = -1;  // none
        if (ev & (POLLERR | POLLNVAL)) {
            int e = 0;
            socklen_t len = sizeof e;
            error = getsockopt(round.fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e != 0 ? e : ECONNRESET;
        } else if ((ev & (POLLIN | POLLHUP)) && wantRead) {
            reading(room);
            const ssize_t n = read(round.fd, buf, room);
            const int e = errno;
            if (n > 0) {
                readAfterHold_ = held;
                // What the kernel still holds waited behind this read: it follows on with no gap,
                // however late a busy machine wakes us for it.
                int waiting = 0;
                held = ioctl(round.fd, FIONREAD, &waiting) == 0 && waiting > 0;
                reconnects.carried();
                received(buf, static_cast<std::size_t>(n));
            }
            readDone();
            if (n == 0)
                error = 0;
            else if (n < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR)
                error = e;
        } else if (ev & POLLHUP) {
            // Ended, with bytes still unread that the UART has no room for yet.
            if (wake.waitForStop(std::int64_t{kHoldBackMs} * 1'000'000)) return;
            continue;
        }
        if (error >= 0) {
            const std::int64_t backoffNs = lost(error);
            if (backoffNs > 0 && sleepFor(backoffNs)) return;
            continue;
        }
        afterRound(r == 0);
    }
}

}  // namespace tarvix
