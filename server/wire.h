#pragma once
// A connection's two buffers over its byte stream: the 4096-byte read buffer every byte from the
// peer passes through, and the output buffer responses are framed into. Reading more from the
// stream first flushes pending output, so an answer never waits behind a read that could block.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/output_buffer.h"
#include "server/stream.h"
#include "server/task.h"

namespace server {

class Wire {
public:
    static constexpr std::size_t kReadBufferBytes = 4096;

    explicit Wire(Stream& stream) : stream_(stream) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    ~Wire();

    Stream& stream() { return stream_; }

    // Bytes read from the peer and not yet consumed.
    std::string_view buffered() const { return {in_ + inBegin_, inEnd_ - inBegin_}; }
    void consume(std::size_t bytes);

    // Flushes pending output, then reads at most `limit` more bytes into the read buffer,
    // waiting for the peer as long as it takes. A limit of 0 reports the end of the stream.
    // Once a write has failed, reports that failure instead of reading.
    Task<IoResult> fill(std::size_t limit = SIZE_MAX);
    // Waits until the peer sends something (or ends), holding no buffer meanwhile. Returns at
    // once when bytes are buffered or a write has failed.
    Task<void> waitForBytes();

    OutputBuffer& out() { return out_; }
    // Writes all pending output. False once any write has failed (the first error is kept).
    Task<bool> flush();
    int firstWriteError() const { return writeError_; }

    // Gives both buffers back to the pool when nothing is waiting in them.
    void releaseIdleBuffers();

private:
    Stream& stream_;
    char* in_ = nullptr;
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    OutputBuffer out_;
    int writeError_ = 0;
};

} // namespace server
