// The reading and CRC verdict of any bytes, the --frame-gap parse of any text, and the splitter
// on any byte times, against a plain model of where frames end.
#include "frame/modbus_reading.h"
#include "fuzz_check.h"
#include "trace/frame_log.h"
#include "trace/frame_splitter.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarvix::FrameDirection;
using tarvix::LoggedFrame;

bool NoControlBytes(const std::string& line) {
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

void CheckReading(std::span<const std::uint8_t> frame) {
    const std::string verdict = tarvix::CrcVerdict(frame);
    const bool good = tarvix::CrcGood(frame);
    FUZZ_CHECK(good == (verdict == "crc ok"));
    FUZZ_CHECK(frame.size() >= 3 || verdict == "too short for a crc");
    FUZZ_CHECK(good || frame.size() < 3 || verdict.rfind("crc bad: got ", 0) == 0);
    for (FrameDirection dir : {FrameDirection::Out, FrameDirection::In}) {
        const std::string reading = tarvix::ReadModbusRtu(frame, dir);
        FUZZ_CHECK(reading.empty() || (good && reading.rfind("station ", 0) == 0));
        FUZZ_CHECK(NoControlBytes(reading));
    }
}

void CheckGapText(std::string_view text) {
    try {
        const tarvix::FrameGap gap = tarvix::ParseFrameGap(text);
        FUZZ_CHECK(gap.value > 0 && gap.value <= (gap.inCharacters ? 1000 : 10'000'000));
        FUZZ_CHECK(tarvix::FrameGapNs(gap, 1'041'667) >= 1);
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(std::string(e.what()).rfind("--frame-gap ", 0) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    CheckReading(input);
    CheckGapText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size < 2) return 0;

    // data[0] the gap, data[1] the character time, then (byte, control) pairs: the control's low
    // six bits the idle line before the byte in 32nds of the gap (32 is the gap exactly), bit 6
    // an idle() call at the byte's start, bit 7 a parity error on it.
    const std::int64_t gapNs = 1 + std::int64_t{data[0]} * 64;
    const std::int64_t charNs = 1000 + std::int64_t{data[1]} * 16;
    tarvix::FrameSplitter splitter(FrameDirection::In, gapNs);
    std::vector<LoggedFrame> got;
    std::vector<LoggedFrame> expected;
    std::vector<std::uint8_t> fed;
    std::int64_t lastEnd = 0;
    for (std::size_t i = 2; i + 1 < size; i += 2) {
        const std::uint8_t b = data[i], control = data[i + 1];
        const std::int64_t idleNs = (control & 0x3F) * gapNs / 32;
        const tarvix::LoggedByte logged{
            b, lastEnd + idleNs, lastEnd + idleNs + charNs, {.parity = (control & 0x80) != 0}};
        lastEnd = logged.endNs;
        fed.push_back(b);

        const bool gapEnds = !expected.empty() && idleNs >= gapNs;
        const bool full = !expected.empty() && expected.back().bytes.size() == tarvix::FrameSplitter::kMaxFrameBytes;
        if (expected.empty() || gapEnds || full) {
            if (!expected.empty() && !gapEnds) expected.back().cut = true;
            expected.push_back({FrameDirection::In, logged.startNs, logged.endNs, {}, {}});
        }
        expected.back().bytes.push_back(b);
        expected.back().endNs = logged.endNs;
        expected.back().errors |= logged.errors;

        if (control & 0x40) {
            if (auto f = splitter.idle(logged.startNs)) got.push_back(std::move(*f));
        }
        if (auto f = splitter.add(logged)) got.push_back(std::move(*f));
        FUZZ_CHECK(splitter.closesAtNs() == lastEnd + gapNs);
    }
    // The last frame stays open until the line has been idle for the whole gap.
    FUZZ_CHECK(!splitter.idle(lastEnd + gapNs - 1));
    FUZZ_CHECK(got.size() + (expected.empty() ? 0 : 1) == expected.size());
    if (auto f = splitter.idle(lastEnd + gapNs)) got.push_back(std::move(*f));
    FUZZ_CHECK(!splitter.flush());

    FUZZ_CHECK(got.size() == expected.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const LoggedFrame &g = got[k], &e = expected[k];
        FUZZ_CHECK(g.dir == FrameDirection::In);
        FUZZ_CHECK(!g.bytes.empty() && g.bytes.size() <= tarvix::FrameSplitter::kMaxFrameBytes);
        FUZZ_CHECK(g.bytes == e.bytes);
        FUZZ_CHECK(g.startNs == e.startNs && g.endNs == e.endNs);
        FUZZ_CHECK(g.errors == e.errors && g.cut == e.cut);
        joined.insert(joined.end(), g.bytes.begin(), g.bytes.end());
        CheckReading(g.bytes);
        const std::string text = tarvix::FormatFrameText(g, 0), json = tarvix::FormatFrameJson(g, 0);
        FUZZ_CHECK(NoControlBytes(text) && NoControlBytes(json));
        FUZZ_CHECK(json.front() == '{' && json.back() == '}');
    }
    FUZZ_CHECK(joined == fed);
    return 0;
}
