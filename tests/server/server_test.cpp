// SPDX-License-Identifier: Apache-2.0
// The server over real loopback sockets: workers, hand-off, idle connections, how a connection
// closes, and a failing handler that ends only its own connection.

#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "io/loop_settings.h"
#include "io/socket_stream.h"
#include "server/listener.h"
#include "server/worker.h"
#include "serving.h"
#include "support/loopback.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using namespace server::testing;

INSTANTIATE_TEST_SUITE_P(Loops, ServerTest, ::testing::ValuesIn(kSetups), setupName);

TEST_P(ServerTest, ServesKeepAliveAndPipelinedRequestsOverIpv4AndIpv6) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
        int fd = connectTo(family);
        sendAll(fd, kRequest);
        EXPECT_NE(readAnswers(fd, 1).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
        sendAll(fd, std::string(kRequest) + std::string(kRequest) + std::string(kRequest));
        std::string three = readAnswers(fd, 3);
        EXPECT_EQ(three.rfind("HTTP/1.1 200 OK", 0), 0u);
        EXPECT_NE(three.find("\r\n\r\nok", three.find("\r\n\r\nok", three.find("\r\n\r\nok") + 1) + 1),
                  std::string::npos);
        close(fd);
    }
}

TEST_P(ServerTest, ManyIdleConnectionsStayOpenAndAnswerLater) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        fds.push_back(connectTo());
        sendAll(fds.back(), kRequest);
        ASSERT_NE(readAnswers(fds.back(), 1).find("200 OK"), std::string::npos);
    }
    std::this_thread::sleep_for(50ms);
    for (int fd : fds) {
        sendAll(fd, kRequest);
        EXPECT_NE(readAnswers(fd, 1).find("200 OK"), std::string::npos);
        close(fd);
    }
}

TEST_P(ServerTest, AFailingHandlerIsLoggedAndEndsOnlyItsConnection) {
    int other = connectTo();
    sendAll(other, kRequest);
    ASSERT_NE(readAnswers(other, 1).find("200 OK"), std::string::npos);

    int failing = connectTo();
    sendAll(failing, "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(readToEnd(failing), "");
    close(failing);
    std::string log = drainLog();
    EXPECT_NE(log.find(" http: panic serving 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": handler gave up\n"), std::string::npos) << log;

    // The connection that was open before, and a new one, are still served.
    sendAll(other, kRequest);
    EXPECT_NE(readAnswers(other, 1).find("200 OK"), std::string::npos);
    int fresh = connectTo();
    sendAll(fresh, kRequest);
    EXPECT_NE(readAnswers(fresh, 1).find("200 OK"), std::string::npos);
    close(other);
    close(fresh);
}

// After the answer and the end of the stream, the peer keeps sending: while a graceful close
// waits, the socket still takes bytes; once an immediate close is done, they are refused and
// the peer's next write fails.
bool peerWritesFailAfterEnd(int fd) {
    for (int i = 0; i < 10; ++i) {
        if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_P(ServerTest, ImmediateAndGracefulCloseOnARealSocket) {
    // A malformed head: the plain 400, then an immediate close.
    int fd = connectTo();
    sendAll(fd, "GET / HTTP/1.1\r\nbad line\r\n\r\n");
    EXPECT_EQ(readToEnd(fd).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_TRUE(peerWritesFailAfterEnd(fd));
    close(fd);

    // A head over the budget: the 431, then the sending side shut and a wait before closing.
    fd = connectTo();
    std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(1048576 + 8192, 'a');
    std::thread sender([&] { send(fd, huge.data(), huge.size(), MSG_NOSIGNAL); });
    std::string answer = readToEnd(fd);
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u);
    auto ended = std::chrono::steady_clock::now();
    EXPECT_FALSE(peerWritesFailAfterEnd(fd)); // about 200 ms of writes, all taken
    // Well after the wait the socket is gone.
    std::this_thread::sleep_until(ended + 900ms);
    EXPECT_TRUE(peerWritesFailAfterEnd(fd));
    close(fd);
}

// Framing that a front end may read otherwise ends the connection after the answer, so that no
// request hidden behind it is served: a chunk line ending in a bare LF (the body read fails), a
// coding on HTTP/1.0 or beside a length, an empty or folded length, CONNECT, and a close token
// beside an HTTP/1.0 keep-alive; and a CONNECT target without its port (a malformed head). The
// answer arrives whole, then the end of the stream.
TEST_P(ServerTest, NothingIsServedBehindAmbiguousFraming) {
    constexpr std::string_view kChunkedHead = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::string_view kHidden = "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Row {
        const char* label;
        std::string request;
        bool v10 = false;
    };
    const std::string chunked(kChunkedHead);
    const Row rows[] = {
        {"size line ending in LF", chunked + "5\nhello\r\n0\r\n\r\n"},
        {"size line with an extension ending in LF", chunked + "5;x=y\nhello\r\n0\r\n\r\n"},
        {"last-chunk line ending in LF", chunked + "0\n\r\n"},
        {"a size that would swallow what follows", chunked + "5e\n"},
        {"a coding on 1.0 beside a length",
         "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
         "1c\r\nGET /smuggled HTTP/1.0\r\nConnection: keep-alive\r\n\r\n\r\n0\r\n\r\n",
         true},
        {"a coding and a length on 1.1",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n"},
        {"an empty length", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n"},
        {"a length folded over two lines", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n 10\r\n\r\n0123456789"},
        {"CONNECT", "CONNECT /x HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"a close token beside an HTTP/1.0 keep-alive", "GET /x HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        int fd = connectTo();
        sendAll(fd, row.request + std::string(kHidden));
        std::string got = readToEnd(fd);
        EXPECT_EQ(got.rfind(row.v10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        if (row.v10)
            EXPECT_EQ(got.find("Connection:"), std::string::npos) << got;
        else
            EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
        EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << got;
        close(fd);
    }
    int fd = connectTo();
    sendAll(fd, "CONNECT example.com HTTP/1.1\r\nHost: a\r\n\r\n" + std::string(kHidden));
    EXPECT_EQ(readToEnd(fd), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Connection: close\r\n\r\n400 Bad Request");
    close(fd);
}

// A request that asks to close, with a stray line end behind it in the same write: the answer
// arrives whole before the end of the stream, even when the request just fills the receive
// buffers and the line end is still unread in the kernel at the close (which then resets).
TEST_P(ServerTest, TheLastAnswerArrivesWhenBytesAreLeftUnreadAtTheClose) {
    const std::string head = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Pad: ";
    const std::size_t size = 4 * 64; // the scarce setup's buffers, all of them
    const std::string request = head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), size);
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        int fd = connectTo();
        sendAll(fd, request + "\r\n");
        EXPECT_NE(readToEnd(fd).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
        close(fd);
    }
}

// Many connections whose heads, each split over many receive buffers, all arrive at once: with
// scarce buffers most receives find none free and wait, and no byte is lost or reordered.
TEST_P(ServerTest, ConnectionsSendingAtOnceAreAllAnswered) {
    constexpr int kConnections = 64;
    std::string request = "GET /x HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(3000, 'v') + "\r\n\r\n";
    std::string twice = request + request;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) fds.push_back(connectTo());
    for (int fd : fds) sendAll(fd, twice);
    for (int fd : fds) {
        EXPECT_EQ(countAnswers(fd, 2), 2);
        close(fd);
    }
}

// Runs `server` on a thread of its own whose affinity mask holds one CPU: one worker.
void serveOnOneCpu(Server* server) {
    std::thread([server] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int cpu = 0;
        while (!CPU_ISSET(cpu, &set)) ++cpu;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        server->serve();
    }).detach();
}

// One worker with four 64-byte receive buffers, held busy while connections queue up for it: a
// request bigger than all the buffers, many idle connections, then a small request. When the
// worker comes back they all arrive in one pass, the first takes every buffer, and the receives
// after it find none, idle or not. The small request must still be read and answered on an
// otherwise quiet server.
TEST(ScarceReceiveBuffers, ARequestBehindManyIdleConnectionsIsStillRead) {
    static TestHandler handler;
    static Server* server = nullptr;
    if (server == nullptr) {
        server = new Server(":0", handler, io::LoopSettings{io::EventBackend::Best, 4, 64});
        ASSERT_EQ(server->listen(), "");
        serveOnOneCpu(server);
    }
    auto connect = [] { return connectWithTimeout(server->port()); };
    auto answered = [](int fd) { return countAnswers(fd, 1) == 1; };
    int warm = connect();
    ASSERT_TRUE(testing_io::sendAll(warm, "GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(answered(warm));
    if (!server->usesUring()) GTEST_SKIP() << "io_uring is not available here";

    ASSERT_TRUE(testing_io::sendAll(warm, "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int big = connect();
    ASSERT_TRUE(testing_io::sendAll(big, "GET /x HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(400, 'p') +
                                             "\r\n\r\n"));
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(connect());
    int small = connect();
    ASSERT_TRUE(testing_io::sendAll(small, "GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));

    EXPECT_TRUE(answered(warm));
    EXPECT_TRUE(answered(big));
    EXPECT_TRUE(answered(small));
    for (int fd : idle) close(fd);
    close(warm);
    close(big);
    close(small);
}

// Bursts of more connections at once than make a worker give its pooled memory back once the
// last of them has closed, one after the other, then a single connection: what comes after a
// release is served from memory taken anew, and none of what went back is still in use. One
// worker, so that every connection is its own.
TEST(BurstsOnOneWorker, ConnectionsAfterTheMemoryWentBackAreServed) {
    struct Row {
        const char* loop;
        io::LoopSettings settings;
    };
    static TestHandler handler;
    for (const Row& row : {Row{"epoll", {io::EventBackend::Epoll}}, Row{"io_uring", {io::EventBackend::Best}}}) {
        SCOPED_TRACE(row.loop);
        // Serving, a server lives as long as the process.
        auto* server = new Server(":0", handler, row.settings);
        ASSERT_EQ(server->listen(), "");
        serveOnOneCpu(server);
        int first = connectWithTimeout(server->port());
        ASSERT_TRUE(testing_io::sendAll(first, kRequest));
        ASSERT_EQ(countAnswers(first, 1), 1);
        close(first);
        std::size_t descriptors = settledDescriptors();
        for (int burst = 0; burst < 2; ++burst) {
            SCOPED_TRACE("burst " + std::to_string(burst));
            std::vector<int> fds;
            for (int i = 0; i < Worker::kReleaseAfterPeak + 16; ++i)
                fds.push_back(connectWithTimeout(server->port()));
            for (int fd : fds)
                ASSERT_TRUE(testing_io::sendAll(fd, kRequest));
            int answered = 0;
            for (int fd : fds)
                answered += countAnswers(fd, 1);
            EXPECT_EQ(answered, static_cast<int>(fds.size()));
            for (int fd : fds)
                close(fd);
            EXPECT_EQ(descriptorsSettleAt(descriptors), descriptors);
        }
        int after = connectWithTimeout(server->port());
        ASSERT_TRUE(testing_io::sendAll(after, std::string(kRequest) + std::string(kRequest)));
        EXPECT_EQ(countAnswers(after, 2), 2);
        close(after);
    }
}

} // namespace
} // namespace server

namespace server {
namespace {

// The server sets the connection settings once, on the listening socket; every accepted socket
// must come out of accept with them (and with its keep-alive timer running).
TEST(AcceptedSocket, InheritsNoDelayAndKeepAliveFromTheListener) {
    ListenResult opened = openListener(":0");
    ASSERT_EQ(opened.error, "");
    io::configureAcceptedSocket(opened.listener.fd);
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(opened.listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = addr.sin6_port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    pollfd p{opened.listener.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int accepted = accept4(opened.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(getsockopt(accepted, level, name, &value, &size), 0);
        return value;
    };
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    close(accepted);
    close(client);
    close(opened.listener.fd);
}

} // namespace
} // namespace server
