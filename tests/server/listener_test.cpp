// SPDX-License-Identifier: Apache-2.0
#include "server/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "syscall_faults.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tests how a listening socket is opened, how its backlog is chosen and how the accept loop reacts
// to each failure of accept4. The small decisions are checked through tables; the loop itself runs
// on real sockets, handing what it accepts to a sink that records it. As the loop returns only on
// a failure it cannot retry, each test that runs it to its end arranges one: a shutdown, an
// unsuitable descriptor or a scripted error. The last test exhausts the descriptors of a forked
// child and reads log lines and hand-overs from one pipe, which shows their order.
std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    // Without /proc the count is 0 each time, so a comparison of two counts still holds but
    // detects nothing.
    if (!dir) return 0;
    // The entries include ".", ".." and the descriptor of this directory stream. They add the same
    // amount to each call, so only the difference between two counts has a meaning.
    while (::readdir(dir))
        ++count;
    ::closedir(dir);
    return count;
}

// The flag must belong to the command: O_NONBLOCK is read with F_GETFL, FD_CLOEXEC with F_GETFD. A
// failed fcntl gives -1, which has every bit set and would seem to carry any flag, hence the test
// for a negative result.
bool hasFlag(int fd, int getCommand, int flag) {
    int flags = ::fcntl(fd, getCommand);
    return flags >= 0 && (flags & flag) != 0;
}

// Expects an IPv6 socket, where an IPv4 peer shows as a mapped address such as ::ffff:127.0.0.1. A
// failed lookup or another address family gives "?", which matches no expected peer.
std::string peerText(int fd) {
    sockaddr_in6 addr{};
    socklen_t size = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 || addr.sin6_family != AF_INET6) {
        return "?";
    }
    char text[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof text) ? text : "?";
}

// Keeps what the loop hands over; once `stopAfter` sockets are in and a batch is committed it
// shuts the listening socket down, which makes the next accept4 fail for good.
class RecordingSink : public server::AcceptSink {
public:
    // A sink made with -1 and SIZE_MAX only records: the threshold is out of reach, so the loop
    // must be ended by other means.
    RecordingSink(int listenFd, std::size_t stopAfter) : listenFd_(listenFd), stopAfter_(stopAfter) {}
    // The sink owns the accepted sockets until it is destroyed, so a test can still inspect them
    // after the loop has returned.
    ~RecordingSink() override {
        for (int fd : accepted)
            ::close(fd);
    }
    void push(int fd) override { accepted.push_back(fd); }
    void commit() override {
        ++commits;
        // The check sits in commit and not in push, so the last batch is complete before the loop
        // is made to fail.
        if (accepted.size() >= stopAfter_) ::shutdown(listenFd_, SHUT_RDWR);
    }

    std::vector<int> accepted;
    int commits = 0;

private:
    int listenFd_;
    std::size_t stopAfter_;
};

TEST(OpenListener, PortZeroServesIpv4AndIpv6PeersOnOneSocket) {
    server::ListenResult opened = server::openListener(":0");
    ASSERT_EQ(opened.error, "");
    server::Listener& listener = opened.listener;
    ASSERT_GE(listener.fd, 0);
    // Kept apart because the loop sets listener.fd to -1, and the number is needed afterwards to
    // check that the descriptor was really closed.
    int listenFd = listener.fd;
    int port = testing_io::localPort(listenFd);
    ASSERT_GT(port, 0);
    bool dualStack = listener.boundAddress.starts_with("[::]:");
    if (dualStack) {
        EXPECT_EQ(listener.boundAddress, "[::]:" + std::to_string(port));
        int v6only = -1;
        socklen_t size = sizeof v6only;
        ASSERT_EQ(::getsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size), 0);
        EXPECT_EQ(v6only, 0);
    } else {
        EXPECT_EQ(listener.boundAddress, "0.0.0.0:" + std::to_string(port));
    }
    EXPECT_TRUE(hasFlag(listenFd, F_GETFL, O_NONBLOCK));
    EXPECT_TRUE(hasFlag(listenFd, F_GETFD, FD_CLOEXEC));
    int reuse = 0;
    socklen_t size = sizeof reuse;
    ASSERT_EQ(::getsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
    EXPECT_NE(reuse, 0);

    std::vector<int> clients;
    // Both clients connect before the loop starts. The kernel completes the connections and queues
    // them in this order, which is why the peers can be compared as an ordered list below.
    clients.push_back(testing_io::connectLoopback(AF_INET, port));
    if (dualStack) clients.push_back(testing_io::connectLoopback(AF_INET6, port));
    for (int fd : clients)
        ASSERT_GE(fd, 0) << std::strerror(errno);

    RecordingSink sink(listenFd, clients.size());
    // The result travels through a promise because a thread cannot be joined with a time limit; a
    // loop that hangs then fails the test after ten seconds instead of blocking it.
    std::promise<std::string> ended;
    std::future<std::string> endedFuture = ended.get_future();
    std::thread loop([&] { ended.set_value(server::acceptLoop(listener, sink)); });
    if (endedFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::shutdown(listenFd, SHUT_RDWR);
        // FAIL returns from the test, and destroying a thread that is still joinable would
        // terminate the process, so the join has to come first.
        loop.join();
        for (int fd : clients)
            ::close(fd);
        FAIL() << "the accept loop did not take the connections";
    }
    loop.join();

    // Shutting the socket down is a failure the loop cannot retry: it ends, closing the socket.
    EXPECT_EQ(endedFuture.get(), "accept tcp " + listener.boundAddress + ": accept4: invalid argument");
    EXPECT_EQ(listener.fd, -1);
    // F_GETFD fails on a number that is no longer open, which shows that the loop closed the
    // socket and did not merely forget it.
    EXPECT_EQ(::fcntl(listenFd, F_GETFD), -1);

    ASSERT_EQ(sink.accepted.size(), clients.size());
    // How the connections are split into batches depends on timing, so only a lower bound is
    // checked.
    EXPECT_GE(sink.commits, 1);
    std::vector<std::string> peers;
    for (int fd : sink.accepted) {
        EXPECT_TRUE(hasFlag(fd, F_GETFL, O_NONBLOCK));
        EXPECT_TRUE(hasFlag(fd, F_GETFD, FD_CLOEXEC));
        if (dualStack) peers.push_back(peerText(fd));
    }
    if (dualStack) {
        EXPECT_EQ(peers, (std::vector<std::string>{"::ffff:127.0.0.1", "::1"}));
    }
    for (int fd : clients)
        ::close(fd);
}

TEST(OpenListener, TakenPortFailsAtBindAndLeaksNothing) {
    server::ListenResult first = server::openListener(":0");
    ASSERT_EQ(first.error, "");
    int port = testing_io::localPort(first.listener.fd);
    std::string address = ":" + std::to_string(port);

    // Counted after the first listener is open, so any rise comes from the second attempt: its
    // socket exists by the time bind fails and has to be closed again.
    std::size_t before = openDescriptors();
    server::ListenResult second = server::openListener(address);
    EXPECT_EQ(second.error, "listen tcp " + address + ": bind: address already in use");
    EXPECT_EQ(second.listener.fd, -1);
    EXPECT_EQ(openDescriptors(), before);
    ::close(first.listener.fd);
}

TEST(OpenListener, AddressesOtherThanAPortAreRefused) {
    // Only a colon followed by a decimal port is accepted. The list has both near misses, such as
    // 65536, one above the largest port, and a well-formed host and port, which is refused too.
    for (const char* address : {"", ":", "8080", ":http", ":65536", ":-1", "127.0.0.1:0"}) {
        SCOPED_TRACE(address);
        server::ListenResult opened = server::openListener(address);
        EXPECT_EQ(opened.error, std::string("listen tcp ") + address + ": invalid address");
        EXPECT_EQ(opened.listener.fd, -1);
    }
}

TEST(ListenBacklog, TakenFromSomaxconnWithFallbacks) {
    struct Row {
        const char* label;
        // No value means the file could not be read, which is a different input from an empty file
        // although both give 128.
        std::optional<std::string_view> contents;
        int kernelMajor;
        int kernelMinor;
        int want;
    };
    // Anything that is not a plain number from 1 to 16777214 gives 128 and is not clamped:
    // 16777215 falls back, while 16777214 is kept. The kernel version matters only above 65535:
    // 70000 is cut to 65535 on 4.0 and kept on 4.1.
    const Row rows[] = {
        {"usual file", "4096\n", 6, 1, 4096},
        {"no line feed", "512", 6, 1, 512},
        {"first field of the first line", "  300 7\n9\n", 6, 1, 300},
        {"zero", "0\n", 6, 1, 128},
        {"not a number", "abc\n", 6, 1, 128},
        {"digits then junk", "12abc\n", 6, 1, 128},
        {"signed", "+64\n", 6, 1, 128},
        {"empty file", "", 6, 1, 128},
        {"empty first line", "\n4096\n", 6, 1, 128},
        {"largest taken", "16777214\n", 6, 1, 16777214},
        {"ceiling", "16777215\n", 6, 1, 128},
        {"far too large", "99999999999999999999999\n", 6, 1, 128},
        {"unreadable file", std::nullopt, 6, 1, 128},
        {"above 16 bits on 4.0 is cut", "70000\n", 4, 0, 65535},
        {"above 16 bits on 3.x is cut", "70000\n", 3, 19, 65535},
        {"above 16 bits on 4.1 stays", "70000\n", 4, 1, 70000},
        {"16 bits on 4.0 stays", "65535\n", 4, 0, 65535},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(server::backlogFromSomaxconn(row.contents, row.kernelMajor, row.kernelMinor), row.want);
    }
}

TEST(AcceptLoop, EachFailureHasItsAction) {
    using server::AcceptFailure;
    struct Row {
        int error;
        AcceptFailure want;
    };
    // Wait is for an empty queue on the non-blocking socket, RetryNow for trouble of one pending
    // connection, Backoff for failures that may pass with time, and Fatal for a listening
    // descriptor or call that will not work on a retry.
    const Row rows[] = {
        {EAGAIN, AcceptFailure::Wait},
        {EINTR, AcceptFailure::RetryNow},
        {ECONNABORTED, AcceptFailure::RetryNow},
        // The pending connection's own failures do not end the loop.
        {EPROTO, AcceptFailure::RetryNow},
        {ENETDOWN, AcceptFailure::RetryNow},
        {ENOPROTOOPT, AcceptFailure::RetryNow},
        {EHOSTDOWN, AcceptFailure::RetryNow},
        {ENONET, AcceptFailure::RetryNow},
        {EHOSTUNREACH, AcceptFailure::RetryNow},
        {EOPNOTSUPP, AcceptFailure::RetryNow},
        {ENETUNREACH, AcceptFailure::RetryNow},
        {EPERM, AcceptFailure::RetryNow},
        {EMFILE, AcceptFailure::Backoff},
        {ENFILE, AcceptFailure::Backoff},
        {ETIMEDOUT, AcceptFailure::Backoff},
        {ECONNRESET, AcceptFailure::Backoff},
        {ENOBUFS, AcceptFailure::Backoff},
        {ENOMEM, AcceptFailure::Backoff},
        {EBADF, AcceptFailure::Fatal},
        {EINVAL, AcceptFailure::Fatal},
        {ENOTSOCK, AcceptFailure::Fatal},
        {EFAULT, AcceptFailure::Fatal},
    };
    for (const Row& row : rows) {
        // The rows have no label, so the error's own text identifies the one that fails.
        SCOPED_TRACE(logging::errorText(row.error));
        EXPECT_EQ(server::classifyAcceptError(row.error), row.want);
    }
}

TEST(AcceptLoop, RetryDelaysDoubleFromFiveMillisecondsUpToOneSecond) {
    const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s", "1s"};
    long delay = 0;
    for (const char* text : want) {
        // Each result is fed back in as the loop would do it: 0 gives 5, 5 gives 10, and so on to
        // 640, after which the limit gives 1000 and not 1280. The repeated 1s entries check that
        // it stays there.
        delay = server::nextAcceptDelay(delay);
        EXPECT_EQ(logging::formatDelay(delay), text);
    }
    // A success sets the delay back to zero, and the next failure starts over.
    EXPECT_EQ(server::nextAcceptDelay(0), 5);
}

class AcceptLoopLog : public testing_io::LogCapture {
protected:
    bool logged() { return !packets().empty(); }
};

TEST_F(AcceptLoopLog, FailureOfTheSocketItselfEndsTheLoopWithoutALogLine) {
    struct Row {
        const char* label;
        // A function and not a ready descriptor, so each socket or file is opened only when its
        // row runs; the loop closes it, and no row can share one.
        int (*make)();
        const char* systemText;
    };
    const Row rows[] = {
        {"not a socket", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); },
         "socket operation on non-socket"},
        {"socket that does not listen", [] { return ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); },
         "invalid argument"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        int fd = row.make();
        ASSERT_GE(fd, 0);
        // Built by hand, without openListener, so that accept4 meets a descriptor it must refuse.
        // The address is only text for the error message.
        server::Listener listener{fd, "[::]:8080"};
        RecordingSink sink(-1, SIZE_MAX);
        EXPECT_EQ(server::acceptLoop(listener, sink),
                  std::string("accept tcp [::]:8080: accept4: ") + row.systemText);
        EXPECT_EQ(listener.fd, -1);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the listening socket is closed";
        EXPECT_TRUE(sink.accepted.empty());
        // A commit with nothing pushed would count here, so this also checks that the loop does
        // not commit an empty batch before it ends.
        EXPECT_EQ(sink.commits, 0);
        EXPECT_FALSE(logged());
    }
}

// accept4 failing in scripted sequences, on a real listening socket: what is logged, how long the
// loop sleeps (recorded, not slept), what is handed over, and what ends the loop.
TEST_F(AcceptLoopLog, InjectedFailuresInSequence) {
    struct Retry {
        int error;
        // The text and the number describe the same delay twice, since the logged line and the
        // sleep asked for are checked separately.
        const char* delay; // as the line shows it
        long sleptMs;
    };
    struct Row {
        const char* label;
        // Each script ends with the error repeated in `fatal`; without such a last step the loop
        // would have no reason to return and the join would wait for ever.
        std::vector<int> script; // 0: a real accept, of a peer that waits
        std::vector<Retry> retries;
        int fatal;
    };
    // In the first row four shortages give 5, 10, 20 and 40 ms; the accept in between sets the
    // delay back, so the next EMFILE sleeps 5 ms and not 80. In the fourth row EPROTO and
    // ECONNABORTED stand between two shortages, and the second still gets 10 ms.
    const Row rows[] = {
        {"passing shortages back off, doubling, and a success sets the delay back",
         {EMFILE, ENFILE, ENOBUFS, ENOMEM, 0, EMFILE, EINVAL},
         {{EMFILE, "5ms", 5},
          {ENFILE, "10ms", 10},
          {ENOBUFS, "20ms", 20},
          {ENOMEM, "40ms", 40},
          {EMFILE, "5ms", 5}},
         EINVAL},
        {"the pending connection's own failures are retried at once and leave no trace",
         {ECONNABORTED, EPROTO, EPERM, ENETDOWN, EHOSTUNREACH, 0, ECONNABORTED, 0, EINVAL},
         {},
         EINVAL},
        {"the delay doubles up to one second and stays there",
         {EMFILE, ETIMEDOUT, ECONNRESET, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE,
          EBADF},
         {{EMFILE, "5ms", 5},
          {ETIMEDOUT, "10ms", 10},
          {ECONNRESET, "20ms", 20},
          {EMFILE, "40ms", 40},
          {EMFILE, "80ms", 80},
          {EMFILE, "160ms", 160},
          {EMFILE, "320ms", 320},
          {EMFILE, "640ms", 640},
          {EMFILE, "1s", 1000},
          {EMFILE, "1s", 1000},
          {EMFILE, "1s", 1000}},
         EBADF},
        {"a silent retry does not set the delay back; only a success does",
         {EMFILE, EPROTO, ECONNABORTED, EMFILE, EPERM, 0, ENFILE, EFAULT},
         {{EMFILE, "5ms", 5}, {EMFILE, "10ms", 10}, {ENFILE, "5ms", 5}},
         EFAULT},
        {"any other failure ends the loop at once", {ENOTSOCK}, {}, ENOTSOCK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        server::ListenResult opened = server::openListener(":0");
        ASSERT_EQ(opened.error, "");
        // The loop works on a copy and sets its descriptor to -1. `opened` is used afterwards only
        // for the address; its descriptor number is stale by then.
        server::Listener listener = opened.listener;
        std::vector<int> peers;
        // One peer is connected for each 0 before the loop runs, so a real accept always finds a
        // connection waiting and does not have to wait for one.
        for (int step : row.script) {
            if (step == 0)
                peers.push_back(testing_io::connectLoopback(AF_INET, testing_io::localPort(listener.fd)));
        }
        RecordingSink sink(-1, SIZE_MAX);
        faults::scriptAccepts(row.script);
        std::string ended;
        std::thread loop([&] {
            // Lives in the loop's thread for exactly as long as the loop runs, so the delays, over
            // four seconds in the third row, are noted and not waited for.
            faults::RecordedSleeps recorded;
            ended = server::acceptLoop(listener, sink);
        });
        // `ended` and the sink are written by the other thread without a lock; the join is what
        // makes them readable here.
        loop.join();

        std::string prefix = "http: Accept error: accept tcp " + opened.listener.boundAddress + ": accept4: ";
        std::vector<std::string> want;
        std::vector<long> wantSleeps;
        for (const Retry& retry : row.retries) {
            want.push_back(prefix + logging::errorText(retry.error) + "; retrying in " + retry.delay + "\n");
            wantSleeps.push_back(retry.sleptMs);
        }
        std::vector<std::string> lines;
        // The first 20 characters are the time stamp and the space after it: 10 for the date, 1, 8
        // for the time, 1. A shorter packet is kept whole so that it shows up in the comparison.
        for (const std::string& packet : packets())
            lines.push_back(packet.size() > 20 ? packet.substr(20) : packet);
        EXPECT_EQ(lines, want);
        EXPECT_EQ(faults::takeSleeps(), wantSleeps);
        // Checks that the whole script was consumed; a loop that gave up early could otherwise
        // pass unnoticed.
        EXPECT_TRUE(faults::acceptsDone());
        EXPECT_EQ(sink.accepted.size(), peers.size());
        EXPECT_EQ(ended, "accept tcp " + opened.listener.boundAddress +
                             ": accept4: " + logging::errorText(row.fatal));
        EXPECT_EQ(listener.fd, -1);
        for (int fd : peers)
            ::close(fd);
    }
}

// --- Running out of descriptors, for real, in a child process ---

int gSpareFd = -1;
// A signal handler takes no context, so the spare descriptor is a global. close may be called from
// a handler, and it frees exactly one slot in the full table.
void freeSpare(int) {
    ::close(gSpareFd);
}

// Reports each hand-over on the log's own channel, so the order against log lines shows.
class ReportingSink : public server::AcceptSink {
public:
    explicit ReportingSink(int fd) : fd_(fd) {}
    // The socket is kept: the descriptor table stays full.
    void push(int) override { say("push\n"); }
    void commit() override { say("commit\n"); }

    // The sanitizers' dynamic type checks probe memory through a pipe of their own, which a
    // full descriptor table denies: run each check once, silently, while a slot is free.
    void warmUp() {
        // The calls go through the base class, as the loop makes them, so that the same checks
        // run.
        server::AcceptSink& base = *this;
        quiet_ = true;
        base.push(-1);
        base.commit();
        quiet_ = false;
    }

private:
    void say(std::string_view what) {
        if (quiet_) return;
        // Written straight to the descriptor without a buffer: the text is in the pipe before the
        // loop goes on, and nothing is lost when the child is killed.
        [[maybe_unused]] ssize_t n = ::write(fd_, what.data(), what.size());
    }
    int fd_;
    bool quiet_ = false;
};

// Splits the pipe's bytes into lines. One read may bring several lines or part of one, so the
// remainder stays in the buffer for the next call.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line, or "" once `deadline` passes or the writer is gone.
    std::string next(Clock::time_point deadline) {
        for (;;) {
            // Buffered lines are served before the deadline is looked at, so a line that has
            // already arrived is returned even when time is up.
            std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end + 1);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return "";
            pollfd watch{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again; the time left is then worked
            // out anew, so neither extends the deadline.
            if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

TEST(AcceptLoop, DescriptorShortageIsLoggedWithGrowingDelayThatResetsAfterAnAccept) {
    server::ListenResult opened = server::openListener(":0");
    ASSERT_EQ(opened.error, "");
    server::Listener listener = opened.listener;
    int port = testing_io::localPort(listener.fd);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

    // The shortage is made in a child because the lowered limit, the handler and the redirected
    // log affect a whole process. The child inherits the listening socket and the pipe's writing
    // end; the parent closes its own copies, so the end of the child also ends the stream.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        logging::Logger::process().setFd(report[1]);
        ReportingSink sink(report[1]);
        // Must come before the limit is lowered, while descriptors can still be opened.
        sink.warmUp();
        // The lowest free slot: every slot below it is taken, so with the limit just above it
        // and the spare held there, accept4 has nowhere to put a socket.
        gSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The limit is one above the highest number allowed. If the spare is 7, the limit is 8:
        // numbers 0 to 7 may be used and all are taken.
        limit.rlim_cur = static_cast<rlim_t>(gSpareFd) + 1;
        // Exit code 3 marks a failed setup and 2 a loop that returned; the parent prints the
        // status, so the two can be told apart.
        if (gSpareFd < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        // Installed before the loop starts: without a handler SIGUSR1 would end the process.
        std::signal(SIGUSR1, freeSpare);
        std::string error = server::acceptLoop(listener, sink);
        std::string text = "returned " + error + "\n";
        [[maybe_unused]] ssize_t n = ::write(report[1], text.data(), text.size());
        ::_exit(2);
    }
    ::close(report[1]);
    ::close(listener.fd);

    // Two peers waiting; the first gets the freed slot, the second finds the table full again.
    int first = testing_io::connectLoopback(AF_INET, port);
    // Both connects succeed although nothing is accepted yet, because the kernel completes them
    // into the listening socket's queue.
    int second = testing_io::connectLoopback(AF_INET, port);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);

    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    auto retryLine = [&](const std::string& delay) {
        return "http: Accept error: accept tcp " + listener.boundAddress +
               ": accept4: too many open files; retrying in " + delay + "\n";
    };
    // A line without a stamp comes back with a prefix, so it cannot equal an expected line and the
    // failure shows its text.
    auto withoutStamp = [&](const std::string& line) {
        std::smatch m;
        return std::regex_search(line, m, stamp) ? line.substr(m.length(0)) : "no stamp: " + line;
    };

    LineReader lines(report[0]);
    // One deadline for the whole conversation: a silent child costs at most 20 seconds in all, not
    // for each line.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // Ten entries allow for more than three seconds of growing delays, ample time for the signal
    // to take effect.
    const char* growing[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    std::size_t seen = 0;
    for (; seen < 3; ++seen)
        EXPECT_EQ(withoutStamp(lines.next(deadline)), retryLine(growing[seen]));

    ::kill(child, SIGUSR1);
    // Until the loop wakes from its sleep the delay keeps growing; then the first peer is taken.
    std::string line = lines.next(deadline);
    // Stops at the first hand-over, at an empty line when the child is silent or gone, and at the
    // end of the table, so a loop that never recovers cannot run past it.
    while (line != "push\n" && !line.empty() && seen < std::size(growing)) {
        EXPECT_EQ(withoutStamp(line), retryLine(growing[seen++]));
        line = lines.next(deadline);
    }
    EXPECT_EQ(line, "push\n");
    EXPECT_EQ(lines.next(deadline), "commit\n") << "what was accepted is handed over before the sleep";
    // The accepted socket now holds the freed slot, so the second peer meets a full table again.
    // The delay starts at 5 ms, however far it had grown before the accept.
    EXPECT_EQ(withoutStamp(lines.next(deadline)), retryLine("5ms"));
    EXPECT_EQ(withoutStamp(lines.next(deadline)), retryLine("10ms"));

    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // Only a child still running its loop dies by the SIGKILL above; one that had already exited
    // reports its exit code instead.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the loop returned or the child could not set up: " << status;
    ::close(report[0]);
    ::close(first);
    ::close(second);
}

} // namespace
