// SPDX-License-Identifier: Apache-2.0
#include "io/uring_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "io/buffer_pool.h"
#include "io/socket_stream.h"
#include "io/uring_loop.h"

namespace io {

namespace {

// The bytes of a receive being handed over. While the stream that got them is told, it reads them
// straight from the loop's buffer; only what it leaves is copied into a block of its own, so
// bytes that are read at once take no block.
struct Arrival {
    const UringStream* stream = nullptr;
    std::string_view bytes;
};
thread_local Arrival arrival;

bool arrivalFor(const UringStream* stream) {
    return arrival.stream == stream && !arrival.bytes.empty();
}

} // namespace

UringStream::UringStream(int fd) : fd_(fd) {}

UringStream::~UringStream() {
    if (sending_ != nullptr) giveBytes(sending_, sendTo_);
    // The held last write leaves with the end of the stream, in one segment, before the close: bytes
    // still in the kernel (a receive that found no buffer, one cancelled) would turn a bare close
    // into a reset that throws the held bytes away.
    if (holdForEnd_) ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
}

void UringStream::keepReceiving() {
    // Past a block of unread bytes the peer waits in the kernel, not in the loop's buffers.
    if (retired_ || receiving_ || waitingForBuffers_ || ended_ || readError_ != 0 ||
        received_.size() >= kBlockBytes)
        return;
    receiving_ = true;
    // A multishot receive takes whatever arrives, many buffers in one pass: it is armed only
    // while the owner keeps up. Once bytes were left unread, each receive takes one buffer, so
    // unread bytes stay within a block and one buffer, until one that filled its buffer is read
    // at once whole (or one that did not fill it comes).
    multishot_ = received_.empty() && !filledBuffer_;
    UringLoop::current().receive(*this, multishot_);
}

void UringStream::retire() {
    retired_ = true;
    reader_ = writer_ = {};
    if (waitingForBuffers_) {
        waitingForBuffers_ = false;
        UringLoop::current().forgetLater(*this);
    }
    if (receiving_ && !cancelling_) {
        cancelling_ = true;
        UringLoop::current().cancelReceive(*this);
    }
    closeIfDone();
}

void UringStream::closeIfDone() {
    // The owner frees itself and the stream: nothing of it is touched afterwards.
    if (retired_ && !receiving_ && sending_ == nullptr) onClosed();
}

void UringStream::onReceived(int result, const char* data, bool more, bool filled) {
    // A receive that filled its buffer says more is likely waiting in the kernel.
    if (result > 0) filledBuffer_ = filled;
    if (result > 0 && received_.empty() && !retired_) {
        // The receive still counts as armed until the hand-over is done, so the stream outlives
        // it whatever its owner does meanwhile.
        arrival = {this, {data, static_cast<std::size_t>(result)}};
        notify();
        std::string_view left = arrival.bytes;
        arrival = {};
        if (!more) receiving_ = cancelling_ = false;
        if (retired_) return closeIfDone();
        if (!left.empty())
            keep(left);
        else
            filledBuffer_ = false; // the owner keeps up: multishot stays, or comes back
        keepReceiving();
        return;
    }
    if (!more) receiving_ = cancelling_ = false;
    if (retired_) return closeIfDone();
    if (result > 0) {
        keep({data, static_cast<std::size_t>(result)});
    } else if (result == 0) {
        ended_ = true;
    } else if (result == -ENOBUFS) {
        // Every receive buffer of the loop is taken; the receive ended without bytes.
        waitingForBuffers_ = true;
        UringLoop::current().receiveLater(*this);
        return;
    } else if (result == -ECANCELED || result == -EAGAIN || result == -EINTR) {
        // Ended without bytes and without a fault of the socket (cancelled, or the kernel gave
        // up for a moment): armed again.
        keepReceiving();
        return;
    } else {
        readError_ = static_cast<std::int16_t>(-result);
    }
    keepReceiving();
    // Resuming may retire the stream and free it: this is the last thing done here.
    notify();
}

void UringStream::keep(std::string_view bytes) {
    received_.append(bytes);
    if (receiving_ && multishot_ && !cancelling_) {
        cancelling_ = true;
        UringLoop::current().cancelReceive(*this);
    }
}

void UringStream::notify() {
    if (reader_)
        std::exchange(reader_, {}).resume();
    else
        onArrival();
}

void UringStream::onBuffersBack() {
    waitingForBuffers_ = false;
    keepReceiving();
}

IoResult UringStream::tryRead(std::span<char> into) {
    // Nothing read after a failed send could be answered: the failure ends the reading too.
    if (writeError_ != 0) return {-1, writeError_};
    if (arrivalFor(this)) {
        std::size_t n = std::min(arrival.bytes.size(), into.size());
        std::memcpy(into.data(), arrival.bytes.data(), n);
        arrival.bytes.remove_prefix(n);
        return {static_cast<ssize_t>(n), 0};
    }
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
    // MSG_MORE holds the last write back until the close, which sends it with the end of the
    // stream in one segment.
    return MSG_NOSIGNAL | (holdForEnd_ ? MSG_MORE : 0);
}

IoResult UringStream::tryWrite(std::span<const char> from) {
    if (writeError_ != 0) return {-1, writeError_};
    if (sending_ != nullptr) return {-1, IoResult::kWouldBlock};
    // The kernel reads the bytes after this returns, so they are copied, into memory of the
    // thread's pool sized to the write, which the send holds until it is done.
    std::size_t n = std::min(from.size(), kBlockBytes);
    sending_ = static_cast<char*>(takeBytes(n));
    std::memcpy(sending_, from.data(), n);
    sendFrom_ = 0;
    sendTo_ = static_cast<std::uint16_t>(n);
    UringLoop::current().send(*this, sending_, n, sendFlags());
    return {static_cast<ssize_t>(n), 0};
}

void UringStream::onSent(int result) {
    if (result > 0 || result == -EAGAIN || result == -EINTR) {
        // A short send, or one the kernel gave up for a moment: the rest goes again.
        if (result > 0) sendFrom_ = static_cast<std::uint16_t>(sendFrom_ + result);
        if (sendFrom_ < sendTo_) {
            UringLoop::current().send(*this, sending_ + sendFrom_, sendTo_ - sendFrom_, sendFlags());
            return;
        }
    } else {
        writeError_ = static_cast<std::int16_t>(result == 0 ? EPIPE : -result);
    }
    giveBytes(std::exchange(sending_, nullptr), sendTo_);
    if (shutdownAfterSend_) {
        shutdownAfterSend_ = false;
        if (writeError_ == 0) ::shutdown(fd_, SHUT_WR);
    }
    if (retired_) return closeIfDone();
    if (writer_) return std::exchange(writer_, {}).resume();
    // A send fails after its writer has gone on (an answer queued whole, the connection then
    // idle): the owner hears of it now, or the connection would stay open with its answer
    // lost. Resuming may free the stream: this is the last thing done here.
    if (writeError_ != 0) notify();
}

bool UringStream::waitReadable(std::coroutine_handle<> waiter) {
    if (!received_.empty() || arrivalFor(this) || ended_ || readError_ != 0 || writeError_ != 0) return false;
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
    UringLoop::current().resumeAfter(delay, waiter);
}

void UringStream::shutdownWrite() {
    if (sending_ != nullptr)
        shutdownAfterSend_ = true;
    else
        ::shutdown(fd_, SHUT_WR);
}

void UringStream::endAfterWrites() {
    // With bytes known to be unread the close resets: only a stream with nothing waiting holds.
    holdForEnd_ = received_.empty() && !arrivalFor(this);
}

std::string UringStream::peerAddress() const {
    return peerAddressOf(fd_);
}

} // namespace io
