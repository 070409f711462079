// SPDX-License-Identifier: Apache-2.0
#include "io/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "io/loop_failure.h"
#include "io/socket_stream.h"

namespace io {

namespace {
// Drives one worker's sockets and timers. Each pass of run() sleeps until a socket is ready or a
// timer is due, hands every event to the stream whose pointer watch() stored in it, then runs due
// timers and last the pass-end hook.
constexpr int kEventsPerWait = 256;
} // namespace

std::unique_ptr<EventLoop> EventLoop::create(int& error) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        error = errno;
        return nullptr;
    }
    auto* loop = new (std::nothrow) EventLoop(epoll);
    // No EventLoop exists to own the descriptor, so it is closed here, and the return below yields
    // null.
    if (loop == nullptr) {
        ::close(epoll);
        error = ENOMEM;
    }
    return std::unique_ptr<EventLoop>(loop);
}

EventLoop::~EventLoop() {
    if (epoll_ >= 0) ::close(epoll_);
}

bool EventLoop::watch(SocketStream& stream) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &stream;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, stream.fd(), &ev) == 0;
}

void EventLoop::resumeAfter(std::chrono::milliseconds delay, std::coroutine_handle<> h) {
    timers_.add(delay, h);
}

int EventLoop::nextTimeoutMs() const {
    if (timers_.empty()) return -1;
    // Rounded up, so that 0.4 ms left waits 1 ms; a timeout of 0 would spin until the timer is
    // due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timers_.untilNext()).count());
}

void EventLoop::run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
        int n = epoll_wait(epoll_, events, kEventsPerWait, nextTimeoutMs());
        // Its other failures (a bad descriptor or buffer, a bad count) cannot happen with this
        // instance and array; if one did, the loop could do nothing more.
        if (n < 0 && errno != EINTR) failLoop("epoll_wait", errno);
        // After EINTR `n` is -1: no events are handled, but timers and the hook still run.
        for (int i = 0; i < n; ++i)
            static_cast<SocketStream*>(events[i].data.ptr)->onEvents(events[i].events);
        timers_.runDue();
        passEndHook_.runIfDue();
    }
}

} // namespace io
