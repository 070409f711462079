// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP server: a listening address, a handler, and one event loop per CPU of the process's
// affinity mask. listenAndServe() opens the socket and runs the accept loop on the calling
// thread; it returns only with the error that ended serving, after which the process is to end.
// Once serve() has started workers, the Server and the handler must live as long as the process:
// the workers' loops have no stop and serve on with both.

#include <memory>
#include <string>

#include "http/handler.h"
#include "io/loop_settings.h"

namespace server {

class Server {
public:
    Server(std::string address, http::Handler& handler, io::LoopSettings settings = {});
    ~Server();

    // Opens the listening socket; on success the bound port is known (port 0 picks one).
    std::string listen();
    int port() const;
    // Starts the workers, then runs the accept loop until it fails; returns the error text (a
    // worker that could not start returns its error before anything is accepted).
    std::string serve();
    // listen() then serve().
    std::string listenAndServe();
    // Whether the workers run io_uring loops (known once serving has started).
    bool usesUring() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace server
