// line: where a remote line's port server is: HOST:PORT as the command line gives it.
#pragma once

#include <cstdint>
#include <string>

namespace tarvix {

struct LineAddress {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
    // As the user wrote it: "host:port", "[::1]:port".
    std::string text() const;
};

// HOST:PORT, with [ADDR]:PORT for IPv6; the port 1 to 65535. Throws Exception.
LineAddress ParseLineAddress(const std::string& text);

}  // namespace tarvix
