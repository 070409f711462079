#pragma once
// A worker: one thread running one event loop, serving the connections handed to it. The accept
// loop hands a socket over by registering it with the worker's loop itself: the worker first
// hears of it when the peer's bytes arrive, with no queue, wake-up or system call of its own.

#include <thread>

#include "server/event_loop.h"
#include "server/handler.h"

namespace server {

class Worker {
public:
    // `cpu` >= 0 pins the thread to that CPU.
    Worker(Handler& handler, int cpu);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    // From the accept thread: this worker serves the accepted socket `fd` from now on.
    void adopt(int fd);

private:
    void run();

    Handler& handler_;
    int cpu_;
    EventLoop loop_;
    std::thread thread_;
};

} // namespace server
