/*
 * Turns a HOST:PORT argument into a LineAddress and back, with the IPv6 host bracketed in both
 * directions.
 */
#include "line/line_address.h"

#include "platform/errors.h"

namespace tarvix {

std::string LineAddress::text() const {
    // Any colon in the host is taken as IPv6, so host "fe80::1" with port 7001 gives
    // "[fe80::1]:7001".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

LineAddress ParseLineAddress(const std::string& text) {
    const auto bad = [&] {
        return Exception("--line-address takes HOST:PORT (such as 192.168.1.20:7001 or [fe80::1]:7001), not '" +
                         text.substr(0, 60) + "'");
    };
    LineAddress a;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        // The character right after ']' must be ':'. An input such as "[::1]" throws here.
        // "[::1]:" passes this check and is refused later for its empty port.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') throw bad();
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Unbracketed text must hold exactly one colon, so a bare "::1:7001" is refused rather
        // than split at its last colon.
        if (colon == std::string::npos || text.find(':') != colon) throw bad();
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (a.host.empty() || a.host.find_first_of(" \t/") != std::string::npos) throw bad();
    // At most five digits keeps stoul from overflowing. A port of 99999 passes here and is refused
    // by the range check that follows.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw bad();
    const unsigned long n = std::stoul(port);
    if (n == 0 || n > 65535) throw bad();
    a.port = static_cast<std::uint16_t>(n);
    return a;
}

}  // namespace tarvix
