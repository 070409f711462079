// SPDX-License-Identifier: Apache-2.0
#include "server/worker.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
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
template <class Body> int startThread(pthread_t& thread, Body body) {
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

// All connections of a worker serve with its one handler, which they find through
// `currentWorker` on the worker's thread: an idle connection is small.
thread_local Worker* currentWorker = nullptr;

// An accepted connection, over the stream of the worker's loop (io::SocketStream or
// io::UringStream). Between requests it is only this object: the coroutine that serves requests
// runs while there is something to read or write, and its frame is freed when the connection
// goes idle. Its memory is the worker's (Worker::takeConnection), so that the connections of a
// burst leave nothing in the heap once they have closed.
template <class LoopStream> class Connection final : public LoopStream {
  public:
    // Null, with `fd` closed, when memory is short: the peer sees the end, and the others are
    // served.
    template <class... LoopArgs>
    static Connection* open(Worker& worker, int fd, LoopArgs&... loopArgs) noexcept {
        void* memory = worker.takeConnection();
        if (memory == nullptr) {
            ::close(fd);
            return nullptr;
        }
        worker.noteOpened();
        return new (memory) Connection(fd, loopArgs...);
    }

    // Destroys the connection and gives its memory back to `worker`, which opened it.
    void discard(Worker& worker) noexcept {
        this->~Connection();
        worker.giveConnection(this);
        worker.noteClosed();
    }

  private:
    template <class... LoopArgs>
    explicit Connection(int fd, LoopArgs&... loopArgs) : LoopStream(fd, loopArgs...) {}

    void onArrival() override {
        if (busy_) return;
        busy_ = true;
        run(this);
    }
    void onClosed() override { discard(*currentWorker); }

    static io::Detached run(Connection* self) {
        http::Served served = http::Served::Closed;
        // Serving fails by an exception only when memory runs out (or by a fault of our own):
        // that ends this connection, and the worker goes on with the others.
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

using SocketConnection = Connection<io::SocketStream>;
using UringConnection = Connection<io::UringStream>;

constexpr std::size_t pooledBytes(std::size_t size) {
    return (size + 15) / 16 * 16;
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
        // A worker that cannot be pinned (its CPU left the process's mask since start-up, say)
        // serves as well from wherever the scheduler runs it: that is no failure, and it writes
        // no line.
        [[maybe_unused]] int unpinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    currentWorker = this;
    if (settings_.backend == io::EventBackend::Best) uring_ = io::UringLoop::create(settings_);
    if (uring_) {
        connections_.emplace(pooledBytes(sizeof(UringConnection)));
        uring_->setAdopter([this](int fd) {
            if (UringConnection* connection = UringConnection::open(*this, fd)) connection->start();
        });
        passEnd_ = &uring_->passEndHook();
        passEnd_->set([this] { releaseAfterBurst(); });
        return {};
    }
    int error = 0;
    epoll_ = io::EventLoop::create(error);
    if (!epoll_) return io::loopErrorText("epoll_create1", error);
    connections_.emplace(pooledBytes(sizeof(SocketConnection)));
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
    // Registered edge-triggered, it reports bytes that are already there at once. Made here, the
    // connection is used and freed on the worker's thread: the registration orders the two.
    SocketConnection* connection = SocketConnection::open(*this, fd, *epoll_);
    if (connection != nullptr && !epoll_->watch(*connection)) connection->discard(*this);
}

void Worker::commit() {
    if (!uncommitted_) return;
    uncommitted_ = false;
    uring_->announce();
}

void* Worker::takeConnection() noexcept {
    std::lock_guard lock(connectionsLock_);
    try {
        return connections_->take();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Worker::giveConnection(void* connection) noexcept {
    std::lock_guard lock(connectionsLock_);
    connections_->give(connection);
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
    // A worker that served many connections at once keeps their objects, buffers and frames
    // pooled. Once the last of them has closed, all of it goes back: the pools unmap their
    // pages, so a burst does not pin its memory for the life of the process. Small comings and
    // goings keep their pools warm. The release waits for the end of the loop's pass, when the
    // connection that closed and the coroutine that closed it are gone too, with what they held.
    if (peak_.load(std::memory_order_relaxed) < kReleaseAfterPeak) return;
    if (passEnd_) passEnd_->call();
}

void Worker::releaseAfterBurst() noexcept {
    // A connection that came in meanwhile may have its receive armed into the buffers.
    if (live_.load(std::memory_order_relaxed) != 0) return;
    peak_.store(0, std::memory_order_relaxed);
    io::releasePool();
    if (uring_) uring_->releaseIdleMemory();
    std::lock_guard lock(connectionsLock_);
    connections_->release();
}

} // namespace server
