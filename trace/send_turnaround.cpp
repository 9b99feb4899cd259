/*
 * Turns DTR and transmit-start events, taken in time order, into one set of figures per send
 * framed by DTR; a send is reported when DTR drops, or at finish().
 */
#include "trace/send_turnaround.h"

#include "uart/line_format.h"

#include <algorithm>

namespace tarvix {

std::optional<SendTurnaround> SendFollower::follow(const TraceEvent& e) {
    using Kind = TraceEvent::Kind;
    if (e.kind == Kind::DtrRaised) {
        // A new rise starts afresh and drops any send still open.
        open_ = Open{};
        open_->figures.dtrUpAtNs = e.timeNs;
    } else if (e.kind == Kind::ByteStart && open_) {
        SendTurnaround& f = open_->figures;
        if (f.bytes == 0)
            f.dtrToFirstStartNs = e.timeNs - f.dtrUpAtNs;
        else
            f.largestGapNs = std::max(f.largestGapNs, e.timeNs - open_->lastEndNs);
        // The end is the start plus one character at that byte's own format, so the next start can
        // measure the idle gap.
        open_->lastEndNs = e.timeNs + CharacterTimeNs(e.lcr, e.divisor);
        ++f.bytes;
    } else if (e.kind == Kind::DtrDropped && open_) {
        std::optional<SendTurnaround> done;
        if (open_->figures.bytes) {
            open_->figures.lastStopToDtrNs = e.timeNs - open_->lastEndNs;
            done = open_->figures;
        }
        open_.reset();
        return done;
    }
    return std::nullopt;
}

std::optional<SendTurnaround> SendFollower::finish() {
    std::optional<SendTurnaround> done;
    if (open_ && open_->figures.bytes) {
        done = open_->figures;
        done->dtrDropped = false;
    }
    open_.reset();
    return done;
}

}  // namespace tarvix
