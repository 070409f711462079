// SPDX-License-Identifier: Apache-2.0
// System calls of the real loops failing for one connection (syscall_faults.h): each fault ends at
// most that connection, the others are served, and no descriptor is left behind.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "allocation_faults.h"
#include "serving.h"
#include "support/programs.h"
#include "syscall_faults.h"

namespace server::testing {
namespace {

// Reads one answer (sized or chunked), or what came before the stream ended or went quiet.
std::string readAnswer(int fd) {
    std::string got;
    char buf[65536];
    auto complete = [&] {
        std::size_t head = got.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        std::size_t length = got.find("\r\nContent-Length: ");
        if (length != std::string::npos && length < head)
            return got.size() >= head + 4 + std::stoul(got.substr(length + 18));
        return got.ends_with("\r\n0\r\n\r\n");
    };
    while (!complete()) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads `bytes` bytes, or what came before the stream ended or went quiet.
std::string readBytes(int fd, std::size_t bytes) {
    std::string got;
    char buf[65536];
    while (got.size() < bytes) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, bytes - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Everything until the server ends the stream; "(no end)" is added when it went quiet instead.
std::string readUntilTheEnd(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) got += "(no end)";
        return got;
    }
}

enum class Loops { Both, Epoll, Uring };

enum class Outcome {
    Served,  // every request answered in full, the connection kept
    Cut,     // part of the first answer, then the end
    Nothing, // the end, without a byte
};

struct Row {
    const char* label;
    Loops loops;
    faults::Script script;
    std::vector<std::string> pieces; // sent one after the other, with a pause between
    std::string path;                // of each request
    Outcome outcome;
    int clientReceiveBuffer = 0; // set this small on the peer's socket (0: left alone)
    bool sendsCutShort = false;  // the real sends came back short
};

const std::string kBig = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kX(kRequest);
constexpr faults::Action kPass{};
faults::Action fail(int error) {
    return {error};
}
faults::Action atMost(std::size_t bytes) {
    return {0, bytes};
}
constexpr faults::Action kSingle{0, 0, true};

const Row kRows[] = {
    {"a receive fails before any byte", Loops::Both, {{fail(ECONNRESET)}}, {kX}, "/x", Outcome::Nothing},
    {"a receive fails in the middle of a head",
     Loops::Both,
     {{kSingle, fail(EIO)}},
     {"GET /x HTTP/1.1\r\nHo", "st: t\r\n\r\n"},
     "/x",
     Outcome::Nothing},
    // Over io_uring the answer is queued whole and the connection goes idle before the send
    // fails: it used to stay open, its answer lost, until the peer gave up.
    {"a send fails at once", Loops::Both, {{}, {fail(EPIPE)}}, {kX}, "/x", Outcome::Nothing},
    {"a send fails in the middle of an answer",
     Loops::Both,
     {{}, {kPass, kPass, fail(ECONNRESET)}, 4096},
     {kBig},
     "/big",
     Outcome::Cut,
     4096},
    {"a send that would block waits until the socket is ready again (the peer's next request)",
     Loops::Epoll,
     {{}, {fail(EAGAIN)}},
     {kX, kX},
     "/x",
     Outcome::Served},
    {"interrupted calls are made again",
     Loops::Epoll,
     {{fail(EINTR)}, {fail(EINTR)}},
     {kX},
     "/x",
     Outcome::Served},
    {"sends cut short by a slow reader deliver every byte",
     Loops::Epoll,
     {{}, {}, 4096},
     {kBig},
     "/big",
     Outcome::Served,
     4096,
     true},
    {"receives that end without a fault of the socket are armed again",
     Loops::Uring,
     {{fail(ECANCELED), fail(EINTR), fail(EAGAIN)}},
     {kX},
     "/x",
     Outcome::Served},
    {"receive buffers exhausted: the receive waits for one",
     Loops::Uring,
     {{fail(ENOBUFS), fail(ENOBUFS)}},
     {kX},
     "/x",
     Outcome::Served},
    {"a multishot receive that stops after each completion is armed again",
     Loops::Uring,
     {{kSingle, kSingle, kSingle}},
     {kX, kX, kX},
     "/x",
     Outcome::Served},
    {"short sends in the middle of an answer: the rest goes again",
     Loops::Uring,
     {{}, {atMost(100), atMost(1), atMost(1000)}},
     {kBig},
     "/big",
     Outcome::Served},
    {"sends the kernel gave up for a moment go again",
     Loops::Uring,
     {{}, {kPass, fail(EAGAIN), fail(EINTR)}},
     {kBig},
     "/big",
     Outcome::Served},
};

class InjectedFaults : public ServerTest {};
INSTANTIATE_TEST_SUITE_P(Loops, InjectedFaults, ::testing::ValuesIn(kSetups), setupName);

TEST_P(InjectedFaults, EachEndsAtMostItsOwnConnection) {
    bool uring = isUring(GetParam());
    std::string why;
    bool completions = !uring || faults::canScriptCompletions(&why);
    if (!completions) std::cout << "[ note     ] io_uring completions cannot be scripted: " << why << "\n";

    for (const Row& row : kRows) {
        if (row.loops == (uring ? Loops::Epoll : Loops::Uring)) continue;
        if (uring && !completions) continue;
        SCOPED_TRACE(row.label);
        std::size_t descriptors = settledDescriptors();
        int before = connectTo();
        ASSERT_TRUE(served(before));

        int victim = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(victim, 0);
        if (row.clientReceiveBuffer > 0)
            setsockopt(victim, SOL_SOCKET, SO_RCVBUF, &row.clientReceiveBuffer,
                       sizeof row.clientReceiveBuffer);
        timeval tv{5, 0};
        setsockopt(victim, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(victim, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        unsigned short port = testing_io::localPort(victim);
        faults::scriptConnection(port, row.script);
        addr.sin_port = htons(static_cast<unsigned short>(server_->port()));
        ASSERT_EQ(connect(victim, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            // Once the server has given up, sending may fail: what it answered is checked below.
            if (!testing_io::sendAll(victim, row.pieces[i])) break;
        }
        // The answer as it is when nothing fails.
        int clean = connectTo();
        ASSERT_TRUE(testing_io::sendAll(clean, "GET " + row.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::string answer = maskDates(readAnswer(clean));
        close(clean);

        switch (row.outcome) {
        case Outcome::Served: {
            std::string want;
            for (const std::string& piece : row.pieces)
                if (piece.ends_with("\r\n\r\n")) want += answer;
            std::string got = maskDates(readBytes(victim, want.size()));
            EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
            EXPECT_TRUE(served(victim)) << "the connection is kept";
            break;
        }
        case Outcome::Cut: {
            std::string got = readUntilTheEnd(victim);
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), answer.size());
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            EXPECT_FALSE(got.ends_with("(no end)"));
            break;
        }
        case Outcome::Nothing:
            EXPECT_EQ(readUntilTheEnd(victim), "");
            break;
        }
        EXPECT_TRUE(faults::connectionDone(port)) << "the script was not used up: the fault never happened";
        if (row.sendsCutShort) {
            EXPECT_GT(faults::sendsSeen(port).cutShort, 0);
        }

        // The connection that was open before, and a new one, are served.
        EXPECT_TRUE(served(before));
        int fresh = connectTo();
        EXPECT_TRUE(served(fresh));
        close(victim);
        close(before);
        close(fresh);
        EXPECT_EQ(descriptorsSettleAt(descriptors), descriptors);
    }
}

} // namespace
} // namespace server::testing

namespace server::testing {
namespace {

// Many connections at once, each with one request: every worker's loop enters the kernel, and
// with a short submission queue most passes fill it. Returns how many were answered.
// With `together`, the io_uring loops hold before their waits while the connections are made
// and the requests sent: each loop then takes a batch of connections in one pass, and arms more
// receives than a short submission queue holds.
int burstOfRequests(int port, bool together = false) {
    std::vector<int> fds;
    if (together) faults::holdLoopWaits(true);
    for (int i = 0; i < 64; ++i)
        fds.push_back(connectWithTimeout(port));
    for (int fd : fds)
        testing_io::sendAll(fd, kRequest);
    if (together) faults::holdLoopWaits(false);
    int answered = 0;
    for (int fd : fds) {
        answered += countAnswers(fd, 1);
        close(fd);
    }
    return answered;
}

enum class LoopKind { Epoll, Uring, UringWithShortQueue };

LoopKind kindOf(const Setup& setup) {
    if (!isUring(setup)) return LoopKind::Epoll;
    return setup.settings.submissionEntries <= 8 ? LoopKind::UringWithShortQueue : LoopKind::Uring;
}

struct EntryRow {
    const char* label;
    std::vector<LoopKind> kinds;
    faults::Entry entry;
    int error;
    const char* fatal; // the fatal line's text, or null when the loop goes on
};

const EntryRow kEntryRows[] = {
    {"epoll_wait interrupted", {LoopKind::Epoll}, faults::Entry::EpollWait, EINTR, nullptr},
    {"epoll_wait failing for good",
     {LoopKind::Epoll},
     faults::Entry::EpollWait,
     EBADF,
     "event loop: epoll_wait: bad file descriptor"},
    {"the io_uring wait interrupted",
     {LoopKind::Uring, LoopKind::UringWithShortQueue},
     faults::Entry::UringWait,
     EINTR,
     nullptr},
    {"the io_uring wait refused while completions are due",
     {LoopKind::Uring, LoopKind::UringWithShortQueue},
     faults::Entry::UringWait,
     EBUSY,
     nullptr},
    {"the io_uring wait short of kernel memory",
     {LoopKind::Uring, LoopKind::UringWithShortQueue},
     faults::Entry::UringWait,
     EAGAIN,
     nullptr},
    {"the io_uring wait timed out",
     {LoopKind::Uring, LoopKind::UringWithShortQueue},
     faults::Entry::UringWait,
     ETIME,
     nullptr},
    {"the io_uring wait failing for good",
     {LoopKind::Uring, LoopKind::UringWithShortQueue},
     faults::Entry::UringWait,
     EBADF,
     "event loop: io_uring_submit_and_wait_timeout: bad file descriptor"},
    {"a full queue refused while completions are due",
     {LoopKind::UringWithShortQueue},
     faults::Entry::UringSubmit,
     EBUSY,
     nullptr},
    {"a full queue refused, kernel memory short",
     {LoopKind::UringWithShortQueue},
     faults::Entry::UringSubmit,
     EAGAIN,
     nullptr},
    {"a full queue handed over and interrupted",
     {LoopKind::UringWithShortQueue},
     faults::Entry::UringSubmit,
     EINTR,
     nullptr},
    {"a full queue refused for good",
     {LoopKind::UringWithShortQueue},
     faults::Entry::UringSubmit,
     EINVAL,
     "event loop: io_uring_submit: invalid argument"},
    {"the wake of a loop failing for good",
     {LoopKind::Uring, LoopKind::UringWithShortQueue},
     faults::Entry::UringWake,
     EBADF,
     "event loop: eventfd_write: bad file descriptor"},
};

constexpr int kRefusedEntries = 5;

// An entry into the kernel that fails passes without a trace, or ends the process with the
// fatal line; it never ends it by a signal, and never loses a request.
TEST_P(InjectedFaults, LoopEntriesThatFail) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    LoopKind kind = kindOf(GetParam());
    int port = server_->port();
    for (const EntryRow& row : kEntryRows) {
        if (std::find(row.kinds.begin(), row.kinds.end(), kind) == row.kinds.end()) continue;
        SCOPED_TRACE(row.label);
        // A full submission queue comes only of a pass that arms many receives at once.
        const bool together = row.entry == faults::Entry::UringSubmit;
        if (row.fatal) {
            if (testing_programs::kEmulated) {
                // The death test starts this test program again, which only the emulator can run.
                std::cout << "[ note     ] not checked under the emulator: " << row.label << "\n";
                continue;
            }
            // The death test forks. A socket the server closes while the child still holds a
            // copy stays registered with its epoll instance, for an object already freed: the
            // server's own process never forks, so the test lets the closes finish first.
            settledDescriptors();
            EXPECT_EXIT(
                {
                    logging::Logger::process().setFd(2);
                    faults::failEntries(row.entry, row.error, 1);
                    for (int round = 0; round < 100; ++round)
                        burstOfRequests(port, together);
                },
                ::testing::ExitedWithCode(1),
                std::string("^[0-9/]{10} [0-9:]{8} server error: ") + row.fatal + "\n$");
            continue;
        }
        faults::failEntries(row.entry, row.error, kRefusedEntries);
        for (int round = 0; round < 100 && faults::entriesLeft(row.entry) > 0; ++round)
            EXPECT_EQ(burstOfRequests(port, together), 64);
        EXPECT_EQ(faults::entriesLeft(row.entry), 0) << "the loops never entered the kernel that way";
        EXPECT_EQ(burstOfRequests(port), 64);
    }
}

} // namespace
} // namespace server::testing

namespace server::testing {
namespace {

// Memory running out while a request is served, at each large allocation in turn: the request is
// answered, or its connection ends (an exception from the handler is its failure, one from the
// serving around it ends the connection); the process and the other connections go on.
TEST_P(InjectedFaults, MemoryRunningOutMidRequestEndsOnlyThatConnection) {
    faults::ExemptFromAllocationFaults test;
    // A head far larger than its storage's usual size grows it while it is read.
    std::string request = "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(200000, 'v') + "\r\n\r\n";
    std::size_t descriptors = settledDescriptors();
    int before = connectTo();
    ASSERT_TRUE(served(before));
    bool answered = false;
    for (long nth = 0; nth < 50 && !answered; ++nth) {
        SCOPED_TRACE("large allocation " + std::to_string(nth) + " fails");
        int fd = connectTo();
        faults::failLargeAllocation(nth);
        sendAll(fd, request);
        int answers = countAnswers(fd, 1);
        bool failed = faults::largeAllocationFailed();
        faults::failLargeAllocation(-1);
        // Without the failure the request is answered; with it, the connection ends.
        if (!failed) {
            EXPECT_EQ(answers, 1);
            answered = true;
        } else {
            EXPECT_EQ(answers, 0);
            char byte;
            EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "the connection is still open";
        }
        close(fd);
        EXPECT_TRUE(served(before));
    }
    EXPECT_TRUE(answered);
    close(before);
    EXPECT_EQ(descriptorsSettleAt(descriptors), descriptors);
}

} // namespace
} // namespace server::testing
