#pragma once
// What the server calls for every accepted request. The server library takes one handler; the
// program's is the server-wide dispatcher of router/.

#include "http/request.h"
#include "http/response_writer.h"
#include "io/task.h"

namespace http {

class Handler {
public:
    virtual ~Handler() = default;
    // Answers `request` through `writer`. May read the request body (a coroutine, because a
    // body read can wait for the peer) but changes nothing of the request: the connection may
    // take it as it is for the next request when that has the same head. An exception that
    // escapes is a handler failure: it is logged and ends this connection only.
    virtual io::Task<void> serve(ResponseWriter& writer, const Request& request) = 0;
    // Whether serve() answers `request`, once its task is started, without waiting for anything.
    // The connection then answers a request that has no body on its own stack, with no coroutine
    // frame. A handler that cannot promise it says no, and is always awaited.
    virtual bool answersAtOnce(const Request& request) const {
        (void)request;
        return false;
    }
};

} // namespace http
