// SPDX-License-Identifier: Apache-2.0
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
    // Answers `request` through `writer`. A coroutine, because reading the request body can
    // wait for the peer; a responder that never waits may return io::Task<void>::finished()
    // instead of being one. An exception that escapes is a handler failure: it is logged and
    // ends this connection only.
    virtual io::Task<void> serve(ResponseWriter& writer, const Request& request) = 0;
};

} // namespace http
