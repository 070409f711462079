// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the probe connects. Addresses are numeric, or "localhost": a probe runs inside images
// that have no resolver configuration, and a static program cannot load the system's name
// services anyway.

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace probe {

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text; // "127.0.0.1:8080", "[::1]:8080", for messages
};

struct Endpoints {
    // Tried in order; the next one only when the one before refused the connection or its
    // address family is not there.
    std::vector<Endpoint> list;
    std::string error; // empty on success, else why the argument was not taken
};

// The server's own port on the loopback addresses: 127.0.0.1:8080, then [::1]:8080.
Endpoints defaultEndpoints();

// "HOST:PORT". HOST is an IPv4 address, an IPv6 address in brackets ("[::1]:8080") or
// "localhost" (both loopback addresses, IPv4 first); PORT is a decimal number from 1 to 65535.
Endpoints parseEndpoints(std::string_view argument);

} // namespace probe
