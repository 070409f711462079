#include "io/event_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace io {

namespace {
constexpr int kEventsPerWait = 256;
} // namespace

EventLoop::EventLoop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) std::abort();
}

EventLoop::~EventLoop() {
    if (epoll_ >= 0) ::close(epoll_);
}

bool EventLoop::watch(int fd, Watcher* watcher, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = watcher;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::resumeAfter(std::chrono::milliseconds delay, std::coroutine_handle<> h) { timers_.add(delay, h); }

int EventLoop::nextTimeoutMs() const {
    if (timers_.empty()) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timers_.untilNext()).count());
}

void EventLoop::run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
        int n = epoll_wait(epoll_, events, kEventsPerWait, nextTimeoutMs());
        if (n < 0 && errno != EINTR) std::abort();
        for (int i = 0; i < n; ++i) static_cast<Watcher*>(events[i].data.ptr)->onEvents(events[i].events);
        timers_.runDue();
    }
}

} // namespace io
