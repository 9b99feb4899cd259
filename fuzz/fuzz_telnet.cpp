// The Telnet layer under what a network may send. Three properties: a stream built from data and
// Telnet sequences, cut anywhere, gives back exactly its data bytes in order and its subnegotiations
// (COM-PORT-OPTION answers among them) whole; arbitrary bytes never give out a byte they did not hold;
// and the answers the negotiator asks to send, fed as the remote line feeds it and read by the peer
// only now and then, stay within their bound, are whole negotiations, and refuse an option once.
#include "fuzz/fuzz_check.h"
#include "line/telnet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace tarvix;
using namespace tarvix::telnet;

namespace {

struct Collect : ParserSink {
    void data(const std::uint8_t* bytes, std::size_t count) override { out.append(bytes, bytes + count); }
    void subnegotiation(std::uint8_t option, const std::uint8_t* payload, std::size_t count) override {
        subs.push_back(std::string(1, static_cast<char>(option)) + std::string(payload, payload + count));
    }
    std::string out;
    std::vector<std::string> subs;
};

void feed(Parser& p, const std::string& wire, const std::vector<std::size_t>& cuts, Collect& c) {
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (cut < at || cut > wire.size()) continue;
        p.feed(reinterpret_cast<const std::uint8_t*>(wire.data()) + at, cut - at, c);
        at = cut;
    }
    p.feed(reinterpret_cast<const std::uint8_t*>(wire.data()) + at, wire.size() - at, c);
}

// The negotiator as the remote line has it; its answers as the peer would read them.
struct Negotiating : ParserSink {
    void data(const std::uint8_t*, std::size_t) override {}
    void negotiation(std::uint8_t verb, std::uint8_t option) override { n.received(verb, option); }
    Negotiator n{{kBinary, kSuppressGoAhead, kComPortOption}, {kBinary, kSuppressGoAhead}};
    int refusals[2][256] = {};  // of options not taken, by side, since the connection began

    // The peer reads what is queued: each answer a whole negotiation, a refusal only once.
    void take() {
        std::string out;
        n.takeReplies(out);
        FUZZ_CHECK(out.size() % 3 == 0);
        for (std::size_t k = 0; k < out.size(); k += 3) {
            const auto verb = static_cast<std::uint8_t>(out[k + 1]);
            const auto option = static_cast<std::uint8_t>(out[k + 2]);
            FUZZ_CHECK(static_cast<std::uint8_t>(out[k]) == kIac && verb >= kWill);
            const bool us = verb == kWill || verb == kWont;
            const bool taken = option == kBinary || option == kSuppressGoAhead || (us && option == kComPortOption);
            if (!taken) FUZZ_CHECK(++refusals[us ? 0 : 1][option] == 1 && (verb == kWont || verb == kDont));
        }
    }
    void newConnection() {
        n.reset();
        for (auto& side : refusals)
            for (int& r : side) r = 0;
    }
};

bool isSubsequence(const std::string& part, const std::uint8_t* whole, std::size_t size) {
    std::size_t w = 0;
    for (const char ch : part) {
        while (w < size && whole[w] != static_cast<std::uint8_t>(ch)) ++w;
        if (w == size) return false;
        ++w;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // 1. A script: each step appends data or a sequence to the wire, or marks a cut.
    std::string wire, expected;
    std::vector<std::string> expectedSubs;
    std::vector<std::size_t> cuts;
    std::size_t i = 0;
    const auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        switch (next() % 6) {
            case 0: {
                const std::uint8_t b = next();
                AppendData(wire, &b, 1);
                expected += static_cast<char>(b);
                break;
            }
            case 1: {
                const std::uint8_t verb = static_cast<std::uint8_t>(kWill + next() % 4);
                AppendNegotiation(wire, verb, next());
                break;
            }
            case 2: {
                const std::uint8_t option = next();
                std::vector<std::uint8_t> payload(next() % 24);
                for (std::uint8_t& b : payload) b = next();
                AppendSubnegotiation(wire, option, payload);
                const std::size_t kept = std::min(payload.size(), Parser::kMaxSubnegotiation);
                expectedSubs.push_back(std::string(1, static_cast<char>(option)) +
                                       std::string(payload.begin(), payload.begin() + kept));
                break;
            }
            case 3:  // a two-byte command other than SB: NOP, GA, a stray SE...
                wire += static_cast<char>(kIac);
                wire += static_cast<char>(kSe + next() % (kSb - kSe));
                break;
            case 4: cuts.push_back(wire.size() > 0 ? next() % (wire.size() + 1) : 0); break;
            default: {
                std::uint8_t run[16];
                const std::size_t n = next() % 16;
                for (std::size_t k = 0; k < n; ++k) run[k] = next();
                AppendData(wire, run, n);
                expected.append(run, run + n);
                break;
            }
        }
    }
    std::sort(cuts.begin(), cuts.end());
    Parser p;
    Collect c;
    feed(p, wire, cuts, c);
    FUZZ_CHECK(c.out == expected);
    FUZZ_CHECK(c.subs == expectedSubs);

    // 2. The bytes as they are: however cut, the same out, and nothing that was not in.
    Parser whole, halves;
    Collect w, h;
    const std::string raw(data, data + size);
    feed(whole, raw, {}, w);
    feed(halves, raw, {size / 2}, h);
    FUZZ_CHECK(w.out == h.out);
    FUZZ_CHECK(w.subs == h.subs);
    FUZZ_CHECK(isSubsequence(w.out, data, size));

    // 3. The bytes as a peer's stream, read in pieces no larger than the negotiator has room
    //    for; the peer reads the answers where a byte's top bit says so, or when there is no room.
    Parser stream;
    Negotiating neg;
    neg.newConnection();
    neg.n.ask(Negotiator::Side::Us, kComPortOption);
    for (std::size_t at = 0; at < size;) {
        if (neg.n.inputRoom() == 0) neg.take();
        const std::size_t piece = std::min({std::size_t{1} + data[at] % 64, neg.n.inputRoom(), size - at});
        stream.feed(data + at, piece, neg);
        FUZZ_CHECK(neg.n.replies().size() <= Negotiator::kReplyBound);
        if (data[at] & 0x80) neg.take();
        at += piece;
    }
    neg.take();
    FUZZ_CHECK(neg.n.highWater() <= Negotiator::kReplyBound);
    return 0;
}
