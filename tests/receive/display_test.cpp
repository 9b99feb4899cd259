/*
 * Tests ReceiveDisplay, which keeps a hex line and a character line of received bytes and trims
 * both once its counter passes 30, and ByteHandOver, the bounded queue between a reader thread and
 * its consumer. The display tests check the exact text after each append. The hand-over tests run
 * a producer thread against take and check order, the capacity bound, wake-ups through the poll
 * descriptor, and close.
 */
#include "receive/display.h"
#include "receive/hand_over.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

namespace tarvix {
namespace {

// Builds n copies of "XX " for byte b. The 4-byte buffer holds two hex digits, a space and the
// terminator.
std::string groups(std::uint8_t b, int n) {
    std::string s;
    char g[4];
    std::snprintf(g, sizeof g, "%02X ", b);
    for (int i = 0; i < n; ++i) s += g;
    return s;
}

TEST(ReceiveDisplay, ThirtyBytesThenTheThirtyFirstTrims) {
    ReceiveDisplay d;
    for (int i = 0; i < 30; ++i) d.AppendReceivedByte(0x41);
    EXPECT_EQ(d.charLine(), std::string(30, 'A'));
    EXPECT_EQ(d.hexLine(), groups(0x41, 30));
    // 30 bytes times 3 characters each gives 90.
    EXPECT_EQ(d.hexLine().size(), 90u);
    EXPECT_EQ(d.ReceivedCount, 30);

    // The 31st byte trims. The hex line keeps the last 10 earlier groups plus the new one, the
    // character line restarts with the new byte alone, and the counter becomes 11.
    d.AppendReceivedByte(0x42);
    EXPECT_EQ(d.charLine(), "B");
    EXPECT_EQ(d.hexLine(), groups(0x41, 10) + "42 ");
    EXPECT_EQ(d.ReceivedCount, 11);
}

TEST(ReceiveDisplay, SteadyStreamStaysWithinItsBounds) {
    ReceiveDisplay d;
    for (int i = 0; i < 1000; ++i) {
        d.AppendReceivedByte(static_cast<std::uint8_t>(1 + i % 200));
        // After the first trim, the hex line stays between 11 and 30 groups and the character line
        // between 1 and 20 characters.
        if (i >= 30) {
            EXPECT_GE(d.hexLine().size(), 11u * 3);
            EXPECT_LE(d.hexLine().size(), 30u * 3);
            EXPECT_GE(d.charLine().size(), 1u);
            EXPECT_LE(d.charLine().size(), 20u);
        }
    }
}

TEST(ReceiveDisplay, SmallBytesAndZero) {
    ReceiveDisplay d;
    d.AppendReceivedByte(0x05);
    EXPECT_EQ(d.hexLine(), "05 ");
    // A zero byte shows in the hex line and counts, but adds nothing to the character line.
    d.AppendReceivedByte(0x00);
    EXPECT_EQ(d.hexLine(), "05 00 ");
    EXPECT_EQ(d.charLine(), "\x05");
    EXPECT_EQ(d.ReceivedCount, 2);
    d.AppendReceivedByte('x');
    EXPECT_EQ(d.charLine(), "\x05x");
}

TEST(ReceiveDisplay, ClearingTheCharacterLineKeepsTheCounterSoTheTrimComesSooner) {
    ReceiveDisplay d;
    for (int i = 0; i < 25; ++i) d.AppendReceivedByte('a');
    d.ClearCharLine();
    EXPECT_EQ(d.charLine(), "");
    EXPECT_EQ(d.ReceivedCount, 25);
    for (int i = 0; i < 5; ++i) d.AppendReceivedByte('b');
    EXPECT_EQ(d.charLine(), "bbbbb");
    // The counter counts bytes since the last trim, not the length of the character line: 25 + 5 =
    // 30, so the 31st byte trims.
    d.AppendReceivedByte('c');  // the 6th byte after the clear already trims
    EXPECT_EQ(d.charLine(), "c");
    EXPECT_EQ(d.ReceivedCount, 11);
    // Clear also empties the hex line and resets the counter.
    d.Clear();
    EXPECT_EQ(d.hexLine(), "");
    EXPECT_EQ(d.ReceivedCount, 0);
}

TEST(ByteHandOver, KeepsOrderBoundsItselfAndDropsAfterClose) {
    ByteHandOver h;
    // A poll with zero timeout on the wake descriptor: true only if it is readable now.
    const auto woken = [&] {
        pollfd p{h.wakeFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(woken());
    // The producer pushes 1000 bytes more than the capacity, so push must wait for take to free
    // room. The consumer takes at most 777 bytes per call.
    std::thread producer([&] {
        for (std::size_t i = 0; i < ByteHandOver::kCapacity + 1000; ++i) h.push(static_cast<std::uint8_t>(i));
    });
    std::vector<std::uint8_t> got;
    while (got.size() < ByteHandOver::kCapacity + 1000) {
        auto part = h.take(777);
        got.insert(got.end(), part.begin(), part.end());
    }
    producer.join();
    // The cast wraps i modulo 256, the same way the producer's values did.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << i;
    EXPECT_TRUE(woken());
    h.acknowledgeWake();
    EXPECT_FALSE(woken()) << "seen once, until the next take";
    h.append(7);
    EXPECT_TRUE(woken());
    h.acknowledgeWake();
    h.append(8);
    EXPECT_FALSE(woken()) << "one wake-up in flight at a time";
    EXPECT_EQ(h.take(10), (std::vector<std::uint8_t>{7, 8}));
    h.append(9);
    EXPECT_TRUE(woken()) << "asked again after the take";
    h.close();
    // After close, push refuses the byte and the queue stays empty.
    EXPECT_FALSE(h.push(1));
    EXPECT_TRUE(h.empty());
}

TEST(ByteHandOver, CloseReleasesAProducerWaitingOnAFullQueue) {
    ByteHandOver h;
    // Fills the queue to capacity, so the next push waits. close must wake it, and that push then
    // returns false.
    for (std::size_t i = 0; i < ByteHandOver::kCapacity; ++i) ASSERT_TRUE(h.push(0));
    bool result = true;
    std::thread producer([&] { result = h.push(1); });
    h.close();
    producer.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace tarvix
