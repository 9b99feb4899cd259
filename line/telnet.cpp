#include "line/telnet.h"

#include <algorithm>

namespace tarvix::telnet {

void Parser::reset() {
    state_ = State::Data;
    sb_.clear();
}

void Parser::feed(const std::uint8_t* bytes, std::size_t count, ParserSink& sink) {
    std::size_t runStart = 0;  // start of the data run not yet handed over
    const auto flush = [&](std::size_t end) {
        if (end > runStart) sink.data(bytes + runStart, end - runStart);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b != kIac) continue;
                flush(i);
                state_ = State::Iac;
                break;
            case State::Iac:
                state_ = State::Data;
                if (b == kIac) {
                    // The second of the pair is the data byte: the next run starts with it.
                    runStart = i;
                    continue;
                }
                if (b >= kWill) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == kSb) {
                    state_ = State::SbOption;
                }
                // Any other command (NOP, GA, a stray SE...) or a byte that is no command: dropped.
                break;
            case State::Verb:
                sink.negotiation(verb_, b);
                state_ = State::Data;
                break;
            case State::SbOption:
                sbOption_ = b;
                sb_.clear();
                state_ = State::Sb;
                break;
            case State::Sb:
                if (b == kIac)
                    state_ = State::SbIac;
                else if (sb_.size() < kMaxSubnegotiation)
                    sb_.push_back(b);
                break;
            case State::SbIac:
                if (b == kIac) {
                    if (sb_.size() < kMaxSubnegotiation) sb_.push_back(b);
                    state_ = State::Sb;
                } else if (b == kSe) {
                    sink.subnegotiation(sbOption_, sb_.data(), sb_.size());
                    sb_.clear();
                    state_ = State::Data;
                } else {
                    // No SE: the subnegotiation was cut short; the command starts afresh.
                    sb_.clear();
                    state_ = State::Iac;
                    --i;
                }
                break;
        }
        runStart = i + 1;
    }
    if (state_ == State::Data) flush(count);
}

Negotiator::Negotiator(std::initializer_list<std::uint8_t> weTake, std::initializer_list<std::uint8_t> theyMay) {
    for (const std::uint8_t o : weTake) us_.takes.set(o);
    for (const std::uint8_t o : theyMay) them_.takes.set(o);
}

void Negotiator::reset() {
    for (Table* t : {&us_, &them_}) {
        t->state.fill(State::No);
        t->refused.reset();
    }
    replies_.clear();
}

void Negotiator::reply(std::uint8_t verb, std::uint8_t option) {
    AppendNegotiation(replies_, verb, option);
    highWater_ = std::max(highWater_, replies_.size());
}

void Negotiator::ask(Side side, std::uint8_t option) {
    Table& t = table(side);
    if (!t.takes.test(option) || t.state[option] != State::No) return;
    t.state[option] = State::WantYes;
    reply(side == Side::Us ? kWill : kDo, option);
}

Negotiator::Outcome Negotiator::received(std::uint8_t verb, std::uint8_t option) {
    // DO and DONT are about what we perform, WILL and WONT about what the peer does.
    const Side side = verb == kDo || verb == kDont ? Side::Us : Side::Them;
    const bool enable = verb == kDo || verb == kWill;
    const std::uint8_t yes = side == Side::Us ? kWill : kDo;
    const std::uint8_t no = side == Side::Us ? kWont : kDont;
    Table& t = table(side);
    State& s = t.state[option];
    Outcome out{side, Change::None};
    if (enable) {
        if (s == State::Yes) return out;  // already on: a repeat is not answered
        if (s == State::WantYes) {
            s = State::Yes;  // the answer to our own request
        } else if (t.takes.test(option)) {
            s = State::Yes;
            reply(yes, option);
        } else {
            if (!t.refused.test(option)) reply(no, option);
            t.refused.set(option);
            return out;
        }
        out.change = Change::On;
    } else {
        if (s == State::No) return out;
        if (s == State::Yes) reply(no, option);  // WantYes: our request refused, nothing to answer
        s = State::No;
        out.change = Change::Off;
    }
    return out;
}

std::size_t Negotiator::inputRoom() const {
    // A piece of n bytes completes at most (n + 2) / 3 negotiations, two of its
    // bytes ending one begun before it.
    constexpr std::size_t kCarried = 2;
    return replies_.size() + kCarried >= kReplyBound ? 0 : kReplyBound - replies_.size() - kCarried;
}

void Negotiator::takeReplies(std::string& out) {
    out += replies_;
    replies_.clear();
}

void AppendData(std::string& out, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out += static_cast<char>(bytes[i]);
        if (bytes[i] == kIac) out += static_cast<char>(kIac);
    }
}

void AppendNegotiation(std::string& out, std::uint8_t verb, std::uint8_t option) {
    out += static_cast<char>(kIac);
    out += static_cast<char>(verb);
    out += static_cast<char>(option);
}

void AppendSubnegotiation(std::string& out, std::uint8_t option, const std::vector<std::uint8_t>& payload) {
    out += static_cast<char>(kIac);
    out += static_cast<char>(kSb);
    out += static_cast<char>(option);
    AppendData(out, payload.data(), payload.size());
    out += static_cast<char>(kIac);
    out += static_cast<char>(kSe);
}

}  // namespace tarvix::telnet
