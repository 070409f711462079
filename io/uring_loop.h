// SPDX-License-Identifier: Apache-2.0
#pragma once
// One worker's io_uring loop: the kernel reports finished work instead of readiness. Every
// connection keeps one multishot receive armed, and the bytes it takes land in buffers the loop
// provides when they arrive, so an idle connection holds no buffer; sends are queued and leave
// with the loop's next entry into the kernel, which also waits for whatever finishes next. A
// read and a write thus cost no system call of their own.
//
// Made by create() on the thread that runs it: the ring takes submissions from that thread only.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "io/loop_settings.h"
#include "io/pass_end_hook.h"
#include "io/timer_queue.h"

namespace io {

class UringStream;

class UringLoop {
  public:
    // Null when the kernel offers no io_uring with what the loop needs (too old, or refused by
    // policy): the worker then runs an epoll loop.
    static std::unique_ptr<UringLoop> create(const LoopSettings& settings);
    // The loop made on this thread.
    static UringLoop& current() { return *current_; }
    ~UringLoop();
    UringLoop(const UringLoop&) = delete;
    UringLoop& operator=(const UringLoop&) = delete;

    // From any thread: `fd` is served by this loop from now on. announce() ends a batch of
    // adopt() calls and wakes the loop, which hands each socket to the adopter on its thread.
    void adopt(int fd);
    void announce();

    // On the loop's thread, when none of its streams is left: the receive buffers' pages go back
    // to the system (they come in again as receives fill them), and so do the loop's queues,
    // grown to the size of the last burst.
    void releaseIdleMemory() noexcept;
    void setAdopter(std::function<void(int fd)> adopter) { adopter_ = std::move(adopter); }
    PassEndHook& passEndHook() { return passEndHook_; }

    // On the loop's thread, for its streams.
    void receive(UringStream& stream, bool multishot);
    void cancelReceive(UringStream& stream);
    // Arms `stream`'s receive again once receive buffers have come back.
    void receiveLater(UringStream& stream);
    void forgetLater(UringStream& stream);
    // `data` stays untouched until the stream is told the send is done.
    void send(UringStream& stream, const char* data, std::size_t size, int flags);
    void resumeAfter(std::chrono::milliseconds delay, std::coroutine_handle<> h) { timers_.add(delay, h); }

    [[noreturn]] void run();

  private:
    struct Ring;
    explicit UringLoop(std::unique_ptr<Ring> ring);
    void complete(std::uint64_t tag, int result, std::uint32_t flags);
    void armWake();
    void takeAdopted();

    static thread_local UringLoop* current_;
    std::unique_ptr<Ring> ring_;
    TimerQueue timers_;
    // In the order they came. A vector, not a deque: an empty deque still holds memory, and
    // letting a deque's go means allocating a new one.
    std::vector<UringStream*> waitingForBuffers_;
    std::vector<UringStream*> rearming_;
    std::function<void(int)> adopter_;
    PassEndHook passEndHook_;

    std::mutex adoptedMutex_;
    std::vector<int> adopted_;
    std::vector<int> taking_;
};

} // namespace io
