// SPDX-License-Identifier: Apache-2.0
// The least work an HTTP/1.1 server can do with epoll to answer health probes: one of the two
// ceilings (beside uring_server.cpp) that the side-by-side benchmark measures every real server
// against.
//
// One thread per CPU of the affinity mask, each with its own SO_REUSEPORT listening socket and a
// level-triggered epoll loop. A read is scanned for complete request heads ("\r\n\r\n", matched
// across reads) and answered with one fixed health answer per head, all in a single write.
// Nothing else of HTTP is looked at, except a "Connection: close" field: that request's answer
// says "Connection: close" too, and the connection closes after it, so that a client can
// measure a new connection per request.
//
// Usage: limit_server [PORT]   (default 8082)

#include <sys/epoll.h>
#include <sys/uio.h>

#include <climits>
#include <string>

#include "bench/limit/wire.h"

namespace bench::limit {
namespace {

constexpr const char* kProgram = "limit_server";
constexpr int kDefaultPort = 8082;
constexpr size_t kReadBufferSize = 16384;
constexpr int kMaxEvents = 256;

struct Connection {
    int fd = -1;
    HeadScanner scanner;
    // Answers the kernel did not take yet; reading stops until they are gone.
    std::string unsent;
};

iovec toIovec(std::string_view bytes) {
    return {const_cast<char*>(bytes.data()), bytes.size()};
}

class Worker {
  public:
    // A read of N bytes completes at most N / 4 + 1 heads: the one begun earlier, then one per
    // "\r\n\r\n".
    explicit Worker(int listenFd) : listenFd_(listenFd), iov_(kReadBufferSize / kHeadEnd.size() + 1) {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) die(kProgram, "epoll_create1");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) die(kProgram, "epoll_ctl listen");
    }

    void run() {
        std::array<epoll_event, kMaxEvents> events{};
        for (;;) {
            int n = epoll_wait(epollFd_, events.data(), kMaxEvents, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die(kProgram, "epoll_wait");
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
        size_t heads = conn->scanner.scan(buffer_.data(), static_cast<size_t>(got));
        if (heads > 0) send(conn, heads);
    }

    void send(Connection* conn, size_t heads) {
        for (size_t i = 0; i < heads; ++i)
            iov_[i] = toIovec(answer_.keepAlive());
        if (conn->scanner.closeRequested()) iov_[heads - 1] = toIovec(answer_.closing());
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
            if (conn->scanner.closeRequested()) close(conn);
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
        if (conn->scanner.closeRequested()) return close(conn);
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

} // namespace
} // namespace bench::limit

int main(int argc, char** argv) {
    using namespace bench::limit;
    runPerCpu(kProgram, parsePort(kProgram, kDefaultPort, argc, argv), [](int fd) { Worker(fd).run(); });
}
