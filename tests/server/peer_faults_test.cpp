// SPDX-License-Identifier: Apache-2.0
// Peers that misbehave, over real loopback sockets and each kind of loop: resets, half-closes,
// heads that trickle in, floods and garbage. Each ends at most its own connection: a connection
// open before and a new one are served afterwards, and the server holds no descriptor more.

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "serving.h"

namespace server::testing {
namespace {

constexpr std::string_view kPlain400 = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

class PeerFaults : public ServerTest {
  protected:
    // Runs `fault` and checks that it ended at most its own connection.
    void expectContained(const std::function<void()>& fault) {
        std::size_t descriptors = settledDescriptors();
        int before = connectTo();
        ASSERT_TRUE(served(before));
        fault();
        EXPECT_TRUE(served(before)) << "a connection open before the fault";
        int fresh = connectTo();
        EXPECT_TRUE(served(fresh)) << "a connection made after the fault";
        close(before);
        close(fresh);
        EXPECT_EQ(descriptorsSettleAt(descriptors), descriptors) << "descriptors left behind";
    }
};
INSTANTIATE_TEST_SUITE_P(Loops, PeerFaults, ::testing::ValuesIn(kSetups), setupName);

// The answer to kRequest, its Date value masked.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(29, '*') +
                        "\r\nContent-Length: 2\r\n\r\nok";
const std::string kOkThenClose =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(29, '*') +
    "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST_P(PeerFaults, AResetBeforeDuringOrAfterTheAnswer) {
    struct Row {
        const char* label;
        std::string sent;
        std::size_t readBeforeReset; // bytes of the answer taken before the reset
    };
    const Row rows[] = {
        {"before any byte", "", 0},
        {"in the middle of a head", "GET /x HTTP/1.1\r\nHo", 0},
        {"in the middle of a body",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'd'), 0},
        {"while the answer is being written", "GET /big HTTP/1.1\r\nHost: t\r\n\r\n", 10000},
        {"after the whole answer", std::string(kRequest), kOk.size()},
        {"with a pipelined request not yet answered",
         std::string(kRequest) + "GET /big HTTP/1.1\r\nHost: t\r\n\r\n", kOk.size()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        expectContained([&] {
            // A small window keeps a large answer in the middle of being written.
            int fd = connectWithWindow(server_->port(), 4096);
            sendAll(fd, row.sent);
            std::string got;
            char buf[4096];
            while (got.size() < row.readBeforeReset) {
                ssize_t n = recv(fd, buf, std::min(sizeof buf, row.readBeforeReset - got.size()), 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            EXPECT_EQ(got.size(), row.readBeforeReset);
            // Gives the server time to take what was sent before the reset arrives.
            std::this_thread::sleep_for(20ms);
            resetConnection(fd);
        });
    }
}

// The peer ends its sending side at each point of a request and reads what comes back. (Over
// epoll, an end that came with the last bytes used to leave the connection open for good: no
// answer to a cut head, and a descriptor left behind for every such peer.)
TEST_P(PeerFaults, AHalfCloseAtEachPointOfARequest) {
    struct Row {
        const char* label;
        std::string sent;
        std::string answer; // everything before the end of the stream, Date masked
    };
    const Row rows[] = {
        {"before any byte", "", ""},
        {"inside the request line", "GET /x HT", std::string(kPlain400)},
        {"after the request line", "GET /x HTTP/1.1\r\n", std::string(kPlain400)},
        {"inside a field line", "GET /x HTTP/1.1\r\nHost: t\r\nX-A: 1", std::string(kPlain400)},
        {"before the empty line that ends the head", "GET /x HTTP/1.1\r\nHost: t\r\n",
         std::string(kPlain400)},
        {"after the whole head", std::string(kRequest), kOk},
        {"inside a declared body", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345",
         kOkThenClose},
        {"after the whole body", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n12345", kOk},
        {"inside a chunked body", "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         kOkThenClose},
        {"after a second request's request line", std::string(kRequest) + "GET /x HTTP/1.1\r\n",
         kOk + std::string(kPlain400)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        expectContained([&] {
            int fd = connectTo();
            sendAll(fd, row.sent);
            shutdown(fd, SHUT_WR);
            std::string got = readToEnd(fd);
            EXPECT_EQ(maskDates(got), row.answer);
            close(fd);
        });
    }
}

TEST_P(PeerFaults, HeadsOneByteAtATime) {
    expectContained([&] {
        int fd = connectTo();
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string twice = std::string(kRequest) + std::string(kRequest);
        for (char c : twice) {
            sendAll(fd, std::string_view(&c, 1));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(countAnswers(fd, 2), 2);
        close(fd);
    });
}

// Two mebibytes that are no request: refused at the first line that is not one, or, with no line
// end at all, once the head budget is spent.
TEST_P(PeerFaults, TwoMebibytesOfGarbage) {
    std::mt19937 random(10);
    std::string noise(2 << 20, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    struct Row {
        const char* label;
        std::string sent;
        std::string_view answer;
    };
    const Row rows[] = {
        {"random bytes", noise, kPlain400},
        {"no line end at all", std::string(2 << 20, 'a'), k431},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        expectContained([&] {
            int fd = connectTo();
            // The server stops reading once it has refused: the rest of the flood may not be taken.
            std::thread sender([&] { testing_io::sendAll(fd, row.sent); });
            std::string got = readToEnd(fd);
            shutdown(fd, SHUT_RDWR);
            sender.join();
            EXPECT_EQ(got, row.answer);
            close(fd);
        });
    }
}

TEST_P(PeerFaults, FiveThousandConnectionsOpenedAndResetAtOnce) {
    constexpr std::size_t kConnections = 5000;
    // Both ends of each connection are in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * kConnections + 1000)
        GTEST_SKIP() << "the descriptor limit is too low: " << limit.rlim_cur;
    expectContained([&] {
        std::vector<int> fds;
        for (std::size_t i = 0; i < kConnections; ++i) {
            int fd = testing_io::connectLoopback(AF_INET, server_->port());
            ASSERT_GE(fd, 0) << "connection " << i;
            fds.push_back(fd);
        }
        // Half of them are in the middle of a head when the resets come.
        for (std::size_t i = 0; i < fds.size(); i += 2)
            sendAll(fds[i], "GET /x HTTP/1.1\r\n");
        std::this_thread::sleep_for(50ms);
        for (int fd : fds)
            resetConnection(fd);
    });
}

std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// A peer that pipelines ten mebibytes of requests and reads nothing: the server stops taking its
// bytes once its answers cannot leave, so what it holds for the peer stays small (the rest waits
// in the kernel's socket buffers); everyone else is served meanwhile, and once the peer reads,
// every request is answered in order.
TEST_P(PeerFaults, APeerThatPipelinesTenMebibytesAndReadsNothing) {
    constexpr std::size_t kFloodBytes = 10 << 20;
    std::string flood;
    flood.reserve(kFloodBytes + kRequest.size());
    int requests = 0;
    for (; flood.size() < kFloodBytes; ++requests)
        flood += kRequest;
    expectContained([&] {
        std::size_t heapBefore = mallinfo2().uordblks;
        std::size_t residentBefore = residentBytes();
        int greedy = connectTo();
        std::atomic<std::size_t> sent{0};
        std::thread sender([&] {
            std::string_view left = flood;
            while (!left.empty()) {
                ssize_t n =
                    send(greedy, left.data(), std::min<std::size_t>(left.size(), 65536), MSG_NOSIGNAL);
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
                sent += static_cast<std::size_t>(n);
            }
        });
        // Until the sender is held up: every buffer between the two ends is full.
        std::size_t seen = 0;
        for (int still = 0; still < 20;) {
            std::this_thread::sleep_for(10ms);
            std::size_t now = sent;
            still = now == seen ? still + 1 : 0;
            seen = now;
        }
        ASSERT_LT(seen, flood.size()) << "nothing held the peer up";
        long heap = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heapBefore);
        long resident = static_cast<long>(residentBytes()) - static_cast<long>(residentBefore);
        std::cout << "[ note     ] " << GetParam().name << ": with " << seen / 1024
                  << " KiB of requests sent and none of the answers read, the process grew by " << heap / 1024
                  << " KiB of heap and " << resident / 1024 << " KiB resident\n";
        EXPECT_LT(heap, 256 << 10);

        for (int i = 0; i < 3; ++i) {
            int other = connectTo();
            EXPECT_TRUE(served(other));
            close(other);
        }
        EXPECT_EQ(countAnswers(greedy, requests), requests);
        sender.join();
        close(greedy);
    });
}

} // namespace
} // namespace server::testing
