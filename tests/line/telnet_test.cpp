// The Telnet layer and the COM-PORT-OPTION commands, without a socket: what comes in is split
// into data and sequences however the network cuts it; what goes out is escaped.
#include "line/telnet.h"
#include "line/com_port.h"
#include "line/line_address.h"
#include "platform/errors.h"
#include "uart/line_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvix::telnet {
namespace {

// Writes everything the parser reports into one string: data as raw bytes, negotiations as "<verb
// option>" and subnegotiations as "[option payload…]" in decimal, so a single comparison checks
// both content and order.
struct Seen : ParserSink {
    void data(const std::uint8_t* bytes, std::size_t count) override { text.append(bytes, bytes + count); }
    void negotiation(std::uint8_t verb, std::uint8_t option) override {
        text += "<" + std::to_string(verb) + " " + std::to_string(option) + ">";
    }
    void subnegotiation(std::uint8_t option, const std::uint8_t* payload, std::size_t count) override {
        text += "[" + std::to_string(option);
        for (std::size_t i = 0; i < count; ++i) text += " " + std::to_string(payload[i]);
        text += "]";
    }
    std::string text;
};

// Each int is narrowed to a char, so 0xFF becomes the byte 0xFF in the string.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (const int b : list) s += static_cast<char>(b);
    return s;
}

// The same stream fed whole, a byte at a time, and cut in two at every place gives the same.
std::string parsedEveryWay(const std::string& wire) {
    // Each entry in cuts is the end offset of a piece, and wire.size() is appended so the last
    // piece runs to the end. For a 4-byte wire, cuts {1,2,3} give the pieces [0,1), [1,2), [2,3)
    // and [3,4). A new Parser is used for each feeding, so state carries over only between the
    // pieces of one stream.
    const auto feed = [&](std::vector<std::size_t> cuts) {
        Parser p;
        Seen seen;
        std::size_t at = 0;
        cuts.push_back(wire.size());
        for (const std::size_t cut : cuts) {
            p.feed(reinterpret_cast<const std::uint8_t*>(wire.data()) + at, cut - at, seen);
            at = cut;
        }
        return seen.text;
    };
    const std::string whole = feed({});
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < wire.size(); ++i) each.push_back(i);
    EXPECT_EQ(feed(each), whole) << "a byte at a time";
    // Every single cut from 1 to size-1, so each split point inside a sequence is tried.
    for (std::size_t i = 1; i < wire.size(); ++i) EXPECT_EQ(feed({i}), whole) << "cut at " << i;
    return whole;
}

TEST(TelnetParser, TakesOutEverySequenceAndUndoesDoubledIacWhereverTheStreamIsCut) {
    struct Case {
        const char* what;
        std::string wire;
        std::string seen;
    };
    // The expected strings use the decimal command codes Seen prints, for example <253 44> for DO
    // COM-PORT-OPTION. GA, NOP, a stray SE and an IAC before a non-command byte all leave nothing
    // behind. A subnegotiation cut off by a command is dropped, while the command itself is still
    // reported.
    const Case cases[] = {
        {"plain data", "AB\r\n\0C", "AB\r\n\0C"},
        {"IAC IAC is one 0xFF", bytes({0x41, kIac, kIac, 0x42, kIac, kIac}), bytes({0x41, 0xFF, 0x42, 0xFF})},
        {"negotiations", bytes({0x41, kIac, kDo, kComPortOption, kIac, kWill, kBinary, 0x42}), "A<253 44><251 0>B"},
        {"a subnegotiation with 0xFF in it",
         bytes({kIac, kSb, kComPortOption, 101, 0, 0, kIac, kIac, 0, kIac, kSe, 0x41}), "[44 101 0 0 255 0]A"},
        {"go-ahead, no-op and a stray SE", bytes({0x41, kIac, kGa, kIac, kNop, kIac, kSe, 0x42}), "AB"},
        {"IAC before a byte that is no command", bytes({0x41, kIac, 0x10, 0x42}), "AB"},
        {"a subnegotiation cut short by a command", bytes({kIac, kSb, kComPortOption, 106, kIac, kDo, kBinary, 0x41}),
         "<253 0>A"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsedEveryWay(c.wire), c.seen) << c.what;
}

// The payload is 1000 bytes of 'x' (120). Only the first kMaxSubnegotiation bytes are kept, the
// subnegotiation is still reported at IAC SE, and the 'A' after it arrives as data.
TEST(TelnetParser, AnOversizedSubnegotiationIsCutAndTheStreamGoesOn) {
    std::string wire = bytes({kIac, kSb, kComPortOption});
    wire += std::string(1000, 'x');
    wire += bytes({kIac, kSe, 0x41});
    Parser p;
    Seen seen;
    p.feed(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), seen);
    std::string kept = "[44";
    for (std::size_t i = 0; i < Parser::kMaxSubnegotiation; ++i) kept += " 120";
    EXPECT_EQ(seen.text, kept + "]A");
}

// Two 0xFF data bytes become four, and the bytes around them are left unchanged.
TEST(TelnetEncoding, DoublesEvery0xFfInDataAndInCommandValues) {
    std::string out;
    const std::uint8_t data[] = {0x01, 0xFF, 0xFF, 0x02};
    AppendData(out, data, sizeof data);
    EXPECT_EQ(out, bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
    // 65535 baud holds two 0xFF bytes.
    LineFormat f;
    // The baud value goes out as four big-endian bytes 00 00 FF FF; doubling each FF makes the
    // first command 12 bytes: IAC SB option code, six value bytes, then IAC SE.
    f.baud = 0xFFFF;
    EXPECT_EQ(comport::SettingsCommands(f).substr(0, 12),
              bytes({kIac, kSb, kComPortOption, comport::kSetBaudrate, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, kIac, kSe}));
}

// The table follows the 16550 LCR layout: bits 0–1 give the word length, bit 2 the extra stop bit,
// bit 3 enables parity, bit 4 selects even and bit 5 sticky parity. For example, 0x0C gives 5
// bits, odd parity and 1.5 stop bits, because the stop bit is set on a 5-bit word; 0x2B gives mark
// and 0x3B gives space. A divisor of 12 gives 9600, sent as 00 00 25 80, and 57 gives 2021.
TEST(ComPortCommands, TheLineFormatBecomesTheFourSettingsCommands) {
    struct Case {
        std::uint32_t divisor;
        std::uint8_t lcr;
        std::string text;
        std::vector<int> values;  // baud (4 bytes), data size, parity, stop size
    };
    const Case cases[] = {
        {12, 0x03, "9600 baud 8N1", {0, 0, 0x25, 0x80, 8, comport::kParityNone, comport::kStopOne}},
        {57, 0x03, "2021 baud 8N1", {0, 0, 0x07, 0xE5, 8, comport::kParityNone, comport::kStopOne}},
        {6, 0x1E, "19200 baud 7E2", {0, 0, 0x4B, 0x00, 7, comport::kParityEven, comport::kStopTwo}},
        {1047, 0x0C, "110 baud 5O1.5", {0, 0, 0, 110, 5, comport::kParityOdd, comport::kStopOneAndHalf}},
        {1, 0x2B, "115200 baud 8M1", {0, 1, 0xC2, 0x00, 8, comport::kParityMark, comport::kStopOne}},
        {1, 0x3B, "115200 baud 8S1", {0, 1, 0xC2, 0x00, 8, comport::kParitySpace, comport::kStopOne}},
        {0, 0x03, "2 baud 8N1", {0, 0, 0, 2, 8, comport::kParityNone, comport::kStopOne}},
    };
    for (const Case& c : cases) {
        const LineFormat f = LineFormatFromRegisters(c.divisor, c.lcr);
        EXPECT_EQ(LineFormatText(f), c.text);
        const auto& v = c.values;
        // Each expected command is built through comport::Command, so only the order and the
        // values are being checked.
        const auto cmd = [](int code, std::vector<std::uint8_t> value) { return comport::Command(code, value); };
        // The expected order is baud rate, data size, parity, then stop size, joined into one
        // string.
        EXPECT_EQ(comport::SettingsCommands(f),
                  cmd(comport::kSetBaudrate,
                      {std::uint8_t(v[0]), std::uint8_t(v[1]), std::uint8_t(v[2]), std::uint8_t(v[3])}) +
                      cmd(comport::kSetDatasize, {std::uint8_t(v[4])}) +
                      cmd(comport::kSetParity, {std::uint8_t(v[5])}) + cmd(comport::kSetStopsize, {std::uint8_t(v[6])}))
            << c.text;
    }
}

// The negotiator as the remote line builds it: binary, no go-aheads and the com port option
// performed by us; binary and no go-aheads taken from the peer.
Negotiator lineNegotiator() {
    Negotiator n({kBinary, kSuppressGoAhead, kComPortOption}, {kBinary, kSuppressGoAhead});
    n.reset();
    return n;
}

// Builds the expected wire bytes for a list of (verb, option) pairs, using the same encoder the
// negotiator uses.
std::string negotiations(std::initializer_list<std::pair<int, int>> list) {
    std::string s;
    for (const auto& [verb, option] : list)
        AppendNegotiation(s, static_cast<std::uint8_t>(verb), static_cast<std::uint8_t>(option));
    return s;
}

// Each case starts with a new negotiator. With askComPort set, the queued WILL COM-PORT is drained
// and checked first. Replies are drained after each received call, so each step's answer is only
// what that step caused. A DO that answers our own pending WILL gets no reply, but after a refusal
// a later DO is treated as a new request and is answered.
TEST(TelnetNegotiator, AnswersOnlyWhereAnOptionChangesAndRefusesWhatItDoesNotTakeOncePerSide) {
    using Change = Negotiator::Change;
    struct Step {
        int verb, option;
        std::string answer;
        Change change;
    };
    struct Case {
        const char* what;
        bool askComPort;
        std::vector<Step> steps;
    };
    // Options that are not taken are refused once for each side (WONT for DO, DONT for WILL);
    // after that, repeats and DONT or WONT get no answer.
    const Case cases[] = {
        {"our request granted, then repeated: nothing to answer",
         true,
         {{kDo, kComPortOption, "", Change::On}, {kDo, kComPortOption, "", Change::None}}},
        {"our request refused, then granted of the peer's own accord",
         true,
         {{kDont, kComPortOption, "", Change::Off},
          {kDont, kComPortOption, "", Change::None},
          {kDo, kComPortOption, negotiations({{kWill, kComPortOption}}), Change::On}}},
        {"on and off as the peer asks, each change answered once",
         false,
         {{kDo, kBinary, negotiations({{kWill, kBinary}}), Change::On},
          {kDont, kBinary, negotiations({{kWont, kBinary}}), Change::Off},
          {kDont, kBinary, "", Change::None},
          {kWill, kBinary, negotiations({{kDo, kBinary}}), Change::On},
          {kWill, kBinary, "", Change::None},
          {kWont, kBinary, negotiations({{kDont, kBinary}}), Change::Off}}},
        {"an option we do not take: one refusal for each side, none for a repeat",
         false,
         {{kDo, 99, negotiations({{kWont, 99}}), Change::None},
          {kDo, 99, "", Change::None},
          {kDont, 99, "", Change::None},
          {kDo, 99, "", Change::None},
          {kWill, 99, negotiations({{kDont, 99}}), Change::None},
          {kWill, 99, "", Change::None},
          {kWont, 99, "", Change::None}}},
        {"the peer's com port is not taken, ours is",
         false,
         {{kWill, kComPortOption, negotiations({{kDont, kComPortOption}}), Change::None},
          {kWill, kComPortOption, "", Change::None},
          {kDo, kComPortOption, negotiations({{kWill, kComPortOption}}), Change::On}}},
    };
    for (const Case& c : cases) {
        Negotiator n = lineNegotiator();
        std::string taken;
        if (c.askComPort) n.ask(Negotiator::Side::Us, kComPortOption);
        n.takeReplies(taken);
        EXPECT_EQ(taken, c.askComPort ? negotiations({{kWill, kComPortOption}}) : "") << c.what;
        for (const Step& step : c.steps) {
            const Negotiator::Outcome o =
                n.received(static_cast<std::uint8_t>(step.verb), static_cast<std::uint8_t>(step.option));
            taken.clear();
            n.takeReplies(taken);
            EXPECT_EQ(taken, step.answer) << c.what << ": " << step.verb << " " << step.option;
            EXPECT_EQ(o.change, step.change) << c.what << ": " << step.verb << " " << step.option;
        }
    }
    // A new connection starts afresh: the refusal is given again, once.
    Negotiator n = lineNegotiator();
    // The WONT queued here is thrown away by reset, so replies() afterwards holds only the refusal
    // given after the reset.
    n.received(kDo, 99);
    n.reset();
    EXPECT_EQ(n.received(kDo, 99).change, Negotiator::Change::None);
    EXPECT_EQ(n.replies(), negotiations({{kWont, 99}}));
}

// Fed only what inputRoom allows and never read, the replies stay within their bound, however
// the peer turns an option on and off.
TEST(TelnetNegotiator, FedWithinItsInputRoomItsRepliesNeverPassTheBound) {
    // Passes each parsed negotiation to the negotiator and never drains its replies, so they can
    // only build up.
    struct Sink : ParserSink {
        void data(const std::uint8_t*, std::size_t) override {}
        void negotiation(std::uint8_t verb, std::uint8_t option) override { n.received(verb, option); }
        Negotiator n = lineNegotiator();
    };
    struct Case {
        const char* what;
        std::string loop;
        std::size_t leastHigh, mostHigh;  // the high-water mark
    };
    // Refusals are given once per side, so the last case stays at exactly 6 bytes: WONT 99 and
    // DONT 98, 3 bytes each.
    const Case cases[] = {
        {"com port and binary on and off",
         negotiations({{kDo, kComPortOption}, {kDont, kComPortOption}, {kDo, kBinary}, {kDont, kBinary}}),
         Negotiator::kReplyBound - 5, Negotiator::kReplyBound},
        {"the peer's binary on and off", negotiations({{kWill, kBinary}, {kWont, kBinary}}),
         Negotiator::kReplyBound - 5, Negotiator::kReplyBound},
        {"options we do not take", negotiations({{kDo, 99}, {kWill, 98}}), 6, 6},
    };
    for (const Case& c : cases) {
        std::string wire;
        while (wire.size() < 64 * 1024) wire += c.loop;
        Sink sink;
        Parser parser;
        std::size_t at = 1;  // the first sequence cut: every piece ends inside one
        // inputRoom shrinks as unread replies build up, so the loop ends at the end of the wire or
        // when no room is left.
        while (at < wire.size() && sink.n.inputRoom() > 0) {
            // A piece is never larger than inputRoom allows, which is the precondition under which
            // the bound must hold.
            const std::size_t piece = std::min(sink.n.inputRoom(), wire.size() - at);
            parser.feed(reinterpret_cast<const std::uint8_t*>(wire.data()) + at, piece, sink);
            at += piece;
            // Checked after every piece, not only at the end.
            ASSERT_LE(sink.n.replies().size(), Negotiator::kReplyBound) << c.what;
        }
        EXPECT_GE(sink.n.highWater(), c.leastHigh) << c.what;
        EXPECT_LE(sink.n.highWater(), c.mostHigh) << c.what;
    }
}

// The input must be host:port with a port from 1 to 65535; an IPv6 host needs brackets, which
// text() puts back. A bare IPv6 address, a missing or non-numeric port, and a space are all
// refused with Exception.
TEST(LineAddress, TakesHostAndPortAndRefusesTheRest) {
    EXPECT_EQ(ParseLineAddress("192.168.1.20:7001").host, "192.168.1.20");
    EXPECT_EQ(ParseLineAddress("pi.local:7001").port, 7001);
    EXPECT_EQ(ParseLineAddress("[fe80::1]:7001").host, "fe80::1");
    EXPECT_EQ(ParseLineAddress("[fe80::1]:7001").text(), "[fe80::1]:7001");
    for (const char* bad :
         {"", "host", "host:", ":7001", "host:0", "host:65536", "host:70x", "fe80::1:7001", "[fe80::1]7001", "a b:1"})
        EXPECT_THROW(ParseLineAddress(bad), Exception) << bad;
}

}  // namespace
}  // namespace tarvix::telnet
