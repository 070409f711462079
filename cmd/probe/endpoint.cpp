// SPDX-License-Identifier: Apache-2.0
#include "cmd/probe/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>

namespace probe {

namespace {

// Turns a textual address into socket addresses without any name lookup. The text is split into
// host and port, the port is checked first, and the form of the host picks the family. Success
// fills the list and leaves the error empty; a refusal does the opposite, so callers need to test
// only the error.
constexpr int kServerPort = 8080;
constexpr int kMaxPort = 65535;
constexpr std::string_view kLocalhost = "localhost";

Endpoint ipv4(in_addr host, int port) {
    Endpoint e;
    // The storage starts zeroed and has room for either family, so fields not set here stay zero;
    // `length` gives the part in use.
    auto& a = reinterpret_cast<sockaddr_in&>(e.address);
    a.sin_family = AF_INET;
    a.sin_addr = host;
    a.sin_port = htons(static_cast<unsigned short>(port));
    e.length = sizeof(sockaddr_in);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &host, text, sizeof text);
    char withPort[INET_ADDRSTRLEN + 8];
    std::snprintf(withPort, sizeof withPort, "%s:%d", text, port);
    e.text = withPort;
    return e;
}

Endpoint ipv6(in6_addr host, int port) {
    Endpoint e;
    auto& a = reinterpret_cast<sockaddr_in6&>(e.address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = host;
    a.sin6_port = htons(static_cast<unsigned short>(port));
    e.length = sizeof(sockaddr_in6);
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &host, text, sizeof text);
    // The extra 8 bytes hold two brackets, a colon and five port digits; INET6_ADDRSTRLEN already
    // counts the terminator.
    char withPort[INET6_ADDRSTRLEN + 8];
    std::snprintf(withPort, sizeof withPort, "[%s]:%d", text, port);
    e.text = withPort;
    return e;
}

Endpoints loopback(int port) {
    in_addr v4{};
    v4.s_addr = htonl(INADDR_LOOPBACK);
    return {{ipv4(v4, port), ipv6(in6addr_loopback, port)}, {}};
}

Endpoints refuse(std::string_view argument, std::string_view why) {
    Endpoints result;
    result.error = "bad address \"" + std::string(argument) + "\": " + std::string(why);
    return result;
}

} // namespace

Endpoints defaultEndpoints() {
    return loopback(kServerPort);
}

Endpoints parseEndpoints(std::string_view argument) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    std::size_t colon = argument.rfind(':');
    if (colon == std::string_view::npos) return refuse(argument, "expected HOST:PORT");
    std::string_view host = argument.substr(0, colon);
    std::string_view portText = argument.substr(colon + 1);

    int port = 0;
    // from_chars stops at the first non-digit, so the test of `end` refuses "80x"; it accepts a
    // minus sign, so "-5" falls to the range test, and a number too big for int sets `ec`.
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
        port > kMaxPort) {
        return refuse(argument, "the port must be a number from 1 to 65535");
    }

    if (host == kLocalhost) return loopback(port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton needs a terminated string, which a view into the argument does not provide.
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr v6{};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return {{ipv6(v6, port)}, {}};
        return refuse(argument, "not an IPv6 address in brackets");
    }
    std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return {{ipv4(v4, port)}, {}};
    return refuse(argument, "the host must be an IPv4 address, an IPv6 address in brackets, or localhost");
}

} // namespace probe
