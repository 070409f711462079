// SPDX-License-Identifier: Apache-2.0
#include "cmd/probe/probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cmd/probe/answer.h"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;

// Errors after which the next address is worth a try: nothing listens there, or the host has no
// such address or family (an IPv6-only or IPv4-only sandbox).
bool tryNext(int error) {
    // Any other error ends the whole check at that address. ETIMEDOUT does not reach this test,
    // because check returns on it first.
    return error == ECONNREFUSED || error == EADDRNOTAVAIL || error == ENETUNREACH || error == EAFNOSUPPORT;
}

// Lowers an ASCII capital at the front so the text can stand inside a sentence: "Connection
// refused" becomes "connection refused".
std::string errorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z')
        text.front() = static_cast<char>(text.front() - 'A' + 'a');
    return text;
}

// Owns one descriptor and closes it when the scope ends; a negative number means there is none.
// Copying is deleted because two owners would close the same number twice, and the second close
// could hit a descriptor opened since.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Waits for `events` on `fd` until `deadline`; false when the deadline passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out again on each pass from the fixed deadline, so signals that
    // interrupt poll cannot stretch the wait.
    while (true) {
        // Rounded up, so that 0.4 ms left becomes a poll of 1 ms; rounding down would give 0 and
        // report a timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watch{fd, events, 0};
        int n = ::poll(&watch, 1, static_cast<int>(left));
        // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller's next socket
        // call finds out which it was.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true; // let the call that follows report it
    }
}

// The moment is shared by every step of a check; the budget is kept beside it only for the timeout
// message.
struct Deadline {
    Clock::time_point at;
    std::chrono::milliseconds budget;
};

std::string timedOut(std::string_view doing, const Endpoint& to, const Deadline& deadline) {
    auto ms = deadline.budget.count();
    // Whole seconds are shortened: 2000 gives "2s", while 1500 stays "1500ms".
    std::string budget = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return "timed out after " + budget + " " + std::string(doing) + " " + to.text;
}

// Connects to `to`; 0 and the connected socket in `fd`, else the error number (ETIMEDOUT when the
// deadline passed).
int connectTo(const Endpoint& to, const Deadline& deadline, int& fd) {
    // Non-blocking, so that connect, send and recv return at once and the waiting is left to
    // waitFor, which knows the deadline. On a later failure `fd` still holds the open socket, and
    // the caller must close it.
    fd = ::socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    if (!waitFor(fd, POLLOUT, deadline.at)) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    // Being writable only means the attempt is over. SO_ERROR tells how it ended: 0 when
    // connected, else an error such as ECONNREFUSED, which tryNext then weighs.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// A server that closed (or reset) the connection before its head was whole.
std::string closedEarly(const Endpoint& at, std::string_view received) {
    if (received.empty()) return at.text + " closed the connection without an answer";
    return "malformed answer from " + at.text + ": the connection closed before the head ended";
}

// Sends the whole request, then reads until the head can be judged. The descriptor stays the
// caller's to close.
Verdict exchange(int fd, const Endpoint& at, const Deadline& deadline) {
    std::string_view unsent = kRequest;
    while (!unsent.empty()) {
        // The kernel may take only part of the request, so the view shrinks by what was sent.
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (n > 0) {
            unsent.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline.at)) return {false, timedOut("sending to", at, deadline)};
        } else if (errno == EPIPE || errno == ECONNRESET) {
            return {false, closedEarly(at, {})};
        } else {
            return {false, "cannot send to " + at.text + ": " + errorText(errno)};
        }
    }

    std::string received;
    char chunk[4096];
    while (true) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
            // Judged from the first byte each time, since a head may be spread over several reads.
            Answer answer = judgeAnswer(received);
            if (answer.state == AnswerState::Malformed) {
                return {false, "malformed answer from " + at.text + ": " + std::string(answer.problem)};
            }
            if (answer.state == AnswerState::Complete) {
                // Only the exact status counts: a 204 is reported as unhealthy. The verdict is
                // given without waiting for a body.
                if (answer.status == kHealthyStatus) return {true, {}};
                return {false, "status " + std::to_string(answer.status) + " from " + at.text};
            }
        } else if (n == 0 || errno == ECONNRESET) {
            // The end of the stream is tested by n == 0 first, because recv does not set errno for
            // it.
            return {false, closedEarly(at, received)};
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!waitFor(fd, POLLIN, deadline.at))
                return {false, timedOut("waiting for the answer from", at, deadline)};
        } else {
            return {false, "cannot read the answer from " + at.text + ": " + errorText(errno)};
        }
    }
}

} // namespace

// All addresses share one deadline, so a slow first one leaves less time for the rest. Once a
// connection is made, its verdict is final, and a bad status does not lead to the next address.
Verdict check(const std::vector<Endpoint>& endpoints, std::chrono::milliseconds budget) {
    const Deadline deadline{Clock::now() + budget, budget};
    // Why each address before the current one was given up, for the message when all are.
    std::vector<std::pair<const Endpoint*, int>> failed;
    for (const Endpoint& to : endpoints) {
        int fd = -1;
        int error = connectTo(to, deadline, fd);
        // Takes the descriptor before any return below, so a failed attempt is closed too.
        Socket owned(fd);
        if (error == 0) return exchange(owned.fd(), to, deadline);
        if (error == ETIMEDOUT) return {false, timedOut("connecting to", to, deadline)};
        if (!tryNext(error)) return {false, "cannot connect to " + to.text + ": " + errorText(error)};
        failed.emplace_back(&to, error);
    }
    // Reached only when `endpoints` is empty, as each pass of the loop either returns or records a
    // failure.
    if (failed.empty()) return {false, "no address to connect to"};

    // One shared error is said once, "connection refused at A and B"; differing errors follow
    // their own address, "cannot connect to A (connection refused) and B (network is
    // unreachable)".
    bool same = true;
    for (const auto& [to, error] : failed)
        same = same && error == failed.front().second;
    std::string reason = same ? errorText(failed.front().second) + " at " : "cannot connect to ";
    for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i > 0) reason += i + 1 == failed.size() ? " and " : ", ";
        reason += failed[i].first->text;
        if (!same) reason += " (" + errorText(failed[i].second) + ")";
    }
    return {false, reason};
}

} // namespace probe
