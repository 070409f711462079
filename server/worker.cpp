#include "server/worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "server/connection.h"
#include "server/socket_stream.h"

namespace server {

namespace {

// An accepted connection as the loop sees it. Between requests it is only this object: the
// coroutine that serves requests runs while there is something to read or write, and its frame
// is freed when the connection goes idle.
class SocketConnection final : public Watcher, public PooledFrame {
public:
    SocketConnection(EventLoop& loop, int fd, Handler& handler) : stream_(loop, fd), handler_(handler) {}

    void start(EventLoop& loop) {
        if (!loop.watch(stream_.fd(), this)) {
            delete this;
            return;
        }
        serve();
    }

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

    static Detached run(SocketConnection* self) {
        Served served = co_await serveUntilIdle(self->stream_, self->handler_, self->state_);
        if (served == Served::Closed) delete self;
        else self->busy_ = false;
    }

    SocketStream stream_;
    Handler& handler_;
    ConnectionState state_;
    bool busy_ = false;
};

} // namespace

Worker::Worker(Handler& handler, int cpu) : handler_(handler), cpu_(cpu) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0 || !loop_.watch(wake_, this, EPOLLIN | EPOLLET)) std::abort();
}

Worker::~Worker() {
    // Workers live as long as the process; a test's server ends with its process too.
    if (thread_.joinable()) thread_.detach();
}

void Worker::start() {
    thread_ = std::thread([this] { run(); });
}

void Worker::run() {
    if (cpu_ >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    loop_.run();
}

void Worker::handOff(const std::vector<int>& fds) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = queued_.empty();
        queued_.insert(queued_.end(), fds.begin(), fds.end());
    }
    // The worker drains the whole queue on each wake-up, so only the first socket wakes it.
    if (wasEmpty) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }
}

void Worker::onEvents(std::uint32_t) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
    {
        std::lock_guard lock(mutex_);
        taken_.swap(queued_);
    }
    // The accepted sockets already carry their settings, inherited from the listening socket.
    for (int fd : taken_) (new SocketConnection(loop_, fd, handler_))->start(loop_);
    taken_.clear();
}

} // namespace server
