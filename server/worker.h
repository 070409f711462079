#pragma once
// A worker: one thread running one event loop, serving the connections handed to it. The accept
// loop hands sockets over through a queue and an eventfd; a batch of sockets costs one wake-up.

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/event_loop.h"
#include "server/handler.h"

namespace server {

class Worker final : public Watcher {
public:
    // `cpu` >= 0 pins the thread to that CPU.
    Worker(Handler& handler, int cpu);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    // From the accept thread: queue sockets for this worker and wake it once.
    void handOff(const std::vector<int>& fds);

    void onEvents(std::uint32_t events) override;

private:
    void run();

    Handler& handler_;
    int cpu_;
    EventLoop loop_;
    int wake_ = -1;
    std::mutex mutex_;
    std::vector<int> queued_;
    std::vector<int> taken_;
    std::thread thread_;
};

} // namespace server
