#include "server/worker.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <future>

#include "http/connection.h"
#include "io/buffer_pool.h"
#include "io/event_loop.h"
#include "io/socket_stream.h"
#include "io/task.h"
#include "io/uring_loop.h"
#include "io/uring_stream.h"

namespace server {

namespace {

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
        if (waiter) waiter.resume();
        else if (!busy_ && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) serve();
    }

private:
    void serve() {
        busy_ = true;
        run(this);
    }

    static io::Detached run(SocketConnection* self) {
        http::Served served = co_await http::serveUntilIdle(self->stream_, self->worker_.handler(), self->state_);
        if (served == http::Served::Closed) delete self;
        else self->busy_ = false;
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
        http::Served served = co_await http::serveUntilIdle(*self, currentWorker->handler(), self->state_);
        if (served == http::Served::Closed) self->retire();
        else self->busy_ = false;
    }

    http::ConnectionState state_;
    bool busy_ = false;
};

} // namespace

Worker::Worker(http::Handler& handler, int cpu, const io::LoopSettings& settings)
    : handler_(handler), cpu_(cpu), settings_(settings) {}

Worker::~Worker() {
    // Workers live as long as the process; a test's server ends with its process too.
    if (thread_.joinable()) thread_.detach();
}

void Worker::start() {
    // A promise, not a latch: its shared state outlives whichever side finishes first.
    std::promise<void> ready;
    std::future<void> readied = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable {
        setUp();
        ready.set_value();
        if (uring_) uring_->run();
        epoll_->run();
    });
    readied.wait();
}

void Worker::setUp() {
    if (cpu_ >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    if (settings_.backend == io::EventBackend::Best) uring_ = io::UringLoop::create(settings_);
    if (uring_) {
        currentWorker = this;
        uring_->setAdopter([](int fd) { new UringConnection(fd); });
        return;
    }
    epoll_ = std::make_unique<io::EventLoop>();
}

void Worker::adopt(int fd) {
    if (uring_) {
        uring_->adopt(fd);
        uncommitted_ = true;
        return;
    }
    // The accepted socket already carries its settings, inherited from the listening socket.
    // Registered edge-triggered, it reports bytes that are already there at once.
    auto* connection = new SocketConnection(*epoll_, fd, *this);
    if (!epoll_->watch(fd, connection)) delete connection;
}

void Worker::commit() {
    if (!uncommitted_) return;
    uncommitted_ = false;
    uring_->announce();
}

void Worker::noteOpened() noexcept {
    std::int32_t live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (live > peak_.load(std::memory_order_relaxed)) peak_.store(live, std::memory_order_relaxed);
}

void Worker::noteClosed() noexcept {
    if (live_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    // A worker that served many connections at once keeps their buffers, frames and head
    // storages pooled, and the heap keeps what the pools let go. Once the last of them has
    // closed, all of it goes back, so a burst does not pin its memory for the life of the
    // process. Small comings and goings keep their pools warm.
    if (peak_.load(std::memory_order_relaxed) < kReleaseAfterPeak) return;
    peak_.store(0, std::memory_order_relaxed);
    io::releaseBlocks();
    io::releaseFrames();
    http::releaseHeadStorage();
    ::malloc_trim(0);
}

} // namespace server
