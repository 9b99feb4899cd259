#include "line/telnet.h"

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
