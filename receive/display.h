// receive: the two display lines of received bytes and the rule that keeps them short.
#pragma once

#include "platform/byte_text.h"

#include <cstdint>
#include <string>

namespace tarvix {

constexpr std::int32_t kTrimThreshold = 30;     // bytes on the lines before a trim
constexpr std::size_t kTrimHexCharacters = 60;  // 20 groups of "XX "
constexpr std::int32_t kCountAfterTrim = 10;

// User-interface thread only; the window copies the lines into its labels.
class ReceiveDisplay {
public:
    void AppendReceivedByte(std::uint8_t b);
    void Clear();          // both lines and the counter
    void ClearCharLine();  // what SendComm empties; the counter stays

    const ByteText& charLine() const { return charLine_; }
    const std::string& hexLine() const { return hexLine_; }

    // Bytes on the lines since the last trim or clear.
    std::int32_t ReceivedCount = 0;
    // Every byte ever appended; nothing clears it, so a load benchmark can count losses.
    std::uint64_t TotalAppended = 0;

private:
    ByteText charLine_;
    std::string hexLine_;
};

}  // namespace tarvix
