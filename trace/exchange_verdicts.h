// trace: what an exchange's timing and echo say went wrong: the answer against DTR and the
// gap rule, a gap inside the answer, and the line's echo of our own frame, byte for byte.
#pragma once

#include "trace/frame_log.h"
#include "trace/frame_splitter.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvix {

// A frame's character time: its last byte's start to its end, or its length shared out
// evenly where no byte times were kept. 0 for an empty frame.
std::int64_t FrameCharacterNs(const LoggedFrame& frame);
// The longest idle line between two of the frame's characters; 0 without byte times.
std::int64_t LargestGapInsideNs(const LoggedFrame& frame);

// Bytes are counted from 1. Nothing when the echo is what went out.
//   "echo differs at byte 3: sent 00, heard FF"   "echo differs at byte 7: sent C5, heard nothing"
// A longer echo whose start is right is no echo fault: the rest is an answer (see ExchangeJudge).
std::optional<std::string> EchoVerdict(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> heard);

// The answer against the request that went before it, on the line's clock:
//   "answer began before DTR dropped"                    (a collision on a two-wire bus)
//   "answer began less than 3.5 characters after the request"
//   "gap of 2.0 characters inside the answer"            (above 1.5; tenths cut, not rounded)
// The first two only where the latest its first byte can have begun proves them.
// dtrDownNs is unknown for a frame no Send framed (no DTR verdict then).
std::vector<std::string> AnswerVerdicts(std::int64_t requestEndNs, std::optional<std::int64_t> dtrDownNs,
                                        const LoggedFrame& answer);
// Where the answer's start is known only within a range (a read's), what it is, no verdict:
//   "answer began 17.8 to 20.0 ms after the request"     (µs below a millisecond; tenths cut)
// Nothing where the line timed the first byte itself.
std::optional<std::string> TurnaroundBound(std::int64_t requestEndNs, const LoggedFrame& answer);

// Follows frames in the log's order (each of our frames, its Send's turnaround, then what came
// in) and judges what came in after each of our frames: a frame that begins before ours has
// ended is the line hearing our own transmission, compared with it; the first frame after
// that is the answer. Pure: no clock, no lock; the log and the frame view each keep one.
class ExchangeJudge {
public:
    void sent(const LoggedFrame& request);
    void turnaround(const SendTurnaroundFigures& figures);
    // The verdicts on a frame that came in; empty when all is well or no frame of ours waits.
    std::vector<std::string> heard(const LoggedFrame& frame);
    // The TurnaroundBound of the answer the last heard() judged, if it had one.
    const std::optional<std::string>& bound() const { return bound_; }

private:
    struct Request {
        std::vector<std::uint8_t> bytes;
        std::int64_t endNs = 0;
        std::optional<std::int64_t> dtrDownNs;
        bool echoHeard = false;
    };
    std::optional<Request> open_;
    std::optional<std::string> bound_;
};

// The log's lines for one verdict: "# verdict: ..." and {"type":"verdict","verdict":"..."}.
std::string FormatVerdictText(const std::string& verdict);
std::string FormatVerdictJson(const std::string& verdict);
// And for a turnaround known only within a range, in text: "# known only within: answer began ...".
// JSON has no line for it: each frame carries its first byte's range.
std::string FormatBoundText(const std::string& bound);

}  // namespace tarvix
