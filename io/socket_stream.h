// SPDX-License-Identifier: Apache-2.0
#pragma once
// A connected socket as a byte stream, served by one event loop. Readiness is tracked from the
// edge-triggered events: after a short read the socket is known to be drained, so the next read
// waits for the kernel's word instead of asking again.
//
// Whoever serves the stream derives from it, as from io::UringStream: the two loops' streams
// tell their owner the same two things.

#include <coroutine>
#include <cstdint>
#include <string>

#include "io/event_loop.h"
#include "io/stream.h"

namespace io {

class SocketStream : public Stream {
public:
    // Takes ownership of `fd`; the owner registers it with `loop`.
    SocketStream(int fd, EventLoop& loop);
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    IoResult tryRead(std::span<char> into) override;
    IoResult tryWrite(std::span<const char> from) override;
    bool waitReadable(std::coroutine_handle<> waiter) override;
    bool waitWritable(std::coroutine_handle<> waiter) override;
    void waitFor(std::chrono::milliseconds delay, std::coroutine_handle<> waiter) override;
    void shutdownWrite() override;
    void endAfterWrites() override;
    std::string peerAddress() const override;

    int fd() const { return fd_; }
    // Nothing more will be read or written: onClosed() is called at once, and the socket closes
    // with the stream.
    void retire() { onClosed(); }

    // From the loop: readiness the kernel reported. Resumes the coroutine that waited for it,
    // or calls onArrival() when bytes or the end came and none waited.
    void onEvents(std::uint32_t events);

protected:
    // Bytes, the end of the stream or a failure arrived, and no coroutine waited for them.
    virtual void onArrival() = 0;
    // The stream was retired: the owner may free itself now.
    virtual void onClosed() = 0;

private:
    EventLoop& loop_;
    int fd_;
    // A new socket is registered edge-triggered: if bytes are already there, the registration
    // itself reports them, so the first read waits for the loop instead of asking in vain.
    bool readable_ = false;
    bool writable_ = true;
    // The peer's end of the stream (or a failure) was reported: reading never waits again.
    bool peerEnded_ = false;
    // The last write is held in the kernel (MSG_MORE) so that closing sends it and the end of
    // the stream in one segment: the peer takes one packet instead of two.
    bool holdForEnd_ = false;
    std::coroutine_handle<> reader_;
    std::coroutine_handle<> writer_;
};

// Applies the settings every accepted connection gets: no delay, keep-alive probes after 15 s
// idle and every 15 s after that. Failures are ignored. Set on a listening socket, they are
// inherited by every socket it accepts.
void configureAcceptedSocket(int fd);

// The peer's address of a connected socket as text, "unknown" when it cannot be had.
std::string peerAddressOf(int fd);

} // namespace io
