// line: the Telnet layer under RFC 2217: its codes, an incremental parser of what comes in, and the encoders for what
// goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvix::telnet {

// Commands (RFC 854).
constexpr std::uint8_t kSe = 240;  // end of subnegotiation
constexpr std::uint8_t kNop = 241;
constexpr std::uint8_t kGa = 249;  // go ahead
constexpr std::uint8_t kSb = 250;  // subnegotiation begins
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kIac = 255;  // interpret as command; doubled, a data byte 0xFF

// Options.
constexpr std::uint8_t kBinary = 0;           // RFC 856
constexpr std::uint8_t kSuppressGoAhead = 3;  // RFC 858
constexpr std::uint8_t kComPortOption = 44;   // RFC 2217

// What the parser found, in the order found. Data comes in runs; a run ends
// before every other event, so what an event says applies from there on.
class ParserSink {
public:
    virtual ~ParserSink() = default;
    virtual void data(const std::uint8_t* bytes, std::size_t count) = 0;
    // WILL, WONT, DO or DONT and its option.
    virtual void negotiation(std::uint8_t /*verb*/, std::uint8_t /*option*/) {}
    // IAC SB option ... IAC SE, with IAC IAC inside undone.
    virtual void subnegotiation(std::uint8_t /*option*/, const std::uint8_t* /*payload*/, std::size_t /*count*/) {}
};

// Takes the stream in pieces as they come off the network, a sequence split
// anywhere included: data bytes come out in order, IAC IAC as one 0xFF, and every
// other Telnet sequence is taken out. Untrusted input: a subnegotiation longer
// than kMaxSubnegotiation is cut there, and IAC followed by a byte that is no
// command is dropped with it.
class Parser {
public:
    static constexpr std::size_t kMaxSubnegotiation = 64;

    void feed(const std::uint8_t* bytes, std::size_t count, ParserSink& sink);
    // Back to plain data, for a new connection.
    void reset();

private:
    enum class State { Data, Iac, Verb, SbOption, Sb, SbIac };
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t sbOption_ = 0;
    std::vector<std::uint8_t> sb_;
};

// Appends data with every 0xFF doubled.
void AppendData(std::string& out, const std::uint8_t* bytes, std::size_t count);
void AppendNegotiation(std::string& out, std::uint8_t verb, std::uint8_t option);
// IAC SB option payload IAC SE, with 0xFF doubled in the payload.
void AppendSubnegotiation(std::string& out, std::uint8_t option, const std::vector<std::uint8_t>& payload);

}  // namespace tarvix::telnet
