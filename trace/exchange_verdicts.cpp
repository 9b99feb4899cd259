#include "trace/exchange_verdicts.h"

#include "frame/crc.h"

#include <algorithm>

namespace tarvix {
namespace {

// "-1.5": a time in units with its tenths, cut towards zero.
std::string Tenths(std::int64_t ns, std::int64_t unit) {
    const std::int64_t tenths = ns * 10 / unit;
    const std::int64_t a = tenths < 0 ? -tenths : tenths;
    return std::string(tenths < 0 ? "-" : "") + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

// "2.0": a count of character times with its tenths, cut.
std::string Characters(std::int64_t ns, std::int64_t charNs) {
    const std::int64_t tenths = ns * 10 / charNs;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::int64_t FrameCharacterNs(const LoggedFrame& f) {
    if (f.bytes.empty()) return 0;
    if (!f.startsNs.empty()) return f.endNs - f.startsNs.back();
    return (f.endNs - f.startNs) / static_cast<std::int64_t>(f.bytes.size());
}

std::int64_t LargestGapInsideNs(const LoggedFrame& f) {
    const std::int64_t charNs = FrameCharacterNs(f);
    std::int64_t largest = 0;
    for (std::size_t i = 1; i < f.startsNs.size(); ++i)
        largest = std::max(largest, f.startsNs[i] - (f.startsNs[i - 1] + charNs));
    return largest;
}

std::optional<std::string> EchoVerdict(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> heard) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::string at = "echo differs at byte " + std::to_string(i + 1) + ": sent " + HexByteText(sent[i]);
        if (i >= heard.size()) return at + ", heard nothing";
        if (heard[i] != sent[i]) return at + ", heard " + HexByteText(heard[i]);
    }
    return std::nullopt;
}

std::vector<std::string> AnswerVerdicts(std::int64_t requestEndNs, std::optional<std::int64_t> dtrDownNs,
                                        const LoggedFrame& answer) {
    std::vector<std::string> v;
    // A read tells a range: only its latest end proves that the station was early. Where reads
    // brought the answer, DTR waited past our last stop bit for a far transmitter the line end
    // only reckons (a device's driver, a port server): no measured time, so only an answer there
    // before our own last stop bit would prove the collision.
    const std::int64_t latest = answer.firstStartLatestNs();
    const bool ranged = answer.firstStartEarlierNs > 0 || answer.firstStartLaterNs > 0;
    if (dtrDownNs && latest < (ranged ? std::min(*dtrDownNs, requestEndNs) : *dtrDownNs))
        v.push_back("answer began before DTR dropped");
    const std::int64_t charNs = FrameCharacterNs(answer);
    if (charNs <= 0) return v;
    // Below 3.5 characters: twice the gap below 7 characters, in integers.
    if (2 * (latest - requestEndNs) < 7 * charNs)
        v.push_back("answer began less than 3.5 characters after the request");
    const std::int64_t gap = LargestGapInsideNs(answer);
    if (2 * gap > 3 * charNs) v.push_back("gap of " + Characters(gap, charNs) + " characters inside the answer");
    return v;
}

std::optional<std::string> TurnaroundBound(std::int64_t requestEndNs, const LoggedFrame& answer) {
    if (answer.firstStartEarlierNs <= 0 && answer.firstStartLaterNs <= 0) return std::nullopt;
    const std::int64_t from = answer.firstStartEarliestNs() - requestEndNs;
    const std::int64_t to = answer.firstStartLatestNs() - requestEndNs;
    const bool millis = to >= 1'000'000 || to <= -1'000'000;
    const std::int64_t unit = millis ? 1'000'000 : 1'000;
    return "answer began " + Tenths(from, unit) + " to " + Tenths(to, unit) + (millis ? " ms" : " \u00b5s") +
           " after the request";
}

void ExchangeJudge::sent(const LoggedFrame& request) { open_ = Request{request.bytes, request.endNs, {}, false}; }

void ExchangeJudge::turnaround(const SendTurnaroundFigures& figures) {
    // Its DTR fell this long after the frame's last stop bit (or its transmitter emptied).
    if (open_) open_->dtrDownNs = open_->endNs + figures.stopToDtrDownNs;
}

std::vector<std::string> ExchangeJudge::heard(const LoggedFrame& frame) {
    bound_.reset();
    if (!open_) return {};
    Request& r = *open_;
    if (!r.echoHeard && frame.startNs < r.endNs) {
        r.echoHeard = true;
        if (auto differs = EchoVerdict(r.bytes, frame.bytes)) return {*differs};
        if (frame.bytes.size() == r.bytes.size()) return {};
        // The echo and, with no gap after it, the answer; where reads brought them, the gap
        // between the two is not known.
        open_.reset();
        if (frame.firstStartEarlierNs > 0 || frame.firstStartLaterNs > 0) return {};
        return {"answer began less than 3.5 characters after the request"};
    }
    std::vector<std::string> v = AnswerVerdicts(r.endNs, r.dtrDownNs, frame);
    bound_ = TurnaroundBound(r.endNs, frame);
    open_.reset();
    return v;
}

std::string FormatVerdictText(const std::string& verdict) { return "# verdict: " + verdict; }

std::string FormatVerdictJson(const std::string& verdict) {
    return "{\"type\":\"verdict\",\"verdict\":" + JsonQuoted(verdict) + "}";
}

std::string FormatBoundText(const std::string& bound) { return "# known only within: " + bound; }

}  // namespace tarvix
