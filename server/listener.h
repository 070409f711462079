// SPDX-License-Identifier: Apache-2.0
#pragma once
// The listening socket and the accept loop. The loop runs on the calling thread for the life of
// the process and returns only with the error that ended it.

#include <optional>
#include <string>
#include <string_view>

namespace server {

struct Listener {
    int fd = -1;
    std::string boundAddress; // "[::]:8080" or "0.0.0.0:8080"
};

struct ListenResult {
    Listener listener;
    std::string error; // empty on success, else e.g. "listen tcp :8080: bind: address already in use"
};

// Opens the listening socket for `address` (":8080"; ":0" picks a free port, for tests).
ListenResult openListener(const std::string& address);

// Where accepted sockets go. push() takes each accepted socket; commit() ends a batch (the
// loop calls it when no further connection is waiting), so hand-offs can be batched.
class AcceptSink {
public:
    virtual ~AcceptSink() = default;
    virtual void push(int fd) = 0;
    virtual void commit() = 0;
};

// Accepts until a failure that is not retried; closes the listening socket and returns the
// error text ("accept tcp [::]:8080: accept4: ...").
std::string acceptLoop(Listener& listener, AcceptSink& sink);

// What the accept loop does after accept4 failed with `error`.
enum class AcceptFailure {
    Wait,     // nothing is pending (EAGAIN): wait until the socket is readable
    RetryNow, // a signal, or a failure of the one pending connection: retry at once, silently
    Backoff,  // a passing shortage (descriptors, buffers, memory) or a timed-out or reset
              // handshake: log, sleep the retry delay, retry
    Fatal,    // anything else: the loop ends
};
AcceptFailure classifyAcceptError(int error);

// The retry delay that follows `previousMs`: 5 ms after zero, then twice the last, at most 1 s.
long nextAcceptDelay(long previousMs);

// The listen backlog: the first field of the first line of /proc/sys/net/core/somaxconn
// (`contents`, nullopt when the file cannot be read); 128 when that is missing, not a decimal
// number, 0, or 16777215 or more; cut to 65535 on kernels before 4.1.
int backlogFromSomaxconn(std::optional<std::string_view> contents, int kernelMajor, int kernelMinor);

} // namespace server
