// Test support: ser2net on 127.0.0.1 and a free port, serving one serial device (a pseudo-terminal's
// device side) through an RFC 2217 or a raw accepter; started, stopped and started again by the test.
#pragma once

#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

extern char** environ;

namespace tarvix::testing {

// A port nobody listens on now (the kernel's pick for a socket bound to port 0).
inline std::uint16_t FreeLocalPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Whether something accepts connections at 127.0.0.1:port.
inline bool Accepts(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class Ser2net {
public:
    enum class Accepter { Rfc2217, Raw };

    // `options` are more lines under the connection's options, such as "chardelay: false".
    Ser2net(const std::string& device, Accepter accepter, const std::string& settings = "9600n81",
            const std::string& options = "")
        : port_(FreeLocalPort()) {
        const std::string accept = accepter == Accepter::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp";
        std::ofstream(dir_.file("ser2net.yaml"))
            << "connection: &line\n"
            << "    accepter: " << accept << ",127.0.0.1," << port_ << "\n"
            << "    enable: on\n"
            << "    options:\n"
            << "      kickolduser: true\n"
            << (options.empty() ? "" : "      " + options + "\n") << "    connector: serialdev," << device << ","
            << settings << ",local\n";
        start();
    }
    ~Ser2net() { stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Whether it listens (within a deadline of its start).
    bool ready() const { return ready_; }

    // In the foreground, without UUCP locks, its pid file and log in the test's own directory.
    void start() {
        const std::string config = dir_.file("ser2net.yaml"), pid = dir_.file("ser2net.pid"),
                          log = dir_.file("ser2net.log");
        const char* argv[] = {"/usr/sbin/ser2net", "-n", "-u", "-P", pid.c_str(), "-c", config.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ready_ = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ready_ && !Accepts(port_)) {
            if (std::chrono::steady_clock::now() > end || waitpid(pid_, nullptr, WNOHANG) == pid_) ready_ = false;
        }
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ready_ = false;
    }

private:
    TempDir dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tarvix::testing
