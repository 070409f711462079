// SPDX-License-Identifier: Apache-2.0
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <new>

#include "logging/logger.h"

namespace server {

namespace {

// Opens the listening TCP socket and runs the loop that accepts connections on it. Opening settles
// the address family by trial binds, sizes the backlog from the kernel's setting, and reports a
// failed step as text in the result. Both of those answers are worked out once per process and
// kept. The accept loop then pushes new descriptors to a sink, commits them in batches, and sorts
// accept errors into waiting, retrying, backing off or stopping. It needs the Listener that a
// successful open filled in, since the bound address stored there names the socket in accept
// errors.
constexpr std::string_view kListenErrorPrefix = "listen tcp ";
constexpr std::string_view kAcceptErrorPrefix = "accept tcp ";
constexpr std::string_view kAcceptCall = "accept4";
constexpr std::string_view kAcceptRetryFormat = "http: Accept error: %v; retrying in %v";
constexpr std::string_view kIpv6Unspecified = "[::]:";
constexpr std::string_view kIpv4Unspecified = "0.0.0.0:";

constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";
constexpr int kDefaultBacklog = 128;
// At or above this the kernel's value is taken as nonsense.
constexpr long kBacklogCeiling = 16777215;
// Kernels before 4.1 keep the backlog in 16 bits.
constexpr int kOldKernelBacklogMax = 65535;

constexpr long kFirstAcceptDelayMs = 5;
constexpr long kMaxAcceptDelayMs = 1000;

enum class Family { DualStack, Ipv6, Ipv4 };

// Binds a throw-away socket to port 0 of an unspecified address: needs no configured address, so
// the answer holds even while loopback is still down.
bool canBind(int family, bool mappedIpv4) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        if (mappedIpv4) {
            int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            addr.sin6_addr.s6_addr[10] = 0xff;
            addr.sin6_addr.s6_addr[11] = 0xff;
        } else {
            addr.sin6_addr = in6addr_any;
        }
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ::close(fd);
    return ok;
}

// Tries dual stack first. IPv6 alone is chosen only when IPv4 cannot be bound; a host where both
// work but not on one socket gets IPv4. IPv4 is also the answer when every probe fails, so the
// real error then comes from openListener's own calls.
Family listenFamily() {
    static const Family family = [] {
        if (canBind(AF_INET6, true)) return Family::DualStack;
        if (!canBind(AF_INET, false) && canBind(AF_INET6, false)) return Family::Ipv6;
        return Family::Ipv4;
    }();
    return family;
}

// Nullopt means the file could not be opened or read; an empty file gives an empty string.
// backlogFromSomaxconn turns both into the default.
std::optional<std::string> readSomaxconn() {
    int fd = ::open(kSomaxconnPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[64];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(n));
}

int listenBacklog() {
    static const int backlog = [] {
        // Both numbers stay 0 when the release text cannot be parsed, which counts as a kernel
        // before 4.1 and so keeps the 16-bit cap. A release of "5.15.0" gives 5 and 15, since
        // from_chars stops at the first character that is not a digit.
        int major = 0;
        int minor = 0;
        utsname name{};
        if (::uname(&name) == 0) {
            std::string_view release = name.release;
            auto [dot, ec] = std::from_chars(release.data(), release.data() + release.size(), major);
            if (ec == std::errc() && dot < release.data() + release.size() && *dot == '.') {
                std::from_chars(dot + 1, release.data() + release.size(), minor);
            }
        }
        std::optional<std::string> text = readSomaxconn();
        return backlogFromSomaxconn(text ? std::optional<std::string_view>(*text) : std::nullopt, major,
                                    minor);
    }();
    return backlog;
}

std::string listenError(const std::string& address, std::string_view step, int error) {
    std::string text(kListenErrorPrefix);
    text += address;
    text += ": ";
    text += step;
    text += ": ";
    text += logging::errorText(error);
    return text;
}

std::string acceptError(const Listener& listener, int error) {
    std::string text(kAcceptErrorPrefix);
    text += listener.boundAddress;
    text += ": ";
    text += kAcceptCall;
    text += ": ";
    text += logging::errorText(error);
    return text;
}

// Only the port form (":8080") is served: the socket always takes every local address.
std::optional<unsigned short> parsePort(const std::string& address) {
    // A lone ":" is too short and refused, while ":0" passes and lets the kernel choose the port.
    // Comparing the end pointer refuses trailing text such as ":80a", and the range check refuses
    // ":65536".
    if (address.size() < 2 || address.front() != ':') return std::nullopt;
    unsigned port = 0;
    const char* first = address.data() + 1;
    const char* last = address.data() + address.size();
    auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || port > 65535) return std::nullopt;
    return static_cast<unsigned short>(port);
}

void waitReadable(int fd) {
    pollfd watch{fd, POLLIN, 0};
    // Whatever poll reports, accept4 is tried next and says what is wrong with the socket.
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
}

// The retry delay: nothing is accepted meanwhile. A signal does not cut it short.
void sleepFor(long ms) {
    // For 320 ms this is 0 seconds and 320000000 nanoseconds. An interrupted nanosleep writes the
    // time still left back into the same variable, so the loop resumes the wait rather than
    // starting it again.
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

// Reads the first blank-separated field of the first line: "4096\n" gives 4096. Missing, empty,
// zero or non-numeric contents give the default.
int backlogFromSomaxconn(std::optional<std::string_view> contents, int kernelMajor, int kernelMinor) {
    if (!contents) return kDefaultBacklog;
    std::string_view text = *contents;
    text = text.substr(0, text.find('\n'));
    std::size_t start = text.find_first_not_of(" \t\r\v\f");
    if (start == std::string_view::npos) return kDefaultBacklog;
    text.remove_prefix(start);
    std::string_view field = text.substr(0, text.find_first_of(" \t\r\v\f"));
    long value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return kDefaultBacklog;
        value = value * 10 + (c - '0');
        // Checked after every digit, so a long run of digits returns before the value can
        // overflow.
        if (value >= kBacklogCeiling) return kDefaultBacklog;
    }
    if (value == 0) return kDefaultBacklog;
    bool before41 = kernelMajor < 4 || (kernelMajor == 4 && kernelMinor < 1);
    // In 16 bits a larger value would wrap: 70000 would become 4464. It is capped at 65535
    // instead.
    if (before41 && value > kOldKernelBacklogMax) return kOldKernelBacklogMax;
    return static_cast<int>(value);
}

// The groups differ in what an immediate retry would do. After Wait there is nothing to accept
// until the socket turns readable. After Backoff the shortage is likely to persist, so retrying at
// once would spin. An error not listed ends the loop.
AcceptFailure classifyAcceptError(int error) {
    switch (error) {
    case EAGAIN:
        return AcceptFailure::Wait;
    case EINTR:
    case ECONNABORTED:
    // Failures that belong to the one pending connection, not to the listening socket.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return AcceptFailure::RetryNow;
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::Backoff;
    default:
        return AcceptFailure::Fatal;
    }
}

// Starting from 0 the delays run 5, 10, 20, 40, 80, 160, 320, 640, then stay at 1000. Any previous
// delay of 500 or more goes straight to the maximum, so doubling never passes it.
long nextAcceptDelay(long previousMs) {
    if (previousMs <= 0) return kFirstAcceptDelayMs;
    return previousMs >= kMaxAcceptDelayMs / 2 ? kMaxAcceptDelayMs : previousMs * 2;
}

ListenResult openListener(const std::string& address) {
    ListenResult result;
    std::optional<unsigned short> port = parsePort(address);
    if (!port) {
        result.error = std::string(kListenErrorPrefix) + address + ": invalid address";
        return result;
    }
    Family family = listenFamily();
    int domain = family == Family::Ipv4 ? AF_INET : AF_INET6;

    // Non-blocking mode is what makes accept4 report EAGAIN on an empty queue; acceptLoop relies
    // on that to commit its batch before it waits.
    int fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.error = listenError(address, "socket", errno);
        return result;
    }
    auto fail = [&](std::string_view step) {
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(fd);
        result.error = listenError(address, step, error);
        return result;
    };
    if (domain == AF_INET6) {
        // IPv4 peers arrive as mapped addresses; a host that refuses this still serves IPv6.
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");

    sockaddr_storage bound{};
    socklen_t boundSize;
    if (domain == AF_INET6) {
        auto& addr = reinterpret_cast<sockaddr_in6&>(bound);
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(*port);
        boundSize = sizeof(sockaddr_in6);
    } else {
        auto& addr = reinterpret_cast<sockaddr_in&>(bound);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(*port);
        boundSize = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), boundSize) != 0) return fail("bind");
    if (::listen(fd, listenBacklog()) != 0) return fail("listen");

    // getsockname takes the buffer's size and overwrites it with the address's size. Asking the
    // kernel yields the real port when the address was ":0".
    boundSize = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) return fail("getsockname");
    unsigned short boundPort = domain == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);

    result.listener.fd = fd;
    result.listener.boundAddress = std::string(domain == AF_INET6 ? kIpv6Unspecified : kIpv4Unspecified);
    result.listener.boundAddress += std::to_string(boundPort);
    return result;
}

namespace {
constexpr int kAcceptBatch = 16;
} // namespace

// Returns only on a fatal error, with its text; by then the listening socket is closed. Each
// accepted descriptor goes to the sink through push, and commit follows after at most 16 of them
// or before this thread waits, sleeps or returns.
std::string acceptLoop(Listener& listener, AcceptSink& sink) {
    long delayMs = 0;
    int uncommitted = 0;
    auto commit = [&] {
        if (uncommitted > 0) sink.commit();
        uncommitted = 0;
    };
    for (;;) {
        // Connection options are left to the worker that takes the socket, so this thread
        // spends nothing per connection beyond the accept itself.
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // One success ends the run of shortages, so the next one starts again at 5 ms.
            delayMs = 0;
            sink.push(fd);
            // Under a steady stream of connections the queue may never run dry: hand over in
            // batches so that no socket waits long for its worker.
            if (++uncommitted == kAcceptBatch) commit();
            continue;
        }
        // Taken at once, because commit and the logging below may change errno before the error
        // text is built.
        int error = errno;
        switch (classifyAcceptError(error)) {
        case AcceptFailure::Wait:
            commit();
            waitReadable(listener.fd);
            break;
        case AcceptFailure::RetryNow:
            // Sockets already pushed stay uncommitted here. The count is kept, and a later accept
            // either fills the batch or reaches a branch that commits.
            break;
        case AcceptFailure::Backoff: {
            // What was accepted before the shortage is served while this thread sleeps.
            commit();
            delayMs = nextAcceptDelay(delayMs);
            try {
                logging::Logger::process().print(logging::format(
                    kAcceptRetryFormat, {acceptError(listener, error), logging::formatDelay(delayMs)}));
            } catch (const std::bad_alloc&) {
                // Memory is what ran short (ENOMEM, ENOBUFS): the line is lost, the wait is not.
            }
            sleepFor(delayMs);
            break;
        }
        case AcceptFailure::Fatal:
            commit();
            ::close(listener.fd);
            // Marks the descriptor as gone, so the holder of the listener does not close or use a
            // number the system may have reused. The error text needs only the bound address,
            // which is left in place.
            listener.fd = -1;
            return acceptError(listener, error);
        }
    }
}

} // namespace server
