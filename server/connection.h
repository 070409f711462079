#pragma once
// Serving one connection: request after request, strictly in order, until one of them ends it.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/handler.h"
#include "server/stream.h"
#include "server/task.h"

namespace server {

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

// Serves `stream` until the connection ends. When the task completes, everything due has been
// written (and, for a graceful close, the sending side shut down and the wait done); the caller
// then closes the socket.
Task<void> serveConnection(Stream& stream, Handler& handler);

} // namespace server
