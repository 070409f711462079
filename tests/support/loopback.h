// SPDX-License-Identifier: Apache-2.0
#pragma once
// A client's side of a real loopback connection, for the tests that talk to a listening socket.

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace testing_io {

// The loopback address of `family` (AF_INET or AF_INET6) at `port`; returns its length.
inline socklen_t loopbackAddress(int family, int port, sockaddr_storage& out) {
    out = {};
    if (family == AF_INET6) {
        auto& addr = reinterpret_cast<sockaddr_in6&>(out);
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<unsigned short>(port));
        return sizeof(sockaddr_in6);
    }
    auto& addr = reinterpret_cast<sockaddr_in&>(out);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    return sizeof(sockaddr_in);
}

// The local port of a socket: a listener's own, or a client's end as the server sees it;
// 0 when it has none.
inline unsigned short localPort(int fd) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

// A blocking connect to the loopback address of `family`; -1 when it fails. The listening
// socket's backlog completes it before anything accepts.
inline int connectLoopback(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage addr;
    socklen_t size = loopbackAddress(family, port, addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `bytes`; false once a send fails.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Brings the loopback interface up, as a new network namespace has it down. False when it
// cannot (no permission).
inline bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

} // namespace testing_io
