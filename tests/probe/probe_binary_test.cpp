// SPDX-License-Identifier: Apache-2.0
// The built health-probe against real sockets on loopback: fake servers on ephemeral ports for
// each kind of answer, and, where a private network namespace can be had, the real server on
// port 8080.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/programs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeBudget = 2000ms;
// Starting the process and tearing it down on a busy machine, on top of the budget.
constexpr auto kSlack = 700ms;
constexpr auto kGuard = 10s;
constexpr std::string_view kExpectedRequest =
    "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHealthy =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Sun, 20 Dec 2026 03:22:55 GMT\r\n"
    "Content-Length: 16\r\n\r\n{\"success\":true}";

// A listening socket on the loopback address of `family`; -1 when it cannot be had.
int listenLoopback(int family, int port, int backlog) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage addr;
    socklen_t size = testing_io::loopbackAddress(family, port, addr);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
    if (rc != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A server that accepts one connection at a time on loopback and treats it as `behaviour`
// says. Whatever a behaviour waits on, it also watches the stop pipe, so the destructor never
// waits on a peer.
class FakeServer {
  public:
    using Behaviour = std::function<void(FakeServer&, int fd)>;

    FakeServer(Behaviour behaviour, int family = AF_INET, int port = 0) : behaviour_(std::move(behaviour)) {
        listenFd_ = listenLoopback(family, port, 16);
        if (listenFd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
        port_ = testing_io::localPort(listenFd_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeServer() {
        if (thread_.joinable()) {
            char byte = 0;
            [[maybe_unused]] ssize_t n = ::write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : {listenFd_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

    // Waits for `fd` to be readable; false when told to stop.
    bool waitReadable(int fd, int timeoutMs = -1) {
        pollfd watch[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (true) {
            int n = ::poll(watch, 2, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return true;
            return n > 0 && !(watch[1].revents & POLLIN);
        }
    }
    // Reads the request head (up to the empty line, or the peer's end) and keeps it.
    void readRequest(int fd) {
        std::string got;
        char chunk[1024];
        while (got.find("\r\n\r\n") == std::string::npos && waitReadable(fd)) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        request_ = got;
    }
    // Keeps the connection until the peer closes it.
    void holdUntilClosed(int fd) {
        char chunk[1024];
        while (waitReadable(fd)) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return;
        }
    }
    bool stopping() {
        pollfd watch{stop_[0], POLLIN, 0};
        return ::poll(&watch, 1, 0) > 0;
    }

  private:
    void run() {
        while (waitReadable(listenFd_)) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            behaviour_(*this, fd);
            ::close(fd);
        }
    }

    Behaviour behaviour_;
    int listenFd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
};

FakeServer::Behaviour answer(std::string bytes) {
    return [bytes](FakeServer& s, int fd) {
        s.readRequest(fd);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
}
FakeServer::Behaviour answerAndHold(std::string bytes) {
    return [bytes](FakeServer& s, int fd) {
        s.readRequest(fd);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        s.holdUntilClosed(fd);
    };
}
// The answer a byte at a time, as a slow network would bring it.
FakeServer::Behaviour trickle(std::string bytes) {
    return [bytes](FakeServer& s, int fd) {
        s.readRequest(fd);
        for (char c : bytes) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || s.stopping()) return;
            std::this_thread::sleep_for(2ms);
        }
    };
}
void silent(FakeServer& s, int fd) {
    s.readRequest(fd);
    s.holdUntilClosed(fd);
}
void closeAtOnce(FakeServer&, int) {}
// A valid start, then one byte of a header value every 100 ms, without end: each read brings
// something, so only a budget over the whole exchange ends it.
void drip(FakeServer& s, int fd) {
    s.readRequest(fd);
    std::string start = "HTTP/1.1 200 OK\r\nX-Slow: ";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    while (!s.stopping()) {
        if (::send(fd, "z", 1, MSG_NOSIGNAL) != 1) return;
        if (!s.waitReadable(fd, 100)) return;
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) return;
    }
}

struct ProgramRun {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string err;
    std::string out;
    Clock::duration took{};
};

// Runs `program` with `args` and its output on pipes; kills it (by its id) past the guard.
// With `stdoutPath`, standard output goes to that file instead and `out` stays empty.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const char* stdoutPath = nullptr) {
    ProgramRun run;
    int errPipe[2];
    int outPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutPath != nullptr) {
        posix_spawn_file_actions_addopen(&files, 1, stdoutPath, O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&files, outPipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&files, errPipe[1], 2);
    std::vector<std::string> command = testing_programs::commandLine(program, args);
    std::vector<char*> argv = testing_programs::argvOf(command);
    Clock::time_point start = Clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    if (rc != 0) {
        ::close(errPipe[0]);
        ::close(outPipe[0]);
        run.err = std::string("cannot start ") + program + ": " + std::strerror(rc);
        return run;
    }
    pollfd watch[2] = {{errPipe[0], POLLIN, 0}, {outPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + kGuard - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(watch, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (watch[i].fd < 0 || !(watch[i].revents & (POLLIN | POLLHUP))) continue;
            char chunk[1024];
            ssize_t n = ::read(watch[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(watch[i].fd);
                watch[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.err : run.out).append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    for (pollfd& w : watch) {
        if (w.fd >= 0) ::close(w.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.took = Clock::now() - start;
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

ProgramRun runProbe(const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
    return runProgram(HEALTH_PROBE_BINARY, args, stdoutPath);
}

// A failure is one line on standard error, naming the program, with `why` in it.
void expectOneLine(const ProgramRun& run, std::string_view why) {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.rfind("health-probe: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// A loopback port that nothing listens on (it was free a moment ago).
int freePort() {
    int fd = listenLoopback(AF_INET, 0, 1);
    int port = testing_io::localPort(fd);
    ::close(fd);
    return port;
}

TEST(ProbeBinary, AnswersTable) {
    struct Row {
        const char* label;
        FakeServer::Behaviour behaviour;
        int status;
        const char* why; // what the error line says; nullptr for a healthy answer
        bool waitsOutBudget = false;
    };
    const Row rows[] = {
        {"healthy", answer(std::string(kHealthy)), 0, nullptr},
        {"healthy, the answer trickling in", trickle(std::string(kHealthy)), 0, nullptr},
        {"answers 404", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n"), 1,
         "status 404 from 127.0.0.1:"},
        {"answers 503 and keeps the connection", answerAndHold("HTTP/1.1 503 Service Unavailable\r\n\r\n"), 1,
         "status 503"},
        {"answers 204", answer("HTTP/1.1 204 No Content\r\n\r\n"), 1, "status 204"},
        {"accepts and never answers", silent, 1,
         "timed out after 2s waiting for the answer from 127.0.0.1:", true},
        {"drips its head forever", drip, 1, "timed out after 2s waiting for the answer", true},
        {"closes at once", closeAtOnce, 1, "closed the connection without an answer"},
        {"sends garbage", answer("SSH-2.0-OpenSSH_9.2p1\r\n"), 1, "malformed answer from 127.0.0.1:"},
        {"sends garbage and holds on", answerAndHold("<html><body>ok</body></html>"), 1, "malformed answer"},
        {"status 200 then closes mid-head", answer("HTTP/1.1 200 OK\r\nContent-Le"), 1,
         "the connection closed before the head ended"},
        {"body without a head", answer("{\"success\":true}"), 1, "malformed answer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FakeServer server(row.behaviour);
        ASSERT_TRUE(server.ok());
        ProgramRun run = runProbe({server.address()});
        if (row.why == nullptr) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, "");
        } else {
            expectOneLine(run, row.why);
        }
        EXPECT_LT(run.took, kProbeBudget + kSlack);
        if (row.waitsOutBudget) {
            EXPECT_GE(run.took, kProbeBudget - 100ms);
        }
        if (row.why == nullptr) {
            EXPECT_EQ(server.request(), kExpectedRequest);
        }
    }
}

TEST(ProbeBinary, NothingListening) {
    ProgramRun run = runProbe({"127.0.0.1:" + std::to_string(freePort())});
    expectOneLine(run, "connection refused at 127.0.0.1:");
    EXPECT_LT(run.took, kSlack);
}

// A listening socket whose queue is full drops the connection request, so the connect itself
// is what the budget has to end.
TEST(ProbeBinary, ConnectThatNeverCompletes) {
    int fd = listenLoopback(AF_INET, 0, 0);
    ASSERT_GE(fd, 0);
    int port = testing_io::localPort(fd);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<unsigned short>(port));
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
    ProgramRun run = runProbe({"127.0.0.1:" + std::to_string(port)});
    expectOneLine(run, "timed out after 2s connecting to 127.0.0.1:");
    EXPECT_GE(run.took, kProbeBudget - 100ms);
    EXPECT_LT(run.took, kProbeBudget + kSlack);
    for (int c : fillers)
        ::close(c);
    ::close(fd);
}

TEST(ProbeBinary, IllFormedCommandLines) {
    struct Row {
        std::vector<std::string> args;
        const char* why;
    };
    const Row rows[] = {
        {{"127.0.0.1:8080", "extra"}, "usage: health-probe [HOST:PORT]"},
        {{"8080"}, "bad address \"8080\""},
        {{"127.0.0.1:99999"}, "the port must be a number from 1 to 65535"},
        {{"example.com:8080"}, "the host must be an IPv4 address"},
        // Options other than --help and --version, each alone, are taken for addresses.
        {{"--bogus"}, "bad address \"--bogus\""},
        {{"-h"}, "bad address \"-h\""},
        {{"--Version"}, "bad address \"--Version\""},
        {{"--version", "127.0.0.1:8080"}, "usage: health-probe [HOST:PORT]"},
        {{"--help", "--version"}, "usage: health-probe [HOST:PORT]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front());
        ProgramRun run = runProbe(row.args);
        expectOneLine(run, row.why);
        EXPECT_NE(run.err.find("usage: health-probe [HOST:PORT]"), std::string::npos) << run.err;
    }
}

// --help and --version answer on standard output, connect nowhere and exit 0; an answer that
// cannot be written is a failure.
TEST(ProbeBinary, HelpAndVersion) {
    struct Row {
        const char* option;
        const char* stdoutPath; // nullptr: a pipe the test reads
        int status;
        const char* starts;   // how standard output starts
        const char* mentions; // and something it says further on
    };
    const Row rows[] = {
        {"--version", nullptr, 0, "health-probe " HEALTHD_VERSION "\n", ""},
        {"--help", nullptr, 0, "usage: health-probe [HOST:PORT]\n       health-probe --help | --version\n",
         "127.0.0.1:8080"},
        {"--version", "/dev/full", 1, "", ""},
        {"--help", "/dev/full", 1, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.option) + (row.stdoutPath ? " > " + std::string(row.stdoutPath) : ""));
        ProgramRun run = runProbe({row.option}, row.stdoutPath);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind(row.starts, 0), 0u) << run.out;
        EXPECT_NE(run.out.find(row.mentions), std::string::npos) << run.out;
        if (row.status == 0) {
            EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n') << run.out;
        }
        if (row.option == std::string_view("--version") && row.status == 0) {
            EXPECT_EQ(run.out, row.starts);
        }
        EXPECT_LT(run.took, kSlack);
    }
}

// Without an argument the probe goes to port 8080, which on the host may belong to anyone:
// these tests take a network namespace of their own, where it is free.
class DefaultAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "cannot make a private network namespace (" << std::strerror(errno)
                         << "); the probe's own port is tested only as root";
        }
        if (!testing_io::bringLoopbackUp())
            GTEST_SKIP() << "cannot bring up loopback in the private namespace";
    }
    void TearDown() override {
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
    }
    // Starts the real server and waits until its port accepts.
    void startServer() {
        std::vector<std::string> command = testing_programs::commandLine(HEALTH_SERVER_BINARY);
        std::vector<char*> argv = testing_programs::argvOf(command);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(::posix_spawn(&server_, argv[0], &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        Clock::time_point deadline = Clock::now() + kGuard;
        while (Clock::now() < deadline) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(8080);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the server did not listen on 8080";
    }
    pid_t server_ = -1;
};

TEST_F(DefaultAddress, RealServerHealthyThenGone) {
    startServer();
    ProgramRun run = runProbe({});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
    expectOneLine(runProbe({}), "connection refused at 127.0.0.1:8080 and [::1]:8080");
}

TEST_F(DefaultAddress, FallsBackToIpv6WhenIpv4Refuses) {
    FakeServer server(answer(std::string(kHealthy)), AF_INET6, 8080);
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    ProgramRun run = runProbe({});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(server.request(), kExpectedRequest);
}

TEST_F(DefaultAddress, NoFallbackOnAnAnswer) {
    // IPv4 answers 404; the healthy IPv6 server must not be asked.
    FakeServer v4(answer("HTTP/1.1 404 Not Found\r\n\r\n"), AF_INET, 8080);
    FakeServer v6(answer(std::string(kHealthy)), AF_INET6, 8080);
    ASSERT_TRUE(v4.ok());
    expectOneLine(runProbe({}), "status 404 from 127.0.0.1:8080");
    EXPECT_EQ(v6.request(), "");
}

} // namespace
