#include "server/uring_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "server/buffer_pool.h"
#include "server/socket_stream.h"
#include "server/uring_loop.h"

namespace server {

UringStream::UringStream(UringLoop& loop, int fd, Owner& owner) : loop_(loop), owner_(owner), fd_(fd) {}

UringStream::~UringStream() {
    giveBlock(sending_);
    ::close(fd_);
}

void UringStream::keepReceiving() {
    // Past a block of unread bytes the peer waits in the kernel, not in the loop's buffers.
    if (retired_ || receiving_ || waitingForBuffers_ || ended_ || readError_ != 0 ||
        received_.size() >= kBlockBytes)
        return;
    receiving_ = true;
    loop_.receive(*this);
}

void UringStream::retire() {
    retired_ = true;
    reader_ = writer_ = {};
    if (waitingForBuffers_) {
        waitingForBuffers_ = false;
        loop_.forgetLater(*this);
    }
    if (receiving_ && !cancelling_) {
        cancelling_ = true;
        loop_.cancelReceive(*this);
    }
    closeIfDone();
}

void UringStream::closeIfDone() {
    // The owner frees the stream: nothing of it is touched afterwards.
    if (retired_ && !receiving_ && sending_ == nullptr) owner_.onClosed();
}

void UringStream::onReceived(int result, const char* data, bool more) {
    if (!more) receiving_ = cancelling_ = false;
    if (retired_) return closeIfDone();
    if (result > 0) {
        received_.append({data, static_cast<std::size_t>(result)});
        if (received_.size() >= kBlockBytes && receiving_ && !cancelling_) {
            cancelling_ = true;
            loop_.cancelReceive(*this);
        }
    } else if (result == 0) {
        ended_ = true;
    } else if (result == -ENOBUFS) {
        // Every receive buffer of the loop is taken; the receive ended without bytes.
        waitingForBuffers_ = true;
        loop_.receiveLater(*this);
        return;
    } else if (result == -ECANCELED) {
        keepReceiving();
        return;
    } else {
        readError_ = -result;
    }
    keepReceiving();
    // Resuming may retire the stream and free it: this is the last thing done here.
    if (reader_) std::exchange(reader_, {}).resume();
    else owner_.onArrival();
}

void UringStream::onBuffersBack() {
    waitingForBuffers_ = false;
    keepReceiving();
}

IoResult UringStream::tryRead(std::span<char> into) {
    if (!received_.empty()) {
        std::string_view waiting = received_.pending();
        std::size_t n = std::min(waiting.size(), into.size());
        std::memcpy(into.data(), waiting.data(), n);
        received_.consume(n);
        if (received_.empty()) received_.release();
        keepReceiving();
        return {static_cast<ssize_t>(n), 0};
    }
    if (readError_ != 0) return {-1, readError_};
    if (ended_) return {0, 0};
    return {-1, IoResult::kWouldBlock};
}

int UringStream::sendFlags() const {
    // MSG_MORE holds the last answer back until the close, which sends it with the end of the
    // stream in one segment.
    return MSG_NOSIGNAL | (holdForEnd_ ? MSG_MORE : 0);
}

IoResult UringStream::tryWrite(std::span<const char> from) {
    if (writeError_ != 0) return {-1, writeError_};
    if (sending_ != nullptr) return {-1, IoResult::kWouldBlock};
    std::size_t n = std::min(from.size(), kBlockBytes);
    sending_ = takeBlock();
    std::memcpy(sending_, from.data(), n);
    sendFrom_ = 0;
    sendTo_ = static_cast<std::uint16_t>(n);
    loop_.send(*this, sending_, n, sendFlags());
    return {static_cast<ssize_t>(n), 0};
}

void UringStream::onSent(int result) {
    if (result > 0) {
        sendFrom_ = static_cast<std::uint16_t>(sendFrom_ + result);
        if (sendFrom_ < sendTo_) {
            loop_.send(*this, sending_ + sendFrom_, sendTo_ - sendFrom_, sendFlags());
            return;
        }
    } else {
        writeError_ = result == 0 ? EPIPE : -result;
    }
    giveBlock(sending_);
    sending_ = nullptr;
    if (shutdownAfterSend_) {
        shutdownAfterSend_ = false;
        if (writeError_ == 0) ::shutdown(fd_, SHUT_WR);
    }
    if (retired_) return closeIfDone();
    if (writer_) std::exchange(writer_, {}).resume();
}

bool UringStream::waitReadable(std::coroutine_handle<> waiter) {
    if (!received_.empty() || ended_ || readError_ != 0) return false;
    reader_ = waiter;
    keepReceiving();
    return true;
}

bool UringStream::waitWritable(std::coroutine_handle<> waiter) {
    if (sending_ == nullptr) return false;
    writer_ = waiter;
    return true;
}

void UringStream::waitFor(std::chrono::milliseconds delay, std::coroutine_handle<> waiter) {
    loop_.resumeAfter(delay, waiter);
}

void UringStream::shutdownWrite() {
    if (sending_ != nullptr) shutdownAfterSend_ = true;
    else ::shutdown(fd_, SHUT_WR);
}

void UringStream::endAfterWrites() {
    // Bytes still unread at the close turn it into a reset, which throws away whatever is held
    // back: only a stream with nothing waiting holds.
    holdForEnd_ = received_.empty();
}

std::string UringStream::peerAddress() const { return peerAddressOf(fd_); }

} // namespace server
