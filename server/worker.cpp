// SPDX-License-Identifier: Apache-2.0
#include "server/worker.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <new>

#include "http/connection.h"
#include "io/buffer_pool.h"
#include "io/event_loop.h"
#include "io/loop_failure.h"
#include "io/slab_pool.h"
#include "io/socket_stream.h"
#include "io/task.h"
#include "io/uring_loop.h"
#include "io/uring_stream.h"
#include "logging/logger.h"

namespace server {

namespace {

// A sanitizer's runtime brings an allocator of its own: glibc's heap is then unused, and
// trimming it would walk arenas that were never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsGlibc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kHeapIsGlibc = false;
#else
constexpr bool kHeapIsGlibc = true;
#endif
#else
constexpr bool kHeapIsGlibc = true;
#endif

constexpr std::string_view kThreadErrorPrefix = "worker thread: ";

// The stack of every thread the server starts, whatever RLIMIT_STACK says: by default a thread's
// stack is as large as the soft stack limit, and a small limit (16 KiB) overflows it at the first
// lazy binding of a library function. The block also holds the thread's static TLS and glibc's
// thread record, some 21 KiB here. Below that, the deepest path measured (a handler that fails,
// whose stack trace is taken and formatted into the log line) reaches about 13 KiB, 20 KiB in a
// sanitizer build. So 256 KiB leaves a margin of several times that; the pages come in only as
// they are touched, so the margin costs address space, not memory.
constexpr std::size_t kThreadStackBytes = 256 * 1024;

// Starts a thread that runs `body` on a stack of kThreadStackBytes. Returns 0, or the error
// number of why there is no thread (and `body` is not run).
template <class Body>
int startThread(pthread_t& thread, Body body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) return error;
    int error = pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    Body* owned = nullptr;
    if (error == 0) {
        owned = new (std::nothrow) Body(std::move(body));
        if (owned == nullptr) error = ENOMEM;
    }
    if (error == 0) {
        auto run = [](void* argument) -> void* {
            std::unique_ptr<Body> taken(static_cast<Body*>(argument));
            (*taken)();
            return nullptr;
        };
        error = pthread_create(&thread, &attributes, run, owned);
        if (error != 0) delete owned;
    }
    pthread_attr_destroy(&attributes);
    return error;
}

// An accepted connection as the loop sees it. Between requests it is only this object: the
// coroutine that serves requests runs while there is something to read or write, and its frame
// is freed when the connection goes idle. Made on the accept thread, used and freed on the
// worker's (the registration with the loop orders the two).
class SocketConnection final : public io::Watcher {
  public:
    SocketConnection(io::EventLoop& loop, int fd, Worker& worker) : stream_(loop, fd), worker_(worker) {
        worker_.noteOpened();
    }
    ~SocketConnection() { worker_.noteClosed(); }

    void onEvents(std::uint32_t events) override {
        std::coroutine_handle<> waiter = stream_.noteEvents(events);
        // Resuming may end the connection and free this object: nothing is touched afterwards.
        if (waiter)
            waiter.resume();
        else if (!busy_ && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            serve();
    }

  private:
    void serve() {
        busy_ = true;
        run(this);
    }

    static io::Detached run(SocketConnection* self) {
        http::Served served = http::Served::Closed;
        // Serving fails by an exception only when memory runs out (or by a fault of our own):
        // that ends this connection, and the worker goes on with the others.
        try {
            served = co_await http::serveUntilIdle(self->stream_, self->worker_.handler(), self->state_);
        } catch (...) {
        }
        if (served == http::Served::Closed)
            delete self;
        else
            self->busy_ = false;
    }

    io::SocketStream stream_;
    Worker& worker_;
    http::ConnectionState state_;
    bool busy_ = false;
};

// The same over an io_uring loop, made and freed on the worker's thread. It is freed once its
// socket has closed, which waits for the sends still in the kernel. All connections of a worker
// serve with its one handler, which they find through `currentWorker`: an idle one is small.
thread_local Worker* currentWorker = nullptr;

class UringConnection final : public io::UringStream {
  public:
    explicit UringConnection(int fd) : io::UringStream(fd) {
        currentWorker->noteOpened();
        start();
    }

    // Made and freed on the worker's thread, connections come from a pool of that thread's, so
    // that the connections of a burst leave nothing in the heap once they have closed (the pool
    // lets its pages go with the worker's other pools). Only `new (std::nothrow)` makes one.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* connection) noexcept;
    static void operator delete(void* connection, const std::nothrow_t&) noexcept { operator delete(connection); }

  private:
    void onArrival() override {
        if (!busy_) serve();
    }
    void onClosed() override {
        delete this;
        currentWorker->noteClosed();
    }

    void serve() {
        busy_ = true;
        run(this);
    }

    static io::Detached run(UringConnection* self) {
        http::Served served = http::Served::Closed;
        // As above: an exception ends this connection only.
        try {
            served = co_await http::serveUntilIdle(*self, currentWorker->handler(), self->state_);
        } catch (...) {
        }
        if (served == http::Served::Closed)
            self->retire();
        else
            self->busy_ = false;
    }

    http::ConnectionState state_;
    bool busy_ = false;
};

constinit thread_local io::SlabPool uringConnections((sizeof(UringConnection) + 15) / 16 * 16);

void* UringConnection::operator new(std::size_t, const std::nothrow_t&) noexcept {
    try {
        return uringConnections.take();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void UringConnection::operator delete(void* connection) noexcept {
    uringConnections.give(connection);
}

} // namespace

Worker::Worker(http::Handler& handler, int cpu, const io::LoopSettings& settings)
    : handler_(handler), cpu_(cpu), settings_(settings) {}

Worker::~Worker() {
    // Started, a worker is never destroyed: its thread runs the loop, with the worker and its
    // handler, for the rest of the process (see worker.h). Should it be destroyed all the same,
    // the thread would go on with freed memory, so that fault of ours ends the process here, with
    // the fatal line like any other end of serving rather than by a signal.
    if (started_) logging::endServing("worker: destroyed while its loop runs");
}

std::string Worker::start() {
    // A promise, not a latch: its shared state outlives whichever side finishes first.
    std::promise<std::string> ready;
    std::future<std::string> readied = ready.get_future();
    int failed = startThread(thread_, [this, ready = std::move(ready)]() mutable {
        std::string error;
        try {
            error = setUp();
        } catch (const std::bad_alloc&) {
            error = logging::errorText(ENOMEM);
        }
        bool up = error.empty();
        ready.set_value(std::move(error));
        if (!up) return;
        // What escapes a loop (memory gone where no connection could take the blame) leaves
        // it unable to go on: the process ends with the fatal line.
        try {
            // Neither loop returns.
            if (uring_)
                uring_->run();
            else
                epoll_->run();
        } catch (...) {
            logging::endServingForCurrentException();
        }
    });
    if (failed != 0) return std::string(kThreadErrorPrefix) + logging::errorText(failed);
    started_ = true;
    std::string error = readied.get();
    if (!error.empty()) {
        pthread_join(thread_, nullptr);
        started_ = false;
    }
    return error;
}

std::string Worker::setUp() {
    if (cpu_ >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_, &set);
        // Pinned, a worker keeps its connections on one CPU's caches. One that cannot be pinned
        // (its CPU left the process's mask since start-up, say) serves as well from wherever the
        // scheduler runs it: that is no failure, and it writes no line.
        [[maybe_unused]] int unpinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    if (settings_.backend == io::EventBackend::Best) uring_ = io::UringLoop::create(settings_);
    if (uring_) {
        currentWorker = this;
        uring_->setAdopter([](int fd) {
            // A socket that cannot be taken on for want of memory is closed: its peer sees the
            // end, and the others are served.
            if (new (std::nothrow) UringConnection(fd) == nullptr) ::close(fd);
        });
        passEnd_ = &uring_->passEndHook();
        passEnd_->set([this] { releaseAfterBurst(); });
        return {};
    }
    int error = 0;
    epoll_ = io::EventLoop::create(error);
    if (!epoll_) return io::loopErrorText("epoll_create1", error);
    passEnd_ = &epoll_->passEndHook();
    passEnd_->set([this] { releaseAfterBurst(); });
    return {};
}

void Worker::adopt(int fd) {
    if (uring_) {
        try {
            uring_->adopt(fd);
        } catch (const std::bad_alloc&) {
            ::close(fd); // as in the adopter: memory short, this one peer goes
            return;
        }
        uncommitted_ = true;
        return;
    }
    // The accepted socket already carries its settings, inherited from the listening socket.
    // Registered edge-triggered, it reports bytes that are already there at once.
    auto* connection = new (std::nothrow) SocketConnection(*epoll_, fd, *this);
    if (connection == nullptr)
        ::close(fd);
    else if (!epoll_->watch(fd, connection))
        delete connection;
}

void Worker::commit() {
    if (!uncommitted_) return;
    uncommitted_ = false;
    uring_->announce();
}

void Worker::noteOpened() noexcept {
    std::int32_t live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The accept thread and the worker's both open connections: the peak only ever rises here.
    std::int32_t peak = peak_.load(std::memory_order_relaxed);
    while (live > peak && !peak_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void Worker::noteClosed() noexcept {
    if (live_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    // A worker that served many connections at once keeps their buffers, frames and head
    // storages pooled. Once the last of them has closed, all of it goes back: the pools of
    // buffers and frames unmap their pages, and the heap's free pages are trimmed, so a burst
    // does not pin its memory for the life of the process. Small comings and goings keep their
    // pools warm. The release waits for the end of the loop's pass, when the connection that
    // closed and the coroutine that closed it are gone too, with what they held.
    if (peak_.load(std::memory_order_relaxed) < kReleaseAfterPeak) return;
    if (passEnd_) passEnd_->call();
}

void Worker::releaseAfterBurst() noexcept {
    // A connection that came in meanwhile may have its receive armed into the buffers.
    if (live_.load(std::memory_order_relaxed) != 0) return;
    peak_.store(0, std::memory_order_relaxed);
    io::releaseBlocks();
    io::releaseFrames();
    if (uring_) {
        uring_->releaseIdleMemory();
        uringConnections.release();
    }
    if (kHeapIsGlibc) ::malloc_trim(0);
}

} // namespace server
