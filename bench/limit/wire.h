// SPDX-License-Identifier: Apache-2.0
// What both limit servers say and how they find what to answer: the fixed health answer with
// its Date, the scan of received bytes for complete heads and "Connection: close", and the
// start-up both share (one SO_REUSEPORT listener and one thread per CPU of the affinity mask).
//
// The two servers differ only in how bytes move (epoll with read and sendmsg, io_uring with
// multishot receives and queued sends); keeping the wire behaviour here makes them answer
// exactly the same bytes to the same input.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

namespace bench::limit {

constexpr int kListenBacklog = 4096;

constexpr std::string_view kAnswerBeforeDate = "HTTP/1.1 200 OK\r\n"
                                               "Content-Type: application/json\r\n"
                                               "Date: ";
constexpr std::string_view kAnswerDateEnd = "\r\n";
constexpr std::string_view kAnswerRest = "Content-Length: 16\r\n"
                                         "\r\n"
                                         "{\"success\":true}";
constexpr std::string_view kConnectionCloseField = "Connection: close\r\n";
// "Sun, 06 Nov 1994 08:49:37 GMT": every IMF-fixdate has this length.
constexpr size_t kDateLength = 29;
constexpr size_t kAnswerLength =
    kAnswerBeforeDate.size() + kDateLength + kAnswerDateEnd.size() + kAnswerRest.size();
constexpr size_t kClosingAnswerLength = kAnswerLength + kConnectionCloseField.size();

// Matched after folding ASCII letters to lower case. The leading "\n" anchors it to the start
// of a field line; the trailing "\r" makes "close" the whole value.
constexpr std::string_view kConnectionClose = "\nconnection: close\r";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

[[noreturn]] inline void die(const char* program, const char* what, int error = errno) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(error));
    std::exit(1);
}

inline char foldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// For both patterns, a mismatch leaves at most their first character matched (the character
// just read), so the matcher needs no table.
inline size_t advance(std::string_view pattern, size_t matched, char c) {
    if (c == pattern[matched]) return matched + 1;
    return c == pattern[0] ? 1 : 0;
}

// The health answer with the current Date, in two forms: the usual one, and the last answer
// on a connection that closes, which says so (otherwise an HTTP/1.1 client takes the close
// for a failure and writes its next request into a dead socket). Each thread owns its copy
// and rewrites the Date at most once a second.
class Answer {
  public:
    Answer() {
        fill(keepAlive_.data(), "");
        fill(closing_.data(), kConnectionCloseField);
        refresh();
    }

    void refresh() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec == second_) return;
        second_ = now.tv_sec;
        tm utc{};
        gmtime_r(&now.tv_sec, &utc);
        // strftime's %a and %b follow the C locale, which these programs never change.
        std::array<char, kDateLength + 1> date{};
        std::strftime(date.data(), date.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
        std::memcpy(keepAlive_.data() + kAnswerBeforeDate.size(), date.data(), kDateLength);
        std::memcpy(closing_.data() + kAnswerBeforeDate.size(), date.data(), kDateLength);
    }

    std::string_view keepAlive() const { return {keepAlive_.data(), keepAlive_.size()}; }
    std::string_view closing() const { return {closing_.data(), closing_.size()}; }

  private:
    static void fill(char* out, std::string_view extraField) {
        out = std::copy(kAnswerBeforeDate.begin(), kAnswerBeforeDate.end(), out) + kDateLength;
        out = std::copy(kAnswerDateEnd.begin(), kAnswerDateEnd.end(), out);
        out = std::copy(extraField.begin(), extraField.end(), out);
        std::copy(kAnswerRest.begin(), kAnswerRest.end(), out);
    }

    std::array<char, kAnswerLength> keepAlive_{};
    std::array<char, kClosingAnswerLength> closing_{};
    time_t second_ = -1;
};

// One connection's view of its incoming bytes. Heads are counted, not parsed: a head is
// complete at "\r\n\r\n", matched across receives like the close field.
class HeadScanner {
  public:
    // Scans the next received bytes and returns the heads they complete. Once a head with
    // "Connection: close" is complete, nothing after it counts (closeRequested() is true).
    size_t scan(const char* data, size_t size) {
        size_t heads = 0;
        for (size_t i = 0; i < size && !closeRequested_; ++i) {
            char c = data[i];
            closeMatched_ = advance(kConnectionClose, closeMatched_, foldCase(c));
            if (closeMatched_ == kConnectionClose.size()) {
                closeMatched_ = 0;
                pendingClose_ = true;
            }
            headEndMatched_ = advance(kHeadEnd, headEndMatched_, c);
            if (headEndMatched_ == kHeadEnd.size()) {
                headEndMatched_ = 0;
                ++heads;
                closeRequested_ = pendingClose_;
            }
        }
        return heads;
    }

    // The last head counted asked to close the connection after its answer.
    bool closeRequested() const { return closeRequested_; }

  private:
    size_t headEndMatched_ = 0;
    size_t closeMatched_ = 0;
    // This head carries "Connection: close"; it takes effect when the head is complete.
    bool pendingClose_ = false;
    bool closeRequested_ = false;
};

inline int openListener(const char* program, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(program, "socket");
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) die(program, "SO_REUSEADDR");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) die(program, "SO_REUSEPORT");
    // Accepted sockets inherit it from the listener, which saves a call per connection.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) die(program, "TCP_NODELAY");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(program, "bind");
    if (listen(fd, kListenBacklog) != 0) die(program, "listen");
    return fd;
}

inline int parsePort(const char* program, int defaultPort, int argc, char** argv) {
    if (argc < 2) return defaultPort;
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    if (argc > 2 || *argv[1] == '\0' || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: %s [PORT]\n", program);
        std::exit(2);
    }
    return static_cast<int>(port);
}

// Idle connections in the thousands need descriptors: take the whole hard limit.
inline void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Opens one listener per CPU of the affinity mask and runs serve(listenerFd) on a thread for
// each, the last one on the calling thread. Every socket is listening before the first
// connection can arrive, so the kernel spreads connections over all of them from the start.
template <typename Serve> [[noreturn]] void runPerCpu(const char* program, int port, Serve serve) {
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int threads = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) threads = std::max(1, CPU_COUNT(&cpus));
    std::vector<int> listeners;
    for (int i = 0; i < threads; ++i)
        listeners.push_back(openListener(program, port));
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) {
        int fd = listeners[static_cast<size_t>(i)];
        workers.emplace_back([fd, &serve] { serve(fd); });
    }
    serve(listeners[0]);
    std::exit(1);
}

} // namespace bench::limit
