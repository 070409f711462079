// SPDX-License-Identifier: Apache-2.0
#include "io/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace io {

SocketStream::SocketStream(int fd, EventLoop& loop) : loop_(loop), fd_(fd) {}

SocketStream::~SocketStream() {
    // The held last write leaves with the end of the stream, in one segment, before the close: bytes
    // the peer sent after the last read would turn a bare close into a reset that throws the
    // held bytes away.
    if (holdForEnd_) ::shutdown(fd_, SHUT_WR);
    // The close ends the socket's registration with the loop as well, so no event can name the
    // freed owner: nothing else holds the socket (the process never forks, every socket is
    // close-on-exec).
    ::close(fd_);
}

IoResult SocketStream::tryRead(std::span<char> into) {
    if (!readable_) return {-1, IoResult::kWouldBlock};
    for (;;) {
        ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        if (n >= 0) {
            // A stream socket hands over all it has up to the room given: a short read
            // drained it. The end of the stream stays readable, and once the peer has ended
            // its side (or the socket failed) the next read finds that end at once: no
            // further readiness will be reported for it.
            if (n > 0 && static_cast<std::size_t>(n) < into.size() && !peerEnded_) readable_ = false;
            return {n, 0};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readable_ = false;
            return {-1, IoResult::kWouldBlock};
        }
        return {-1, errno};
    }
}

IoResult SocketStream::tryWrite(std::span<const char> from) {
    if (!writable_) return {-1, IoResult::kWouldBlock};
    for (;;) {
        ssize_t n = ::send(fd_, from.data(), from.size(), MSG_NOSIGNAL | (holdForEnd_ ? MSG_MORE : 0));
        if (n >= 0) {
            if (static_cast<std::size_t>(n) < from.size()) writable_ = false;
            return {n, 0};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writable_ = false;
            return {-1, IoResult::kWouldBlock};
        }
        return {-1, errno};
    }
}

bool SocketStream::waitReadable(std::coroutine_handle<> waiter) {
    if (readable_) return false;
    reader_ = waiter;
    return true;
}

bool SocketStream::waitWritable(std::coroutine_handle<> waiter) {
    if (writable_) return false;
    writer_ = waiter;
    return true;
}

void SocketStream::waitFor(std::chrono::milliseconds delay, std::coroutine_handle<> waiter) {
    loop_.resumeAfter(delay, waiter);
}

void SocketStream::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void SocketStream::endAfterWrites() {
    // Only a socket known to be drained holds: with bytes known to be unread the close resets.
    holdForEnd_ = !readable_;
}

std::string SocketStream::peerAddress() const { return peerAddressOf(fd_); }

std::string peerAddressOf(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown";
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        std::string text(host);
        // An IPv4 peer on the dual-stack socket is shown as the IPv4 address it is.
        if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos)
            return text.substr(7) + ":" + std::to_string(ntohs(a6->sin6_port));
        return "[" + text + "]:" + std::to_string(ntohs(a6->sin6_port));
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
}

void SocketStream::onEvents(std::uint32_t events) {
    bool arrived = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    if (arrived) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerEnded_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    // A connection's one coroutine waits in one place at a time. Resuming it, or telling the
    // owner, may end the connection and free the stream: nothing is touched afterwards.
    if (readable_ && reader_)
        std::exchange(reader_, {}).resume();
    else if (writable_ && writer_)
        std::exchange(writer_, {}).resume();
    else if (arrived)
        onArrival();
}

void configureAcceptedSocket(int fd) {
    int on = 1;
    int idle = 15;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

} // namespace io
