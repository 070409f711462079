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
    // body read can wait for the peer). An exception that escapes is a handler failure: it is
    // logged and ends this connection only.
    virtual io::Task<void> serve(ResponseWriter& writer, Request& request) = 0;
};

} // namespace http
