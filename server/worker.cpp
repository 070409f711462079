#include "server/worker.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "server/connection.h"
#include "server/socket_stream.h"

namespace server {

namespace {

// An accepted connection as the loop sees it. Between requests it is only this object: the
// coroutine that serves requests runs while there is something to read or write, and its frame
// is freed when the connection goes idle. Made on the accept thread, used and freed on the
// worker's (the registration with the loop orders the two).
class SocketConnection final : public Watcher {
public:
    SocketConnection(EventLoop& loop, int fd, Handler& handler) : stream_(loop, fd), handler_(handler) {}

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

Worker::Worker(Handler& handler, int cpu) : handler_(handler), cpu_(cpu) {}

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

void Worker::adopt(int fd) {
    // The accepted socket already carries its settings, inherited from the listening socket.
    // Registered edge-triggered, it reports bytes that are already there at once.
    auto* connection = new SocketConnection(loop_, fd, handler_);
    if (!loop_.watch(fd, connection)) delete connection;
}

} // namespace server
