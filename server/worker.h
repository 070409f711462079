// SPDX-License-Identifier: Apache-2.0
#pragma once
// A worker: one thread running one event loop, serving the connections handed to it. The loop
// is an io_uring one where the kernel offers what it needs, else epoll.
//
// With epoll the accept loop hands a socket over by registering it with the worker's loop
// itself: the worker first hears of it when the peer's bytes arrive, with no queue, wake-up or
// system call of its own. An io_uring ring takes work from its own thread only, so there the
// sockets of a batch are queued and the worker is woken once per batch.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/handler.h"
#include "io/loop_settings.h"
#include "io/slab_pool.h"

namespace io {
class EventLoop;
class PassEndHook;
class UringLoop;
} // namespace io

namespace server {

// A worker, once started, lives as long as the process: its loop has no stop, since serving
// ends only with the process (by a signal, or with the fatal line), and its thread uses the
// worker and `handler` until then. Destroying a started worker ends the process with the fatal
// line.
class Worker {
  public:
    // `cpu` >= 0 pins the thread to that CPU (a worker that cannot be pinned runs unpinned).
    Worker(http::Handler& handler, int cpu, const io::LoopSettings& settings);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread; returns once its loop is ready to take sockets. On failure (no thread,
    // or no event loop: descriptors or memory short) returns the error text, e.g.
    // "event loop: epoll_create1: too many open files"; the worker then serves nothing.
    std::string start();
    // From the accept thread: this worker serves the accepted socket `fd` from now on.
    void adopt(int fd);
    // From the accept thread: the end of a batch of adopt() calls.
    void commit();
    // Which loop the worker runs (known once started).
    bool usesUring() const { return uring_ != nullptr; }

    http::Handler& handler() { return handler_; }
    // A connection of this worker was made (on any thread) or has ended (on the worker's own
    // thread, or on the accept thread when it never reached the loop).
    void noteOpened() noexcept;
    void noteClosed() noexcept;
    // The memory of one connection object, from the worker's pool: taken on any thread (null
    // when memory is short), given back once the object is destroyed.
    void* takeConnection() noexcept;
    void giveConnection(void* connection) noexcept;
    // Connections held at once, since the last release, that make the end of the last one
    // release the worker's pooled memory.
    static constexpr std::int32_t kReleaseAfterPeak = 256;

  private:
    std::string setUp();
    void releaseAfterBurst() noexcept;

    http::Handler& handler_;
    int cpu_;
    io::LoopSettings settings_;
    std::unique_ptr<io::EventLoop> epoll_;
    std::unique_ptr<io::UringLoop> uring_;
    io::PassEndHook* passEnd_ = nullptr; // the loop's, once set up
    bool uncommitted_ = false;           // accept thread only
    // Counted so that what a burst of connections left in the pools goes back to the system
    // once the last of them has closed.
    std::atomic<std::int32_t> live_{0};
    std::atomic<std::int32_t> peak_{0};
    // Sized for the loop's connections once set up. Taken from on the accept thread (epoll) and
    // given back to on the worker's.
    std::mutex connectionsLock_;
    std::optional<io::SlabPool> connections_;
    pthread_t thread_{};
    bool started_ = false; // thread_ runs the loop
};

} // namespace server
