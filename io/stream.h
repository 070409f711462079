// SPDX-License-Identifier: Apache-2.0
#pragma once
// The byte stream a connection is served over: the one thing of the runtime that the protocol
// layer sees. The event loops implement it for sockets; tests implement it over memory. Operations try first and park the coroutine only when the stream
// says it would block, so a read of bytes that are already there costs no wake-up.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <span>
#include <string>
#include <sys/types.h>

namespace io {

// Outcome of one attempt: bytes moved (> 0), the end of the stream (0), or a failure.
struct IoResult {
    ssize_t bytes = 0;
    int error = 0; // errno of a failure; kWouldBlock when the attempt must wait

    static constexpr int kWouldBlock = -1;
    bool wouldBlock() const { return error == kWouldBlock; }
    bool failed() const { return error != 0 && error != kWouldBlock; }
    bool atEnd() const { return error == 0 && bytes == 0; }
};

class Stream {
public:
    virtual ~Stream() = default;

    // One non-blocking attempt each. A short read tells the stream that nothing more is waiting.
    virtual IoResult tryRead(std::span<char> into) = 0;
    virtual IoResult tryWrite(std::span<const char> from) = 0;

    // Park `waiter` until the stream may be readable (or writable) again, or has ended.
    // Returns false, parking nothing, when that is already so: the waiter goes on at once.
    virtual bool waitReadable(std::coroutine_handle<> waiter) = 0;
    virtual bool waitWritable(std::coroutine_handle<> waiter) = 0;
    // Resume `waiter` after `delay`.
    virtual void waitFor(std::chrono::milliseconds delay, std::coroutine_handle<> waiter) = 0;

    // Ends the sending direction: the peer sees the end of the stream.
    virtual void shutdownWrite() = 0;
    // Says that the stream ends once what is written next has been sent, and that the peer has
    // nothing more to send: a stream may then hold those bytes back to leave with the end.
    virtual void endAfterWrites() {}
    // The peer's address as text, for log lines ("127.0.0.1:54321", "[::1]:54321").
    virtual std::string peerAddress() const = 0;
};

// Waits until the stream is readable again without reading (an idle connection holds no buffer).
struct WaitReadable {
    Stream& stream;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> self) { return stream.waitReadable(self); }
    void await_resume() const noexcept {}
};

struct WaitWritable {
    Stream& stream;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> self) { return stream.waitWritable(self); }
    void await_resume() const noexcept {}
};

struct SleepFor {
    Stream& stream;
    std::chrono::milliseconds delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> self) { stream.waitFor(delay, self); }
    void await_resume() const noexcept {}
};

} // namespace io
