// SPDX-License-Identifier: Apache-2.0
#pragma once
// A connected socket as a byte stream over an io_uring loop. Bytes the kernel received wait here
// until they are read; a write is copied and queued, and the next write waits until it is done.
// While the owner keeps up, a multishot receive stays armed; once bytes wait unread it is
// cancelled, and single receives go on only up to a block of unread bytes. The rest stays in
// the kernel, as it would with a socket nobody reads.

#include <coroutine>
#include <cstdint>

#include "io/output_buffer.h"
#include "io/stream.h"

namespace io {

class UringLoop;

// Whoever serves the stream derives from it. There are thousands of idle ones, so it is kept
// small: the loop is the thread's own, and errors fit in 16 bits.
class UringStream : public Stream {
  public:
    // Takes ownership of `fd`; served by the calling thread's loop.
    explicit UringStream(int fd);
    ~UringStream() override;
    UringStream(const UringStream&) = delete;
    UringStream& operator=(const UringStream&) = delete;

    // Starts receiving.
    void start() { keepReceiving(); }
    // Nothing more will be read or written: the socket closes as soon as the kernel holds no
    // work of the stream any more (after the last send), then onClosed() is called.
    void retire();

    IoResult tryRead(std::span<char> into) override;
    IoResult tryWrite(std::span<const char> from) override;
    bool waitReadable(std::coroutine_handle<> waiter) override;
    bool waitWritable(std::coroutine_handle<> waiter) override;
    void waitFor(std::chrono::milliseconds delay, std::coroutine_handle<> waiter) override;
    void shutdownWrite() override;
    void endAfterWrites() override;
    std::string peerAddress() const override;

    // From the loop. `more`: the receive stays armed; `filled`: the bytes fill their buffer.
    void onReceived(int result, const char* data, bool more, bool filled);
    void onSent(int result);
    void onBuffersBack();
    int fd() const { return fd_; }

  protected:
    // Bytes, the end of the stream or a failure arrived, and no coroutine waited for them.
    virtual void onArrival() = 0;
    // The stream was retired and its socket has closed: the owner may free itself now.
    virtual void onClosed() = 0;

  private:
    void keepReceiving();
    // Bytes nobody read at once wait in received_; the multishot receive stops.
    void keep(std::string_view bytes);
    void notify();
    void closeIfDone();
    int sendFlags() const;

    // Ordered so that no padding is left inside and the owner's members fit in the tail.
    OutputBuffer received_;
    char* sending_ = nullptr; // the copy a send in flight reads from, sendTo_ bytes
    std::coroutine_handle<> reader_;
    std::coroutine_handle<> writer_;
    int fd_;
    std::int16_t readError_ = 0;
    std::int16_t writeError_ = 0;
    std::uint16_t sendFrom_ = 0;
    std::uint16_t sendTo_ = 0;
    bool ended_ = false;
    bool receiving_ = false;    // a receive is armed
    bool multishot_ = false;    // and takes every buffer's worth that arrives
    bool cancelling_ = false;   // and was asked to stop
    bool filledBuffer_ = false; // the last receive filled its buffer
    bool waitingForBuffers_ = false;
    bool shutdownAfterSend_ = false;
    bool holdForEnd_ = false;
    bool retired_ = false;
};

} // namespace io
