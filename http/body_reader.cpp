// SPDX-License-Identifier: Apache-2.0
#include "http/body_reader.h"

#include <algorithm>
#include <cstring>

#include "http/framing.h"
#include "http/wire.h"

namespace http {

io::Task<BodyRead> BodyReader::read(std::span<char> into) { return pull(into.data(), into.size(), false); }

io::Task<Discarded> BodyReader::discardWithin(std::uint64_t limit) {
    BodyRead r = co_await pull(nullptr, limit, true);
    co_return Discarded{r.ended, r.failed, r.bytes >= limit};
}

io::Task<BodyRead> BodyReader::pull(char* into, std::uint64_t limit, bool untilLimit) {
    BodyRead r;
    if (!ended_ && !failed_ && limit > 0 && armed_) {
        // Queued in front of everything else this connection sends; it leaves with the next
        // flush, which comes before any wait for the body.
        armed_ = false;
        wire_.out().append(kContinue);
    }
    while (!ended_ && !failed_ && r.bytes < limit) {
        if (!untilLimit && r.bytes > 0) break;
        std::string_view in = wire_.buffered();
        std::uint64_t want = limit - r.bytes;
        std::size_t consumed = 0;
        std::size_t dataAt = 0;
        std::size_t data = 0;
        if (framing_ == BodyFraming::Chunked) {
            // Thrown away, the framing counts as the data does: size lines, extensions and
            // trailers could otherwise be sent without end while no data comes.
            if (!into && in.size() > want) in = in.substr(0, static_cast<std::size_t>(want));
            ChunkedDecoder::Step step = chunked_.decode(in, want);
            consumed = step.consumed;
            dataAt = step.dataOffset;
            data = step.dataBytes;
            if (step.failed) failed_ = true;
            if (step.ended) ended_ = true;
        } else {
            std::uint64_t take = std::min<std::uint64_t>(in.size(), want);
            if (framing_ == BodyFraming::Length) take = std::min(take, remaining_);
            consumed = data = static_cast<std::size_t>(take);
            if (framing_ == BodyFraming::Length) {
                remaining_ -= take;
                if (remaining_ == 0) ended_ = true;
            }
        }
        if (into && data > 0) std::memcpy(into + r.bytes, in.data() + dataAt, data);
        r.bytes += into ? data : consumed;
        wire_.consume(consumed);
        if (ended_ || failed_ || consumed > 0) continue;

        io::IoResult got = co_await wire_.fill();
        if (got.failed()) {
            failed_ = true;
        } else if (got.atEnd()) {
            // Only a body that runs to the end of the connection may end with it.
            if (framing_ == BodyFraming::UntilEnd) ended_ = true;
            else failed_ = true;
        }
    }
    r.ended = ended_;
    r.failed = failed_;
    co_return r;
}

} // namespace http
