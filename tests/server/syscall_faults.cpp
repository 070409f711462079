// SPDX-License-Identifier: Apache-2.0
#include "syscall_faults.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#if HEALTHD_HAVE_URING
#include <liburing.h>
#include <sys/eventfd.h>
#endif

namespace faults {

namespace {

// One connection's script as it is being used up: nextAction takes actions off the front of the
// two deques, and once a deque is empty the calls of that kind go through unchanged. `sendBuffer`
// is applied when the connection is accepted, and noteSend fills `seen`.
struct Scripted {
    std::deque<Action> receives;
    std::deque<Action> sends;
    int sendBuffer = 0;
    SendsSeen seen;
};

// Everything the wrappers consult, under one lock. `armed` spares the lock (and any cost) on
// every call while no script was ever set.
struct State {
    std::mutex lock;
    std::deque<int> accepts;
    // Keyed by the client's port in host byte order, as peerPortOf returns it.
    std::map<unsigned short, Scripted> byPort;
    std::map<int, unsigned short> portOfFd;       // accepted sockets of scripted connections
    std::map<Entry, std::pair<int, int>> entries; // error, calls left
    std::vector<long> sleeps;
};
// Never destroyed: the server's threads still make calls while the test process exits.
State& state() {
    static State& s = *new State;
    return s;
}
// reset() leaves this set; the wrappers then take the lock and find nothing scripted.
std::atomic<bool> armed{false};
// Kept outside State so that a held loop can poll it without the lock. reset() does not touch it:
// a loop stays held until holdLoopWaits(false).
std::atomic<bool> waitsHeld{false};
thread_local bool recordingSleeps = false;

// Gives 0 when the peer cannot be read or is not an IP address. It may change errno, which is why
// the accept wrapper saves errno around it.
unsigned short peerPortOf(int fd) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
    return 0;
}

// The scripted connection of `fd`, if any; the lock is held.
Scripted* scriptedFd(State& s, int fd) {
    // Goes from descriptor to port to script. The pointer returned is good only under the lock,
    // since reset() may clear the map it points into.
    auto found = s.portOfFd.find(fd);
    if (found == s.portOfFd.end()) return nullptr;
    auto script = s.byPort.find(found->second);
    return script == s.byPort.end() ? nullptr : &script->second;
}

// Each call uses up one action, even a default one that changes nothing: with receives {},
// {ECONNRESET} the first receive passes and the second fails.
std::optional<Action> nextAction(int fd, bool receive) {
    State& s = state();
    std::lock_guard hold(s.lock);
    Scripted* scripted = scriptedFd(s, fd);
    if (scripted == nullptr) return std::nullopt;
    std::deque<Action>& actions = receive ? scripted->receives : scripted->sends;
    if (actions.empty()) return std::nullopt;
    Action action = actions.front();
    actions.pop_front();
    return action;
}

// Whether `entry` fails this time, and with which error.
int entryFault(Entry entry) {
    State& s = state();
    std::lock_guard hold(s.lock);
    auto found = s.entries.find(entry);
    if (found == s.entries.end() || found->second.second == 0) return 0;
    // With {EINTR, 2} two calls fail and leave 1, then 0; the third finds 0 and goes through.
    --found->second.second;
    return found->second.first;
}

// `offered` is the size before the script's cut, so a send of 1000 bytes limited to 100 counts as
// cut short. Only the send wrapper calls this, so sends queued on io_uring are not counted.
void noteSend(int fd, std::size_t offered, ssize_t sent, int error) {
    State& s = state();
    std::lock_guard hold(s.lock);
    Scripted* scripted = scriptedFd(s, fd);
    if (scripted == nullptr) return;
    if (sent >= 0 && static_cast<std::size_t>(sent) < offered) ++scripted->seen.cutShort;
    if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) ++scripted->seen.wouldBlock;
}

} // namespace

// Replaces whatever was left of an earlier list. The list is shared by the accept4 calls of the
// whole process, not tied to one listener.
void scriptAccepts(std::vector<int> errors) {
    State& s = state();
    std::lock_guard hold(s.lock);
    s.accepts.assign(errors.begin(), errors.end());
    armed = true;
}

bool acceptsDone() {
    State& s = state();
    std::lock_guard hold(s.lock);
    return s.accepts.empty();
}

// The flag belongs to the thread, so the object must be destroyed on the thread that made it. It
// is not a counter: the end of a nested object also ends recording for the outer one.
RecordedSleeps::RecordedSleeps() {
    recordingSleeps = true;
}
RecordedSleeps::~RecordedSleeps() {
    recordingSleeps = false;
}

std::vector<long> takeSleeps() {
    State& s = state();
    std::lock_guard hold(s.lock);
    return std::exchange(s.sleeps, {});
}

// Must run before the server accepts the connection, because the port is looked up only then. The
// client therefore has to fix its local port before it connects.
void scriptConnection(unsigned short peerPort, Script script) {
    State& s = state();
    std::lock_guard hold(s.lock);
    Scripted& scripted = s.byPort[peerPort];
    scripted.receives.assign(script.receives.begin(), script.receives.end());
    scripted.sends.assign(script.sends.begin(), script.sends.end());
    scripted.sendBuffer = script.sendBuffer;
    scripted.seen = {};
    armed = true;
}

// Also true for a port that has no script. An action is taken before its call has finished, so
// true does not mean that the server has already dealt with the result.
bool connectionDone(unsigned short peerPort) {
    State& s = state();
    std::lock_guard hold(s.lock);
    auto found = s.byPort.find(peerPort);
    return found == s.byPort.end() || (found->second.receives.empty() && found->second.sends.empty());
}

SendsSeen sendsSeen(unsigned short peerPort) {
    State& s = state();
    std::lock_guard hold(s.lock);
    auto found = s.byPort.find(peerPort);
    return found == s.byPort.end() ? SendsSeen{} : found->second.seen;
}

void failEntries(Entry entry, int error, int count) {
    State& s = state();
    std::lock_guard hold(s.lock);
    s.entries[entry] = {error, count};
    armed = true;
}

void holdLoopWaits(bool held) {
    // Set before `armed`, which the wait wrapper checks first; the other way round a wait could
    // slip past the hold. A loop already waiting in the kernel is held only at its next wait.
    waitsHeld = held;
    armed = true;
}

int entriesLeft(Entry entry) {
    State& s = state();
    std::lock_guard hold(s.lock);
    auto found = s.entries.find(entry);
    return found == s.entries.end() ? 0 : found->second.second;
}

void reset() {
    State& s = state();
    std::lock_guard hold(s.lock);
    s.accepts.clear();
    s.byPort.clear();
    // Connections still open lose their script for good: a new script for the same port reaches
    // only a connection accepted after it.
    s.portOfFd.clear();
    s.entries.clear();
    s.sleeps.clear();
}

#if HEALTHD_HAVE_URING

namespace {

// A no-op that completes with the result held in its length (kernels from 6.11 on).
constexpr unsigned kNopInjectResult = 1U << 0;

// Rewrites one queued entry of a scripted connection before the kernel sees it.
void rewrite(io_uring_sqe* sqe) {
    bool receive = sqe->opcode == IORING_OP_RECV;
    if (!receive && sqe->opcode != IORING_OP_SEND) return;
    std::optional<Action> action = nextAction(sqe->fd, receive);
    if (!action) return;
    if (action->error != 0) {
        // The loop matches a completion to its operation by user_data, so the no-op must carry the
        // same value as the entry it replaces.
        std::uint64_t data = sqe->user_data;
        io_uring_prep_nop(sqe);
        sqe->rw_flags = static_cast<int>(kNopInjectResult);
        // Set after io_uring_prep_nop, which writes these fields itself. The length is unsigned:
        // error 104 is stored as 4294967192, which the kernel reads back as the result -104.
        sqe->len = static_cast<unsigned>(-action->error);
        sqe->user_data = data;
        return;
    }
    // Without the multishot flag the receive ends after one completion, and the loop has to arm it
    // again.
    if (receive && action->single)
        sqe->ioprio = static_cast<std::uint16_t>(sqe->ioprio & ~IORING_RECV_MULTISHOT);
    if (!receive && action->atMost != 0)
        sqe->len = std::min<unsigned>(sqe->len, static_cast<unsigned>(action->atMost));
}

// The entries queued since the last hand-over: the ones this call gives the kernel.
void rewriteQueued(io_uring* ring) {
    // Head and tail run on freely and wrap, hence `!=` and the mask: in a ring of 4, head 3 and
    // tail 6 visit slots 3, 0 and 1. This has to come before the real submit, which moves the head
    // up to the tail.
    for (unsigned at = ring->sq.sqe_head; at != ring->sq.sqe_tail; ++at)
        rewrite(&ring->sq.sqes[at & ring->sq.ring_mask]);
}

} // namespace

bool canScriptCompletions(std::string* why) {
    // On a thread of its own: the kernel may notify the thread that made a ring of work left
    // after it is gone, and a notified thread's socket wait with a timeout ends with EINTR.
    int answer = 0;
    // `answer` becomes 1 when the trial no-op reports the chosen result, -1 when no ring can be
    // made and -2 otherwise. The join makes it readable below.
    std::thread([&answer] {
        io_uring ring;
        if (io_uring_queue_init(2, &ring, 0) != 0) {
            answer = -1;
            return;
        }
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_nop(sqe);
        sqe->rw_flags = static_cast<int>(kNopInjectResult);
        sqe->len = static_cast<unsigned>(-ENOBUFS);
        io_uring_cqe* cqe = nullptr;
        bool ok = io_uring_submit_and_wait(&ring, 1) >= 0 && io_uring_peek_cqe(&ring, &cqe) == 0 &&
                  cqe->res == -ENOBUFS;
        io_uring_queue_exit(&ring);
        answer = ok ? 1 : -2;
    }).join();
    if (answer == -1) *why = "no io_uring here";
    if (answer == -2) *why = "this kernel's io_uring no-op cannot report a chosen result (6.11 or later can)";
    return answer == 1;
}

#else

bool canScriptCompletions(std::string* why) {
    *why = "built without io_uring";
    return false;
}

#endif

} // namespace faults

// The wrappers. `__real_x` is the call itself; the linker sends every other reference to x here.
extern "C" {

int __real_accept4(int fd, sockaddr* addr, socklen_t* size, int flags);
ssize_t __real_recv(int fd, void* buffer, size_t size, int flags);
ssize_t __real_send(int fd, const void* buffer, size_t size, int flags);
int __real_close(int fd);
int __real_nanosleep(const timespec* wanted, timespec* left);
int __real_epoll_wait(int epoll, epoll_event* events, int count, int timeoutMs);

int __wrap_accept4(int fd, sockaddr* addr, socklen_t* size, int flags) {
    using namespace faults;
    if (!armed) return __real_accept4(fd, addr, size, flags);
    State& s = state();
    {
        // The lock is released before the real accept4, which may block and would otherwise stall
        // the other wrappers.
        std::lock_guard hold(s.lock);
        if (!s.accepts.empty()) {
            int error = s.accepts.front();
            s.accepts.pop_front();
            if (error != 0) {
                // The kernel is not asked, so a waiting connection stays in the listen queue for a
                // later accept4.
                errno = error;
                return -1;
            }
        }
    }
    int accepted = __real_accept4(fd, addr, size, flags);
    if (accepted < 0) return accepted;
    int saved = errno;
    unsigned short port = peerPortOf(accepted);
    std::lock_guard hold(s.lock);
    auto found = s.byPort.find(port);
    if (found == s.byPort.end()) {
        // The kernel reuses descriptor numbers, so an unscripted connection must not inherit an
        // older entry.
        s.portOfFd.erase(accepted);
    } else {
        s.portOfFd[accepted] = port;
        if (int bytes = found->second.sendBuffer; bytes > 0)
            ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    errno = saved;
    return accepted;
}

ssize_t __wrap_recv(int fd, void* buffer, size_t size, int flags) {
    using namespace faults;
    if (armed) {
        if (std::optional<Action> action = nextAction(fd, true); action && action->error != 0) {
            errno = action->error;
            return -1;
        }
    }
    return __real_recv(fd, buffer, size, flags);
}

ssize_t __wrap_send(int fd, const void* buffer, size_t size, int flags) {
    using namespace faults;
    if (!armed) return __real_send(fd, buffer, size, flags);
    std::size_t offered = size;
    if (std::optional<Action> action = nextAction(fd, false)) {
        if (action->error != 0) {
            errno = action->error;
            return -1;
        }
        if (action->atMost != 0) size = std::min(size, action->atMost);
    }
    ssize_t sent = __real_send(fd, buffer, size, flags);
    // Saved because the caller reads errno after a failed send, and the bookkeeping in between may
    // change it.
    int error = errno;
    noteSend(fd, offered, sent, error);
    errno = error;
    return sent;
}

int __wrap_close(int fd) {
    using namespace faults;
    if (armed) {
        State& s = state();
        std::lock_guard hold(s.lock);
        // Erased before the real close: once the number is free, another thread may accept a new
        // connection under it, and a later erase would drop that one's script.
        s.portOfFd.erase(fd);
    }
    return __real_close(fd);
}

int __wrap_nanosleep(const timespec* wanted, timespec* left) {
    using namespace faults;
    if (!recordingSleeps) return __real_nanosleep(wanted, left);
    State& s = state();
    std::lock_guard hold(s.lock);
    // Rounded down to whole milliseconds: 1 s and 500000000 ns give 1500, and anything under 1 ms
    // gives 0.
    s.sleeps.push_back(wanted->tv_sec * 1000 + wanted->tv_nsec / 1000000);
    return 0;
}

int __wrap_epoll_wait(int epoll, epoll_event* events, int count, int timeoutMs) {
    using namespace faults;
    if (armed) {
        if (int error = entryFault(Entry::EpollWait)) {
            errno = error;
            return -1;
        }
    }
    return __real_epoll_wait(epoll, events, count, timeoutMs);
}

#if HEALTHD_HAVE_URING

int __real_eventfd_write(int fd, eventfd_t value);

int __wrap_eventfd_write(int fd, eventfd_t value) {
    using namespace faults;
    if (armed) {
        if (int error = entryFault(Entry::UringWake)) {
            errno = error;
            return -1;
        }
    }
    return __real_eventfd_write(fd, value);
}

int __real_io_uring_submit(io_uring* ring);
int __real_io_uring_submit_and_wait_timeout(io_uring* ring, io_uring_cqe** cqe, unsigned wanted,
                                            __kernel_timespec* timeout, sigset_t* mask);

int __wrap_io_uring_submit(io_uring* ring) {
    using namespace faults;
    if (armed) {
        // liburing returns the negated error rather than setting errno. An injected failure
        // returns before the rewrite, so the queued entries use up no actions until a call that
        // goes through.
        if (int error = entryFault(Entry::UringSubmit)) return -error;
        rewriteQueued(ring);
    }
    return __real_io_uring_submit(ring);
}

int __wrap_io_uring_submit_and_wait_timeout(io_uring* ring, io_uring_cqe** cqe, unsigned wanted,
                                            __kernel_timespec* timeout, sigset_t* mask) {
    using namespace faults;
    if (armed) {
        // Comes before the fault and the rewrite, so whatever is scripted during the hold still
        // applies to this wait.
        while (waitsHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (int error = entryFault(Entry::UringWait)) return -error;
        rewriteQueued(ring);
    }
    return __real_io_uring_submit_and_wait_timeout(ring, cqe, wanted, timeout, mask);
}

#endif

} // extern "C"
