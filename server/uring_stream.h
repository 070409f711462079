#pragma once
// A connected socket as a byte stream over an io_uring loop. Bytes the kernel received wait here
// until they are read; a write is copied and queued, and the next write waits until it is done.
// Once more than a block of received bytes waits unread, the receive is cancelled and the rest
// stays in the kernel, as it would with a socket nobody reads.

#include <coroutine>
#include <cstdint>

#include "server/output_buffer.h"
#include "server/stream.h"

namespace server {

class UringLoop;

class UringStream final : public Stream {
public:
    // Whoever serves the stream.
    class Owner {
    public:
        // Bytes, the end of the stream or a failure arrived, and no coroutine waited for them.
        virtual void onArrival() = 0;
        // The stream was retired and its socket has closed: the owner may free itself now.
        virtual void onClosed() = 0;

    protected:
        ~Owner() = default;
    };

    // Takes ownership of `fd`.
    UringStream(UringLoop& loop, int fd, Owner& owner);
    ~UringStream();
    UringStream(const UringStream&) = delete;
    UringStream& operator=(const UringStream&) = delete;

    // Starts receiving.
    void start() { keepReceiving(); }
    // Nothing more will be read or written: the socket closes as soon as the kernel holds no
    // work of the stream any more (after the last send), then the owner hears onClosed().
    void retire();

    IoResult tryRead(std::span<char> into) override;
    IoResult tryWrite(std::span<const char> from) override;
    bool waitReadable(std::coroutine_handle<> waiter) override;
    bool waitWritable(std::coroutine_handle<> waiter) override;
    void waitFor(std::chrono::milliseconds delay, std::coroutine_handle<> waiter) override;
    void shutdownWrite() override;
    void endAfterWrites() override;
    std::string peerAddress() const override;

    // From the loop. `more`: the receive stays armed.
    void onReceived(int result, const char* data, bool more);
    void onSent(int result);
    void onBuffersBack();
    int fd() const { return fd_; }

private:
    void keepReceiving();
    void closeIfDone();
    int sendFlags() const;

    UringLoop& loop_;
    Owner& owner_;
    int fd_;
    OutputBuffer received_;
    char* sending_ = nullptr; // the block a send in flight reads from
    std::uint16_t sendFrom_ = 0;
    std::uint16_t sendTo_ = 0;
    int readError_ = 0;
    int writeError_ = 0;
    std::coroutine_handle<> reader_;
    std::coroutine_handle<> writer_;
    bool ended_ = false;
    bool receiving_ = false;  // a receive is armed
    bool cancelling_ = false; // and asked to stop
    bool waitingForBuffers_ = false;
    bool shutdownAfterSend_ = false;
    bool holdForEnd_ = false;
    bool retired_ = false;
};

} // namespace server
