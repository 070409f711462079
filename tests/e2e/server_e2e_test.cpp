// SPDX-License-Identifier: Apache-2.0
// The real binary, run in a network namespace of the test's own: port 8080 there is free, and no
// byte of these tests leaves the namespace's loopback device.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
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

constexpr int kPort = 8080;
constexpr auto kPatience = 10s;
constexpr std::string_view kHealthRequest = "GET /health HTTP/1.1\r\nHost: probe\r\n\r\n";
constexpr std::string_view kAnswerBeforeDate = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: ";
constexpr std::string_view kAnswerAfterDate = "\r\nContent-Length: 16\r\n\r\n{\"success\":true}";
constexpr std::size_t kDateBytes = 29;
constexpr std::size_t kAnswerBytes = kAnswerBeforeDate.size() + kDateBytes + kAnswerAfterDate.size();
constexpr const char* kStampPattern = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Reads until `want` bytes are in, the peer ends the stream, or the deadline passes.
std::string readBytes(int fd, std::size_t want, Clock::time_point deadline) {
    std::string got;
    char chunk[4096];
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, want - got.size()));
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// Everything until the writer is gone, or what came before the deadline.
std::string readToEnd(int fd, Clock::time_point deadline) {
    return readBytes(fd, SIZE_MAX, deadline);
}

// Checks one health answer and its Date value: IMF-fixdate, in UTC, close to now.
void expectHealthAnswer(const std::string& answer) {
    ASSERT_EQ(answer.size(), kAnswerBytes) << answer;
    EXPECT_EQ(answer.substr(0, kAnswerBeforeDate.size()), kAnswerBeforeDate);
    EXPECT_EQ(answer.substr(kAnswerBeforeDate.size() + kDateBytes), kAnswerAfterDate);
    std::string date = answer.substr(kAnswerBeforeDate.size(), kDateBytes);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{2} )"
                                                  R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                  R"(\d{4} \d{2}:\d{2}:\d{2} GMT)")))
        << date;
    std::tm parts{};
    ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts), nullptr) << date;
    EXPECT_LE(std::abs(static_cast<long>(::timegm(&parts) - std::time(nullptr))), 5L) << date;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the tests' system call filter needs this architecture's AUDIT_ARCH value"
#endif

// A system call filter that makes the listed calls fail at once with their error and lets every
// other call through. Built before the fork, installed in the child before it runs the server.
class RefusedCalls {
public:
    void refuse(long call, int error) {
        refused_.push_back({call, error});
        build();
    }
    bool empty() const { return refused_.empty(); }
    const sock_fprog* program() const { return &program_; }

private:
    void build() {
        code_.clear();
        // A call of another system call ABI than the server's passes.
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (auto [call, error] : refused_) {
            code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
            code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
        }
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        program_ = {static_cast<unsigned short>(code_.size()), code_.data()};
    }

    std::vector<std::pair<long, int>> refused_;
    std::vector<sock_filter> code_;
    sock_fprog program_{};
};

// How the server is started.
struct Launch {
    // The reading end of its standard error is closed before it starts.
    bool closedStderr = false;
    // RLIMIT_NOFILE, soft and hard alike (it raises the soft limit to the hard one), if > 0.
    rlim_t descriptors = 0;
    // It runs on the first `cpus` CPUs of the test's affinity mask (one worker each), if > 0.
    int cpus = 0;
    // RLIMIT_STACK's soft limit, if > 0: the most the main thread's stack may grow to, and
    // what threads would get if the server did not say how large their stacks are.
    rlim_t stack = 0;
    // TZ in its environment, if set; else it has the test's environment as it is.
    const char* tz = nullptr;
    // io_uring_setup is refused, as a container's system call filter may refuse it: the
    // workers run epoll loops.
    bool noUring = false;
    // clone3, with which glibc makes threads, is refused as when the process limit is reached.
    bool noThreads = false;
    // It gets no environment variable at all (but TZ, if set above).
    bool noEnvironment = false;
};

// The event loops a running server has, by the kinds of its descriptors.
struct Loops {
    int rings = 0;  // io_uring instances
    int epolls = 0; // epoll instances
};

Loops loopsOf(pid_t pid) {
    Loops loops;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return loops;
    while (dirent* entry = ::readdir(fds)) {
        char target[256];
        ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
        if (n <= 0) continue;
        std::string_view kind(target, static_cast<std::size_t>(n));
        if (kind == "anon_inode:[io_uring]") ++loops.rings;
        if (kind == "anon_inode:[eventpoll]") ++loops.epolls;
    }
    ::closedir(fds);
    return loops;
}

class ServerBinary : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binary = std::getenv("HEALTHD_BINARY");
        if (!binary || !*binary)
            GTEST_SKIP() << "HEALTHD_BINARY is not set (ctest sets it to the built server)";
        binary_ = binary;
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "cannot make a private network namespace (" << std::strerror(errno)
                         << "); these tests need root to run the server on port 8080 away from the host";
        }
        if (!testing_io::bringLoopbackUp()) GTEST_SKIP() << "cannot bring up loopback in the private namespace";
    }

    void TearDown() override { stop(); }

    // Starts the server with signals at their defaults, no descriptor but its standard streams,
    // and what `launch` says; its standard error and output come to pipes.
    void start(Launch launch = {}) {
        int errPipe[2];
        int outPipe[2];
        ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(devNull, 0);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
        if (launch.cpus > 0) {
            cpu_set_t first;
            CPU_ZERO(&first);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < launch.cpus; ++cpu) {
                if (!CPU_ISSET(cpu, &cpus)) continue;
                CPU_SET(cpu, &first);
                ++taken;
            }
            cpus = first;
        }
        std::vector<std::string> command = testing_programs::commandLine(binary_);
        std::vector<char*> argv = testing_programs::argvOf(command);
        std::string tzEntry = launch.tz ? std::string("TZ=") + launch.tz : "";
        std::vector<char*> environment;
        for (char** entry = environ; *entry && !launch.noEnvironment; ++entry) {
            if (!launch.tz || !std::string_view(*entry).starts_with("TZ=")) environment.push_back(*entry);
        }
        if (launch.tz) environment.push_back(tzEntry.data());
        environment.push_back(nullptr);
        RefusedCalls refused;
        if (launch.noUring) refused.refuse(SYS_io_uring_setup, EPERM);
        if (launch.noThreads) refused.refuse(SYS_clone3, EAGAIN);
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only calls that are safe between fork and exec.
            ::dup2(devNull, 0);
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            for (int signal = 1; signal < NSIG; ++signal)
                ::sigaction(signal, &defaults, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::sched_setaffinity(0, sizeof cpus, &cpus);
            if (launch.descriptors > 0) {
                rlimit limit{launch.descriptors, launch.descriptors};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            if (launch.stack > 0) {
                rlimit limit{};
                ::getrlimit(RLIMIT_STACK, &limit);
                limit.rlim_cur = launch.stack;
                if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(126);
            }
            if (!refused.empty()) {
                if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) ::_exit(126);
                if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, refused.program()) != 0) ::_exit(126);
            }
            ::execve(argv[0], argv.data(), environment.data());
            ::_exit(127);
        }
        if (pid > 0) pid_ = pid;
        ::close(devNull);
        if (launch.closedStderr) {
            ::close(errPipe[0]);
            errPipe[0] = -1;
        }
        ::close(errPipe[1]);
        ::close(outPipe[1]);
        stderr_ = errPipe[0];
        stdout_ = outPipe[0];
        exitStatus_.reset();
        ASSERT_GT(pid, 0) << std::strerror(errno);
    }

    // Ends a server still running and forgets it, for the next start().
    void stop() {
        if (signalServer(SIGKILL)) waitExit(Clock::now() + kPatience);
        for (int* fd : {&stderr_, &stdout_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        pid_ = -1;
        exitStatus_.reset();
    }

    // Reaps the server if it has ended.
    void checkExit() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = status;
            pid_ = -1;
        }
    }

    // Signals the server, and only the server: never a pid that is not ours.
    bool signalServer(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

    bool running() {
        checkExit();
        return pid_ > 0;
    }

    // Ends the server with SIGTERM and checks that its start line was all it wrote.
    void expectOnlyTheStartLineUntilSigterm() {
        ASSERT_TRUE(signalServer(SIGTERM)) << "the server has already ended";
        ASSERT_TRUE(waitExit(Clock::now() + 2s));
        std::string logged = readToEnd(stderr_, Clock::now() + kPatience);
        EXPECT_TRUE(std::regex_match(
            logged, std::regex(std::string("^") + kStampPattern + "server starting on :8080\n$")))
            << logged;
    }

    // The exit status, or nullopt while it still runs at the deadline.
    std::optional<int> waitExit(Clock::time_point deadline) {
        for (;;) {
            checkExit();
            if (exitStatus_ || pid_ <= 0 || Clock::now() >= deadline) return exitStatus_;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Connects as soon as the server listens; -1 if it ends or never listens in time.
    int connectToServer(int family) {
        auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline && running()) {
            int fd = testing_io::connectLoopback(family, kPort);
            if (fd >= 0) return fd;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // One request and its answer on an open connection.
    void expectHealthExchange(int fd) {
        ASSERT_TRUE(testing_io::sendAll(fd, kHealthRequest));
        expectHealthAnswer(readBytes(fd, kAnswerBytes, Clock::now() + kPatience));
    }

    std::string binary_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    int stderr_ = -1;
    int stdout_ = -1;
};

TEST_F(ServerBinary, StartLineOnlyThenSigtermEndsItAtOnceWithNothingLogged) {
    start();
    int fd = connectToServer(AF_INET);
    ASSERT_GE(fd, 0) << "the server never listened";
    ::close(fd);

    ASSERT_TRUE(signalServer(SIGTERM)) << "the server has already ended";
    std::optional<int> status = waitExit(Clock::now() + 2s);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;

    std::string logged = readToEnd(stderr_, Clock::now() + kPatience);
    EXPECT_TRUE(std::regex_match(
        logged, std::regex(std::string("^") + kStampPattern + "server starting on :8080\n$")))
        << logged;
    EXPECT_EQ(readToEnd(stdout_, Clock::now() + kPatience), "");
}

TEST_F(ServerBinary, TakenPortEndsWithTheFatalLineAndStatusOne) {
    // Any socket on port 8080 stops the server's dual-stack one, an IPv4 one included.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 8), 0);

    start();
    std::optional<int> status = waitExit(Clock::now() + kPatience);
    ::close(holder);
    ASSERT_TRUE(status) << "the server kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
    std::string logged = readToEnd(stderr_, Clock::now() + kPatience);
    EXPECT_TRUE(std::regex_match(
        logged, std::regex(std::string("^") + kStampPattern + "server starting on :8080\n" + kStampPattern +
                           "server error: listen tcp :8080: bind: address already in use\n$")))
        << logged;
}

TEST_F(ServerBinary, HealthOverIpv4AndIpv6KeepsTheConnectionForTheNextRequest) {
    start();
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
        int fd = connectToServer(family);
        ASSERT_GE(fd, 0) << "no connection";
        expectHealthExchange(fd);
        expectHealthExchange(fd);
        // Two requests in one packet are both answered, in order.
        ASSERT_TRUE(testing_io::sendAll(fd, std::string(kHealthRequest) + std::string(kHealthRequest)));
        std::string both = readBytes(fd, 2 * kAnswerBytes, Clock::now() + kPatience);
        ASSERT_EQ(both.size(), 2 * kAnswerBytes);
        expectHealthAnswer(both.substr(0, kAnswerBytes));
        expectHealthAnswer(both.substr(kAnswerBytes));
        ::close(fd);
    }
    EXPECT_TRUE(running());
    // Serving writes no line.
    expectOnlyTheStartLineUntilSigterm();
}

TEST_F(ServerBinary, StandardErrorWithNoReaderDoesNotStopTheServer) {
    start({.closedStderr = true});
    int fd = connectToServer(AF_INET);
    ASSERT_GE(fd, 0) << "the server did not survive its start line";
    expectHealthExchange(fd);
    ::close(fd);
    EXPECT_TRUE(running());
}

// The zone of log lines is settled before main, and the first answer's Date is the C library's
// first conversion of a time in the workers: a TZ naming a FIFO must stop neither.
TEST_F(ServerBinary, TzNamingAFifoStopsNeitherStartNorServing) {
    struct Scratch {
        std::string path = testing::TempDir() + "e2e_tz_XXXXXX";
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } scratch;
    ASSERT_NE(::mkdtemp(scratch.path.data()), nullptr) << std::strerror(errno);
    std::string fifo = scratch.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

    start({.tz = fifo.c_str()});
    int fd = connectToServer(AF_INET);
    ASSERT_GE(fd, 0) << "the server never listened";
    expectHealthExchange(fd);
    ::close(fd);
    expectOnlyTheStartLineUntilSigterm();
}

std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
    }
    return "";
}

TEST_F(ServerBinary, IgnoresOnlySigpipeAndRaisesItsDescriptorLimit) {
    // Start it with a low soft limit, so that raising it shows.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit low = own;
    if (low.rlim_max > 256) low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start();
    ::setrlimit(RLIMIT_NOFILE, &own);
    int fd = connectToServer(AF_INET);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(running());

    auto bit = [](int signal) { return 1ULL << (signal - 1); };
    unsigned long long ignored = std::stoull(statusField(pid_, "SigIgn"), nullptr, 16);
    unsigned long long caught = std::stoull(statusField(pid_, "SigCgt"), nullptr, 16);
    EXPECT_NE(ignored & bit(SIGPIPE), 0u);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        EXPECT_EQ(ignored & bit(signal), 0u);
        // An emulator catches every signal whose default ends the process, to end it as the
        // program's own default would; the kernel shows its handlers, not the program's.
        if (!testing_programs::kEmulated) {
            EXPECT_EQ(caught & bit(signal), 0u);
        }
    }

    std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
    std::string line;
    std::string soft;
    std::string hard;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::strlen("Max open files")));
        fields >> soft >> hard;
    }
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
}

} // namespace

namespace {

// Started with few descriptors: descriptors 0 to 2 are the standard streams and 3 the listening
// socket (the start line comes first, and the listen takes the last slot of four). Each worker's
// loop then needs one descriptor (epoll) or two (an io_uring ring and its wake-up), and the
// rest serve connections. So with no slot left for some worker's loop the program ends with the
// one fatal line and status 1, whichever loop the kernel allows; with room for every loop and a
// connection it serves. Never a signal of its own, never a core. (With 3 the dynamic loader
// itself cannot open the libraries, before the program starts.)
TEST_F(ServerBinary, ShortOfDescriptorsItEndsWithTheFatalLineOrServes) {
#if HEALTHD_CHECKS_NEED_DESCRIPTORS
    GTEST_SKIP() << "this build's type checks need descriptors of their own, and report falsely without";
#endif
    struct Row {
        rlim_t descriptors;
        int cpus;          // workers
        const char* fatal; // the fatal line's text, or null when it serves
    };
    constexpr const char* kNoLoop = "event loop: epoll_create1: too many open files";
    const Row rows[] = {
        {4, 1, kNoLoop},  // the one worker finds no slot
        {8, 1, nullptr},  // one loop, then two or three connections
        {8, 5, kNoLoop},  // four slots after the listening socket, five workers
        {16, 2, nullptr}, // two loops, then eight to ten connections
        {16, 13, kNoLoop},
    };
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    for (const Row& row : rows) {
        std::string label =
            std::to_string(row.descriptors) + " descriptors, " + std::to_string(row.cpus) + " CPUs";
        SCOPED_TRACE(label);
        if (CPU_COUNT(&mask) < row.cpus) {
            std::cout << "[ note     ] skipped (" << label << "): the test runs on " << CPU_COUNT(&mask)
                      << " CPUs\n";
            continue;
        }
        start({.descriptors = row.descriptors, .cpus = row.cpus});
        std::string lines = std::string("^") + kStampPattern + "server starting on :8080\n";
        if (row.fatal) {
            std::optional<int> status = waitExit(Clock::now() + kPatience);
            ASSERT_TRUE(status) << "it kept running";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
            EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status);
            lines += kStampPattern + std::string("server error: ") + row.fatal + "\n";
        } else {
            int fd = connectToServer(AF_INET);
            ASSERT_GE(fd, 0) << "it never listened";
            expectHealthExchange(fd);
            ::close(fd);
            ASSERT_TRUE(signalServer(SIGTERM)) << "it ended";
            std::optional<int> status = waitExit(Clock::now() + kPatience);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM && !WCOREDUMP(*status))
                << "status " << *status;
        }
        std::string logged = readToEnd(stderr_, Clock::now() + kPatience);
        EXPECT_TRUE(std::regex_match(logged, std::regex(lines + "$"))) << logged;
        stop();
    }
}

// A worker thread that cannot be made ends start-up like a worker without a loop.
TEST_F(ServerBinary, AWorkerThreadThatCannotStartEndsItWithTheFatalLine) {
    if (testing_programs::kEmulated)
        GTEST_SKIP() << "the system call filter that refuses new threads would apply to the emulator, "
                        "whose own calls are not the server's";
    start({.cpus = 1, .noThreads = true});
    std::optional<int> status = waitExit(Clock::now() + kPatience);
    ASSERT_TRUE(status) << "it kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
    std::string logged = readToEnd(stderr_, Clock::now() + kPatience);
    EXPECT_TRUE(std::regex_match(
        logged, std::regex(std::string("^") + kStampPattern + "server starting on :8080\n" + kStampPattern +
                           "server error: worker thread: resource temporarily unavailable\n$")))
        << logged;
}

// A small stack limit is what the main thread's stack may grow to, and no more; the workers'
// stacks are of the server's own size. Each of two workers serves a connection, on each loop.
// The main thread's stack starts below the environment and, at random, up to 8 KiB lower still;
// the dynamic loader, start-up and the accept loop take some 6 KiB under that. So with 16 KiB
// the process may die in the loader, before any code of ours, when its environment is large:
// it gets none here.
TEST_F(ServerBinary, ASmallStackLimitStillServes) {
    if (testing_programs::kEmulated)
        GTEST_SKIP() << "under the emulator the stack limit never reaches the kernel, and the system call "
                        "filter that forces epoll would apply to the emulator itself";
    struct Row {
        const char* loop;
        bool noUring;
        rlim_t stack;
    };
    const Row rows[] = {
        {"io_uring", false, 16384},
        {"io_uring", false, 24576},
        {"epoll", true, 16384},
        {"epoll", true, 24576},
    };
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    const int workers = std::min(2, CPU_COUNT(&mask));
    for (const Row& row : rows) {
        std::string label = std::string(row.loop) + ", a stack limit of " + std::to_string(row.stack);
        SCOPED_TRACE(label);
        start({.cpus = workers, .stack = row.stack, .noUring = row.noUring, .noEnvironment = true});
        // Accepted connections are dealt to the workers in turn.
        std::vector<int> fds;
        for (int i = 0; i < workers; ++i) {
            int fd = connectToServer(AF_INET);
            ASSERT_GE(fd, 0) << "it never listened";
            fds.push_back(fd);
        }
        for (int fd : fds) {
            expectHealthExchange(fd);
            expectHealthExchange(fd);
        }
        Loops loops = loopsOf(pid_);
        if (!running()) {
            ADD_FAILURE() << "it ended while serving";
        } else if (row.noUring) {
            EXPECT_EQ(loops.rings, 0);
            EXPECT_EQ(loops.epolls, workers);
        } else if (loops.rings == 0) {
            std::cout << "[ note     ] " << label << ": io_uring is not offered here, the workers ran epoll\n";
        } else {
            EXPECT_EQ(loops.rings, workers);
        }
        for (int fd : fds) ::close(fd);
        signalServer(SIGTERM);
        std::optional<int> status = waitExit(Clock::now() + kPatience);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
        std::string logged = readToEnd(stderr_, Clock::now() + kPatience);
        EXPECT_TRUE(std::regex_match(
            logged, std::regex(std::string("^") + kStampPattern + "server starting on :8080\n$")))
            << logged;
        stop();
    }
}

} // namespace
