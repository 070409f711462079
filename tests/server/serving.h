// SPDX-License-Identifier: Apache-2.0
#pragma once
// The server in this test process, over real loopback sockets and each kind of worker loop: a
// handler with a few paths that exercise connections, one server per loop setup for the whole
// test process (an accept loop runs for the life of the process), and the client's side.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "io/loop_settings.h"
#include "logging/logger.h"
#include "server/server.h"
#include "support/loopback.h"

namespace server::testing {

using namespace std::chrono_literals;

// The body of /big: far more than any socket buffer takes at once.
inline constexpr std::size_t kBigBody = 1 << 20;

class TestHandler : public http::Handler {
  public:
    io::Task<void> serve(http::ResponseWriter& w, const http::Request& r) override {
        if (r.path == "/throw") throw std::runtime_error("handler gave up");
        // Holds the worker's thread, so that connections queue up for it meanwhile.
        if (r.path == "/hold") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        w.header().set("Content-Type", "text/plain");
        w.writeBody(r.path == "/big" ? std::string(kBigBody, 'b') : std::string("ok"));
        co_return;
    }
};

struct Setup {
    const char* name;
    io::LoopSettings settings;
};
inline const Setup kSetups[] = {
    {"Epoll", {io::EventBackend::Epoll}},
    {"Uring", {io::EventBackend::Best}},
    // So few receive buffers that connections keep running out of them and wait their turn.
    {"UringWithScarceBuffers", {io::EventBackend::Best, 4, 64}},
    // A submission queue so short that most passes fill it and hand it over early.
    {"UringWithATinySubmissionQueue", {io::EventBackend::Best, 1024, 1024, 4}},
};
inline void PrintTo(const Setup& setup, std::ostream* out) {
    *out << setup.name;
}
inline std::string setupName(const ::testing::TestParamInfo<Setup>& info) {
    return info.param.name;
}
inline bool isUring(const Setup& setup) {
    return setup.settings.backend == io::EventBackend::Best;
}

// A connected client socket with a receive timeout, so a broken server fails the test instead of
// hanging it.
inline int connectWithTimeout(int port, int family = AF_INET) {
    int fd = testing_io::connectLoopback(family, port);
    EXPECT_GE(fd, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A client socket with a receive timeout and a receive window of `window` bytes (0: the
// system's), set before it connects, as the window is fixed then.
inline int connectWithWindow(int port, int window) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (window > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Ends the connection with a reset instead of the orderly end of the stream.
inline void resetConnection(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

inline std::string readToEnd(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads from `fd` until `count` whole answers with an "ok" body have come; returns how many did
// before the stream ended or went quiet for the receive timeout.
inline int countAnswers(int fd, int count) {
    constexpr std::string_view kEnd = "\r\n\r\nok";
    std::string tail; // the last bytes, in case an answer's end is split between reads
    int seen = 0;
    char buf[65536];
    while (seen < count) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        tail.append(buf, static_cast<std::size_t>(n));
        std::size_t at = 0;
        for (std::size_t found; (found = tail.find(kEnd, at)) != std::string::npos; at = found + kEnd.size())
            ++seen;
        tail.erase(0, std::max(at, tail.size() > kEnd.size() ? tail.size() - kEnd.size() : 0));
    }
    return seen;
}

// `text` with the value of every Date field masked, so answers can be compared whole.
inline std::string maskDates(std::string text) {
    constexpr std::string_view kDate = "\r\nDate: ";
    for (std::size_t at = text.find(kDate); at != std::string::npos; at = text.find(kDate, at + 1))
        text.replace(at + kDate.size(), std::min<std::size_t>(29, text.size() - at - kDate.size()), 29, '*');
    return text;
}

// The descriptors this process holds, the server's and the test's.
inline std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    while (readdir(dir))
        ++count;
    closedir(dir);
    return count;
}

// The descriptors held once the count has stayed the same for a while: connections the test
// closed before are closed by the server too.
inline std::size_t settledDescriptors() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t count = openDescriptors();
    for (int still = 0; still < 5 && std::chrono::steady_clock::now() < deadline; ++still) {
        std::this_thread::sleep_for(10ms);
        std::size_t now = openDescriptors();
        if (now != count) still = -1;
        count = now;
    }
    return count;
}

// Waits until the process holds `count` descriptors again (the server closes its side of a
// connection a little after the peer, and a graceful close waits 500 ms); returns what it holds.
inline std::size_t descriptorsSettleAt(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t now = openDescriptors();
    while (now != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = openDescriptors();
    }
    return now;
}

inline constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

class ServerTest : public ::testing::TestWithParam<Setup> {
  protected:
    static void SetUpTestSuite() {
        if (logRead_ >= 0) return;
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        logRead_ = fds[0];
        logging::Logger::process().setFd(fds[1]);
    }

    void SetUp() override {
        Server*& server = servers_[GetParam().name];
        if (server == nullptr) {
            server = new Server(":0", handler_, GetParam().settings);
            ASSERT_EQ(server->listen(), "");
            std::thread([server] { server->serve(); }).detach();
            // A first answer shows that the workers are up.
            server_ = server;
            int fd = connectTo();
            sendAll(fd, kRequest);
            EXPECT_NE(readAnswers(fd, 1).find("200 OK"), std::string::npos);
            close(fd);
        }
        server_ = server;
        if (isUring(GetParam()) && !server_->usesUring())
            GTEST_SKIP() << "io_uring is not available here; the workers run epoll";
    }

    static int connectTo(int family = AF_INET) { return connectWithTimeout(server_->port(), family); }

    static void sendAll(int fd, std::string_view bytes) { ASSERT_TRUE(testing_io::sendAll(fd, bytes)); }

    // Reads until `count` answers ("ok" bodies) have arrived, or the end of the stream.
    static std::string readAnswers(int fd, int count) {
        std::string got;
        char buf[4096];
        while (true) {
            std::size_t seen = 0;
            for (std::size_t at = got.find("\r\n\r\nok"); at != std::string::npos;
                 at = got.find("\r\n\r\nok", at + 1))
                ++seen;
            if (static_cast<int>(seen) >= count) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // One request on `fd` answered.
    static bool served(int fd) { return testing_io::sendAll(fd, kRequest) && countAnswers(fd, 1) == 1; }

    static std::string drainLog() {
        std::string got;
        char buf[65536];
        for (int i = 0; i < 50; ++i) {
            ssize_t n = read(logRead_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                if (got.back() == '\n') break;
                continue;
            }
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }

    static inline TestHandler handler_;
    static inline std::map<std::string, Server*> servers_;
    static inline Server* server_ = nullptr;
    static inline int logRead_ = -1;
};

} // namespace server::testing
