// SPDX-License-Identifier: Apache-2.0
#pragma once
// One worker's event loop: an epoll instance and timers.
// Every socket is registered once, edge-triggered for both directions; readiness is remembered
// per socket, so a socket known to be drained is not read again until the kernel reports bytes.

#include <chrono>
#include <coroutine>
#include <memory>

#include "io/pass_end_hook.h"
#include "io/timer_queue.h"

namespace io {

class SocketStream;

class EventLoop {
  public:
    // Null when the kernel gives no epoll instance (descriptors or memory short); `error` then
    // holds why.
    static std::unique_ptr<EventLoop> create(int& error);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Registers the stream's socket for edge-triggered readiness in both directions, reported to
    // the stream until its socket closes. False on failure.
    bool watch(SocketStream& stream);
    // Resumes `h` once `delay` has passed.
    void resumeAfter(std::chrono::milliseconds delay, std::coroutine_handle<> h);

    // Runs for the life of the worker.
    [[noreturn]] void run();

    PassEndHook& passEndHook() { return passEndHook_; }

  private:
    explicit EventLoop(int epoll) : epoll_(epoll) {}
    int nextTimeoutMs() const;

    int epoll_ = -1;
    TimerQueue timers_;
    PassEndHook passEndHook_;
};

} // namespace io
