// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request body reader. It yields exactly the bytes of its own body and then the end, so the
// next request on the connection stays intact in the read buffer. Reads have no time limit.

#include <cstddef>
#include <cstdint>
#include <span>

#include "http/chunked_decoder.h"
#include "http/request.h"
#include "io/task.h"

namespace http {

class Wire;

struct BodyRead {
    // Body bytes read; when thrown away, every byte taken from the peer, chunk framing included.
    std::size_t bytes = 0;
    bool ended = false;  // the body has been read to its end
    bool failed = false; // the connection ended early, failed, or the chunked framing is bad
};

// What became of a body thrown away within a limit.
struct Discarded {
    bool ended = false;
    bool failed = false;
    bool overLimit = false; // every byte the limit allowed was taken, whether or not the body ended there
};

class BodyReader {
  public:
    BodyReader(Wire& wire, BodyFraming framing, std::int64_t declaredLength)
        : wire_(wire), framing_(framing),
          remaining_(framing == BodyFraming::Length ? static_cast<std::uint64_t>(declaredLength) : 0),
          ended_(framing == BodyFraming::None || (framing == BodyFraming::Length && remaining_ == 0)) {}

    // "Expect: 100-continue": the first read sends the interim 100 answer before reading.
    void armContinue() { armed_ = true; }
    // Once a response has begun, the interim answer is never sent.
    void disarmContinue() { armed_ = false; }

    // Reads up to `into.size()` body bytes into `into`.
    io::Task<BodyRead> read(std::span<char> into);
    // Reads and throws away the rest of the body, straight from the read buffer, taking at most
    // `limit` bytes from the peer: a chunked body's size lines, extensions and trailer count as its
    // data. Every caller that throws a body away goes through here, with its own limit.
    io::Task<Discarded> discardWithin(std::uint64_t limit);
    // Whether the declared length still to come is more than `bytes`: known without reading.
    bool declaredOver(std::uint64_t bytes) const {
        return framing_ == BodyFraming::Length && remaining_ > bytes;
    }

    bool atEnd() const { return ended_; }
    bool failed() const { return failed_; }
    BodyFraming framing() const { return framing_; }
    // Bytes of a declared length not read yet.
    std::uint64_t remaining() const { return remaining_; }

  private:
    io::Task<BodyRead> pull(char* into, std::uint64_t limit, bool untilLimit);

    Wire& wire_;
    BodyFraming framing_;
    std::uint64_t remaining_ = 0;
    ChunkedDecoder chunked_;
    bool armed_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

} // namespace http
