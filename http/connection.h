// SPDX-License-Identifier: Apache-2.0
#pragma once
// Serving one connection: request after request, strictly in order, until one of them ends it.
// The peer is only an io::Stream here; which loop runs the coroutine, and the socket behind the
// stream, are the caller's.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/handler.h"
#include "io/stream.h"
#include "io/task.h"

namespace http {

// Bytes a request head may take from the peer: a mebibyte plus a buffer's worth of slack.
inline constexpr std::size_t kHeadBudget = 1048576 + 4096;
// An unread body is read on and thrown away after the answer only up to this many bytes.
inline constexpr std::uint64_t kDiscardAfterAnswer = 262144;
// A graceful close leaves the peer this long to read the answer before the socket closes.
inline constexpr std::chrono::milliseconds kGracefulCloseWait{500};
// Line ends tolerated in front of the request after a POST.
inline constexpr int kLineEndsAfterPost = 4;
// The trace in a handler-failure line is cut to this size.
inline constexpr std::size_t kTraceLimit = 65536;

// What a connection keeps between requests.
struct ConnectionState {
    bool previousPost = false; // the last request's method was POST
};

enum class Served : std::uint8_t {
    Idle,   // at a request boundary with nothing buffered, nothing to write and nothing to read
    Closed, // the connection has ended: the caller closes the socket
};

// Serves requests on `stream` until the connection ends or goes idle. When it ends, everything
// due has been written (and, for a graceful close, the sending side shut down and the wait
// done). An idle connection holds no buffer and no coroutine: the caller serves it again once
// the stream is readable.
io::Task<Served> serveUntilIdle(io::Stream& stream, Handler& handler, ConnectionState& state);

// Serves `stream` until the connection ends, waiting on the stream while it is idle.
io::Task<void> serveConnection(io::Stream& stream, Handler& handler);

} // namespace http
