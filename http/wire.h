// SPDX-License-Identifier: Apache-2.0
#pragma once
// A connection's two buffers over its byte stream: the read buffer every byte from the peer
// passes through, and the output buffer responses are framed into. The read buffer is a
// 4096-byte block of the worker's pool; a request head that outgrows it grows it, moved whole,
// so that a head always lies in one piece and is read where it lies. Reading more from the
// stream first flushes pending output, so an answer never waits behind a read that could block.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "io/output_buffer.h"
#include "io/stream.h"
#include "io/task.h"

namespace http {

class Wire {
public:
    explicit Wire(io::Stream& stream) : stream_(stream) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    ~Wire();

    io::Stream& stream() { return stream_; }

    // Bytes read from the peer and not yet consumed.
    std::string_view buffered() const { return {in_ + inBegin_, inEnd_ - inBegin_}; }
    // The same bytes, for the head reader, which joins folded lines where they lie.
    std::span<char> unread() { return {in_ + inBegin_, inEnd_ - inBegin_}; }
    void consume(std::size_t bytes) {
        inBegin_ += bytes;
        if (inBegin_ == inEnd_) inBegin_ = inEnd_ = keptEnd_;
    }
    // Consumes the `bytes` of a request head and keeps them where they are, as the request's
    // views point there, until releaseHead(): what is read meanwhile goes after them or into a
    // buffer of its own.
    void takeHead(std::size_t bytes) {
        inBegin_ += bytes;
        keptEnd_ = inBegin_;
    }
    // The request is done with its head.
    void releaseHead();

    // One attempt to read at most `limit` more bytes into the read buffer, without waiting:
    // the stream's word, including kWouldBlock. A limit of 0 reports the end of the stream.
    io::IoResult tryFill(std::size_t limit = SIZE_MAX) {
        if (limit == 0) return io::IoResult{};
        if (inEnd_ == capacity_) [[unlikely]]
            makeRoom();
        std::size_t room = capacity_ - inEnd_;
        io::IoResult r = stream_.tryRead({in_ + inEnd_, room < limit ? room : limit});
        if (r.bytes > 0) inEnd_ += static_cast<std::size_t>(r.bytes);
        return r;
    }
    // Flushes pending output, then reads at most `limit` more bytes, waiting for the peer as
    // long as it takes. A failed write is reported as a failed read.
    io::Task<io::IoResult> fill(std::size_t limit = SIZE_MAX);

    io::OutputBuffer& out() { return out_; }
    // Writes all pending output. False once any write has failed (the first error is kept).
    io::Task<bool> flush();
    // Writes what the stream takes without waiting. True when everything has left.
    bool tryFlush() {
        while (!out_.empty() && writeError_ == 0) {
            std::string_view pending = out_.pending();
            io::IoResult r = stream_.tryWrite({pending.data(), pending.size()});
            if (r.wouldBlock()) return false;
            if (r.failed() || r.bytes == 0) [[unlikely]] {
                dropAfterFailedWrite(r);
                return false;
            }
            out_.consume(static_cast<std::size_t>(r.bytes));
        }
        return writeError_ == 0;
    }
    // Waits until the stream has handed every byte written to it on to the kernel (a stream that
    // queues its writes takes them before they are sent).
    io::WaitWritable sent() { return {stream_}; }
    int firstWriteError() const { return writeError_; }

private:
    // Makes room at the end of the read buffer, which is full or not taken yet: unconsumed bytes
    // move down to the kept head or the start, or to a larger buffer when they fill it all.
    void makeRoom();
    // Moves the unconsumed bytes to a new buffer of `capacity` bytes.
    void moveTo(std::size_t capacity, bool keepOld);
    // Keeps the error of a write that failed (or took nothing) and drops the pending output.
    void dropAfterFailedWrite(io::IoResult r);

    io::Stream& stream_;
    char* in_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    std::size_t keptEnd_ = 0; // the bytes below are a request's head, kept where they are
    // The buffer a kept head stays in when the bytes after it had to move out.
    char* kept_ = nullptr;
    std::size_t keptCapacity_ = 0;
    io::OutputBuffer out_;
    int writeError_ = 0;
};

} // namespace http
