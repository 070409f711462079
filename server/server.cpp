// SPDX-License-Identifier: Apache-2.0
#include "server/server.h"

#include <sched.h>

#include <atomic>
#include <vector>

#include "io/socket_stream.h"
#include "server/listener.h"
#include "server/worker.h"

namespace server {

namespace {

// One worker per CPU the process may run on.
std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    if (cpus.empty()) cpus.push_back(-1);
    return cpus;
}

// Deals accepted sockets out to the workers in turn.
class RoundRobin final : public AcceptSink {
public:
    explicit RoundRobin(std::vector<std::unique_ptr<Worker>>& workers) : workers_(workers) {}

    void push(int fd) override {
        workers_[next_]->adopt(fd);
        next_ = (next_ + 1) % workers_.size();
    }
    void commit() override {
        for (auto& worker : workers_) worker->commit();
    }

private:
    std::vector<std::unique_ptr<Worker>>& workers_;
    std::size_t next_ = 0;
};

} // namespace

struct Server::Impl {
    std::string address;
    http::Handler& handler;
    io::LoopSettings settings;
    Listener listener;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<bool> started{false};
};

Server::Server(std::string address, http::Handler& handler, io::LoopSettings settings)
    : impl_(new Impl{std::move(address), handler, settings, {}, {}}) {}

Server::~Server() = default;

std::string Server::listen() {
    ListenResult r = openListener(impl_->address);
    if (!r.error.empty()) return r.error;
    impl_->listener = r.listener;
    // Accepted sockets inherit these from the listening socket, which saves four system calls
    // on every connection.
    io::configureAcceptedSocket(impl_->listener.fd);
    return {};
}

int Server::port() const {
    const std::string& bound = impl_->listener.boundAddress;
    auto colon = bound.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(bound.substr(colon + 1));
}

std::string Server::serve() {
    std::vector<int> cpus = allowedCpus();
    bool pin = cpus.size() > 1;
    for (int cpu : cpus)
        impl_->workers.push_back(std::make_unique<Worker>(impl_->handler, pin ? cpu : -1, impl_->settings));
    // Start-up that cannot get a worker its loop ends serving with the reason, before the
    // first connection is taken.
    for (auto& w : impl_->workers) {
        if (std::string error = w->start(); !error.empty()) return error;
    }
    impl_->started = true;
    RoundRobin sink(impl_->workers);
    return acceptLoop(impl_->listener, sink);
}

bool Server::usesUring() const { return impl_->started && impl_->workers.front()->usesUring(); }

std::string Server::listenAndServe() {
    if (std::string error = listen(); !error.empty()) return error;
    return serve();
}

} // namespace server
