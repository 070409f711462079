// The least work an HTTP/1.1 server can do to answer health probes: the ceiling that the
// side-by-side benchmark measures every real server against.
//
// One thread per CPU of the affinity mask, each with its own SO_REUSEPORT listening socket and a
// level-triggered epoll loop. A read is scanned for complete request heads ("\r\n\r\n", matched
// across reads) and answered with one fixed health answer per head, all in a single write.
// Nothing else of HTTP is looked at, except a "Connection: close" field: that request's answer
// says "Connection: close" too, and the connection closes after it, so that a client can
// measure a new connection per request.
//
// Usage: limit_server [PORT]   (default 8082)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr int kDefaultPort = 8082;
constexpr size_t kReadBufferSize = 16384;
constexpr int kMaxEvents = 256;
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

// Matched after folding ASCII letters to lower case. The leading "\n" anchors it to the start
// of a field line; the trailing "\r" makes "close" the whole value.
constexpr std::string_view kConnectionClose = "\nconnection: close\r";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "limit_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

char foldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// For both patterns, a mismatch leaves at most their first character matched (the character
// just read), so the matcher needs no table.
size_t advance(std::string_view pattern, size_t matched, char c) {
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
        // strftime's %a and %b follow the C locale, which this program never changes.
        std::array<char, kDateLength + 1> date{};
        std::strftime(date.data(), date.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
        std::memcpy(keepAlive_.data() + kAnswerBeforeDate.size(), date.data(), kDateLength);
        std::memcpy(closing_.data() + kAnswerBeforeDate.size(), date.data(), kDateLength);
    }

    iovec keepAlive() { return {keepAlive_.data(), keepAlive_.size()}; }
    iovec closing() { return {closing_.data(), closing_.size()}; }

  private:
    static void fill(char* out, std::string_view extraField) {
        out = std::copy(kAnswerBeforeDate.begin(), kAnswerBeforeDate.end(), out) + kDateLength;
        out = std::copy(kAnswerDateEnd.begin(), kAnswerDateEnd.end(), out);
        out = std::copy(extraField.begin(), extraField.end(), out);
        std::copy(kAnswerRest.begin(), kAnswerRest.end(), out);
    }

    std::array<char, kAnswerLength> keepAlive_{};
    std::array<char, kAnswerLength + kConnectionCloseField.size()> closing_{};
    time_t second_ = -1;
};

struct Connection {
    int fd = -1;
    size_t headEndMatched = 0;
    size_t closeMatched = 0;
    // This head carries "Connection: close"; it takes effect when the head is complete.
    bool pendingClose = false;
    bool closeRequested = false;
    // Answers the kernel did not take yet; reading stops until they are gone.
    std::string unsent;
};

class Worker {
  public:
    // A read of N bytes completes at most N / 4 + 1 heads: the one begun earlier, then one per
    // "\r\n\r\n".
    explicit Worker(int listenFd) : listenFd_(listenFd), iov_(kReadBufferSize / kHeadEnd.size() + 1) {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) die("epoll_create1");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) die("epoll_ctl listen");
    }

    void run() {
        std::array<epoll_event, kMaxEvents> events{};
        for (;;) {
            int n = epoll_wait(epollFd_, events.data(), kMaxEvents, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("epoll_wait");
            }
            answer_.refresh();
            for (int i = 0; i < n; ++i) {
                auto* conn = static_cast<Connection*>(events[i].data.ptr);
                if (conn == nullptr) {
                    acceptAll();
                } else if (!conn->unsent.empty()) {
                    flush(conn);
                } else {
                    serve(conn);
                }
            }
        }
    }

  private:
    void acceptAll() {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // The listening socket stays readable; pause instead of spinning on it.
                    timespec pause{0, 1000000};
                    nanosleep(&pause, nullptr);
                }
                return;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto* conn = new Connection{};
            conn->fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = conn;
            if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) close(conn);
        }
    }

    void serve(Connection* conn) {
        ssize_t got = read(conn->fd, buffer_.data(), buffer_.size());
        if (got == 0) return close(conn);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            return close(conn);
        }
        size_t heads = 0;
        for (ssize_t i = 0; i < got && !conn->closeRequested; ++i) {
            char c = buffer_[static_cast<size_t>(i)];
            conn->closeMatched = advance(kConnectionClose, conn->closeMatched, foldCase(c));
            if (conn->closeMatched == kConnectionClose.size()) {
                conn->closeMatched = 0;
                conn->pendingClose = true;
            }
            conn->headEndMatched = advance(kHeadEnd, conn->headEndMatched, c);
            if (conn->headEndMatched == kHeadEnd.size()) {
                conn->headEndMatched = 0;
                ++heads;
                // Whatever follows a closing request is never answered.
                conn->closeRequested = conn->pendingClose;
            }
        }
        if (heads > 0) send(conn, heads);
    }

    void send(Connection* conn, size_t heads) {
        for (size_t i = 0; i < heads; ++i)
            iov_[i] = answer_.keepAlive();
        if (conn->closeRequested) iov_[heads - 1] = answer_.closing();
        size_t next = 0;
        while (next < heads) {
            size_t batchEnd = std::min(heads, next + IOV_MAX);
            msghdr msg{};
            msg.msg_iov = &iov_[next];
            msg.msg_iovlen = batchEnd - next;
            ssize_t n = sendmsg(conn->fd, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) return close(conn);
                break;
            }
            for (auto left = static_cast<size_t>(n); left > 0;) {
                size_t part = std::min(left, iov_[next].iov_len);
                iov_[next].iov_base = static_cast<char*>(iov_[next].iov_base) + part;
                iov_[next].iov_len -= part;
                left -= part;
                if (iov_[next].iov_len == 0) ++next;
            }
            if (next < batchEnd) break;
        }
        if (next == heads) {
            if (conn->closeRequested) close(conn);
            return;
        }
        for (size_t i = next; i < heads; ++i) {
            conn->unsent.append(static_cast<const char*>(iov_[i].iov_base), iov_[i].iov_len);
        }
        watch(conn, EPOLLOUT);
    }

    void flush(Connection* conn) {
        ssize_t n = ::send(conn->fd, conn->unsent.data(), conn->unsent.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            return close(conn);
        }
        conn->unsent.erase(0, static_cast<size_t>(n));
        if (!conn->unsent.empty()) return;
        if (conn->closeRequested) return close(conn);
        watch(conn, EPOLLIN);
    }

    void watch(Connection* conn, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = conn;
        if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn->fd, &ev) != 0) close(conn);
    }

    void close(Connection* conn) {
        // Closing the descriptor also removes it from the epoll set.
        ::close(conn->fd);
        delete conn;
    }

    int listenFd_;
    int epollFd_ = -1;
    Answer answer_;
    std::vector<iovec> iov_;
    std::array<char, kReadBufferSize> buffer_{};
};

int openListener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) die("SO_REUSEADDR");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) die("SO_REUSEPORT");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (listen(fd, kListenBacklog) != 0) die("listen");
    return fd;
}

int parsePort(int argc, char** argv) {
    if (argc < 2) return kDefaultPort;
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    if (argc > 2 || *argv[1] == '\0' || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: limit_server [PORT]\n");
        std::exit(2);
    }
    return static_cast<int>(port);
}

// Idle connections in the thousands need descriptors: take the whole hard limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace
} // namespace bench

int main(int argc, char** argv) {
    int port = bench::parsePort(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    bench::raiseDescriptorLimit();

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int threads = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) threads = std::max(1, CPU_COUNT(&cpus));

    // Every socket is listening before the first connection can arrive, so the kernel spreads
    // connections over all of them from the start.
    std::vector<int> listeners;
    for (int i = 0; i < threads; ++i)
        listeners.push_back(bench::openListener(port));

    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) {
        int fd = listeners[static_cast<size_t>(i)];
        workers.emplace_back([fd] { bench::Worker(fd).run(); });
    }
    bench::Worker(listeners[0]).run();
}
