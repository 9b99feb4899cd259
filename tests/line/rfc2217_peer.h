// Test support: a small RFC 2217 server of our own on 127.0.0.1, which records every negotiation,
// command and data byte a client sends and answers as the test configures it; or, as a hostile
// server, answers what no port would, closes at once, or sends one pattern for ever.
#pragma once

#include "line/com_port.h"
#include "line/telnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::testing {

struct PeerCommand {
    std::uint8_t code;
    std::vector<std::uint8_t> value;
    bool operator==(const PeerCommand&) const = default;
};

class Rfc2217Peer : private telnet::ParserSink {
public:
    // smallReceiveBuffer: each connection has a receive buffer of a few kilobytes from its start,
    // so a server that reads nothing is full soon.
    explicit Rfc2217Peer(bool smallReceiveBuffer = false) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (smallReceiveBuffer) {
            // Inherited by what is accepted, and known before the window is first offered.
            const int small = 4096;
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Rfc2217Peer() {
        stop_ = true;
        thread_.join();
        if (client_ >= 0) close(client_);
        close(listener_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // How the peer answers. Set before the client connects or while it runs.
    std::atomic<bool> answerControl{true};     // false: SET-CONTROL is never answered (ser2net on a pty)
    std::atomic<std::uint32_t> runsAtBaud{0};  // not 0: every SET-BAUDRATE is answered with this rate
    std::atomic<bool> readNothing{false};      // leaves what the client sends in the socket
    std::atomic<bool> closeAtOnce{false};      // each connection is closed as soon as it is accepted

    // Every later answer to this command is `value`, whatever the client asked.
    void answerWith(std::uint8_t code, std::vector<std::uint8_t> value) {
        std::lock_guard g(m_);
        answers_[code] = std::move(value);
    }
    // From now on `pattern` goes to the client again and again, as fast as the connection takes it
    // (set before the client connects, for a server that reads nothing).
    void storm(const std::string& pattern) {
        std::string block;
        while (block.size() < 65536) block += pattern;
        std::lock_guard g(m_);
        storm_ = block;
    }

    std::vector<PeerCommand> commands() const {
        std::lock_guard g(m_);
        return commands_;
    }
    std::vector<std::pair<std::uint8_t, std::uint8_t>> negotiations() const {
        std::lock_guard g(m_);
        return negotiations_;
    }
    std::string data() const {
        std::lock_guard g(m_);
        return data_;
    }
    std::string wire() const {  // everything received, Telnet sequences included
        std::lock_guard g(m_);
        return wire_;
    }
    int connections() const { return connections_.load(); }
    void clear() {
        std::lock_guard g(m_);
        commands_.clear();
        data_.clear();
        wire_.clear();
    }
    // Raw bytes to the client, Telnet sequences and all.
    void send(const std::string& bytes) {
        std::lock_guard g(m_);
        toSend_ += bytes;
    }
    void sendCommand(std::uint8_t serverCode, std::vector<std::uint8_t> value) {
        send(comport::Command(serverCode, value));
    }
    // Drops the connection; the next one is accepted.
    void hangUp() { hangUp_ = true; }

private:
    void run() {
        while (!stop_) {
            if (client_ < 0) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client_ >= 0) ++connections_;
                stormAt_ = 0;
                if (client_ >= 0 && closeAtOnce) {
                    close(client_);
                    client_ = -1;
                    continue;
                }
                if (client_ >= 0 && readNothing && !storming()) {
                    // A small, fixed buffer: what the client sends soon has nowhere to go. (Not for a
                    // storm: shrunk below the window already offered, the socket drops what comes
                    // in, the client's acknowledgements with it, and the storm stalls itself.)
                    const int small = 4096;
                    setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                }
                parser_.reset();
                continue;
            }
            if (hangUp_.exchange(false)) {
                close(client_);
                client_ = -1;
                continue;
            }
            std::string out;
            bool storming;
            {
                std::lock_guard g(m_);
                out.swap(toSend_);
                storming = !storm_.empty();
            }
            if (!out.empty()) {
                [[maybe_unused]] const ssize_t written = ::send(client_, out.data(), out.size(), MSG_NOSIGNAL);
            }
            if (storming && !stormSome()) {
                dropClient();
                continue;
            }
            const short events = static_cast<short>((readNothing ? 0 : POLLIN) | (storming ? POLLOUT : 0));
            pollfd p{client_, events, 0};
            if (poll(&p, 1, 5) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (readNothing) {
                dropClient();  // the client went: the next one is accepted
                continue;
            }
            std::uint8_t buf[4096];
            const ssize_t n = recv(client_, buf, sizeof buf, 0);
            if (n <= 0) {
                dropClient();
                continue;
            }
            {
                std::lock_guard g(m_);
                wire_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
            }
            parser_.feed(buf, static_cast<std::size_t>(n), *this);
        }
    }

    // The storm, from where the last send left it: the pattern stays whole across sends.
    // False when the client has gone.
    bool stormSome() {
        std::lock_guard g(m_);
        const ssize_t n =
            ::send(client_, storm_.data() + stormAt_, storm_.size() - stormAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) stormAt_ = (stormAt_ + static_cast<std::size_t>(n)) % storm_.size();
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    bool storming() const {
        std::lock_guard g(m_);
        return !storm_.empty();
    }

    void dropClient() {
        close(client_);
        client_ = -1;
    }

    void data(const std::uint8_t* bytes, std::size_t count) override {
        std::lock_guard g(m_);
        data_.append(reinterpret_cast<const char*>(bytes), count);
    }

    void negotiation(std::uint8_t verb, std::uint8_t option) override {
        {
            std::lock_guard g(m_);
            negotiations_.push_back({verb, option});
        }
        const bool known =
            option == telnet::kBinary || option == telnet::kSuppressGoAhead || option == telnet::kComPortOption;
        std::string reply;
        if (verb == telnet::kWill) telnet::AppendNegotiation(reply, known ? telnet::kDo : telnet::kDont, option);
        if (verb == telnet::kDo)
            telnet::AppendNegotiation(reply, known && option != telnet::kComPortOption ? telnet::kWill : telnet::kWont,
                                      option);
        send(reply);
    }

    void subnegotiation(std::uint8_t option, const std::uint8_t* payload, std::size_t count) override {
        if (option != telnet::kComPortOption || count == 0) return;
        PeerCommand c{payload[0], std::vector<std::uint8_t>(payload + 1, payload + count)};
        // Recorded and answered under one hold: whatever a test sends once it has seen the command
        // goes behind the answer, so a round trip after it proves the answer read.
        std::lock_guard g(m_);
        commands_.push_back(c);
        std::vector<std::uint8_t> answer = c.value;
        if (const auto it = answers_.find(c.code); it != answers_.end()) answer = it->second;
        if (c.code == comport::kSetBaudrate && runsAtBaud.load() != 0) {
            const std::uint32_t b = runsAtBaud.load();
            answer = {static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
                      static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
        }
        if (c.code == comport::kSetControl && !answerControl.load()) return;
        toSend_ += comport::Command(static_cast<std::uint8_t>(c.code + comport::kServerOffset), answer);
    }

    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangUp_{false};
    std::atomic<int> connections_{0};
    telnet::Parser parser_;
    mutable std::mutex m_;
    std::vector<PeerCommand> commands_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> negotiations_;
    std::string data_, wire_, toSend_, storm_;
    std::size_t stormAt_ = 0;
    std::map<std::uint8_t, std::vector<std::uint8_t>> answers_;
    std::thread thread_;
};

}  // namespace tarvix::testing
