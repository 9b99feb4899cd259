#include "receive/display.h"

#include "frame/crc.h"

namespace tarvix {

void ReceiveDisplay::AppendReceivedByte(std::uint8_t b) {
    if (ReceivedCount >= kTrimThreshold) {
        hexLine_.erase(0, kTrimHexCharacters);
        charLine_.clear();
        ReceivedCount = kCountAfterTrim;
    }
    // The line ends at its first zero byte, so a received 0x00 adds nothing to it.
    if (b != 0) charLine_.push_back(static_cast<char>(b));
    hexLine_ += HexByteText(b);
    hexLine_ += ' ';
    ++ReceivedCount;
    ++TotalAppended;
}

void ReceiveDisplay::Clear() {
    charLine_.clear();
    hexLine_.clear();
    ReceivedCount = 0;
}

void ReceiveDisplay::ClearCharLine() { charLine_.clear(); }

}  // namespace tarvix
