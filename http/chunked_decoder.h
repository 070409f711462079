// SPDX-License-Identifier: Apache-2.0
#pragma once
// Decoder for the chunked transfer coding of a request body, as a function over bytes: chunk
// size in hexadecimal, extensions ignored, the data, CR LF, and after the last chunk the trailer
// lines up to an empty line. A chunk-size line (the last one too) and the data of a chunk end
// in exactly CR LF; trailer lines, like head lines, end with LF, optionally preceded by CR.
// Trailer fields are checked, not kept.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class ChunkedDecoder {
public:
    struct Step {
        std::size_t consumed = 0;  // input bytes taken, framing and data alike
        std::size_t dataOffset = 0; // where in the input the data bytes of this step begin
        std::size_t dataBytes = 0;  // body bytes in input[dataOffset, dataOffset + dataBytes)
        bool ended = false;         // the last chunk and the trailer are complete
        bool failed = false;        // the framing is malformed
    };

    // Decodes from `input` up to the end of the first run of data bytes (at most `maxData` of
    // them), or to the end of the input, whichever comes first.
    Step decode(std::string_view input, std::uint64_t maxData);

    bool ended() const { return state_ == State::Done; }

private:
    enum class State : std::uint8_t {
        Size,      // hex digits of the chunk size
        SizeBlank, // spaces or tabs after the size
        Extension, // after ';', up to the CR that ends the line
        SizeLf,    // CR seen, LF due
        Data,
        DataCr,
        DataLf,
        TrailerStart, // start of a trailer line, or of the final empty line
        TrailerName,  // inside a trailer field's name
        TrailerValue, // after the trailer field's colon
        TrailerLf,    // CR seen in a trailer line, LF due
        FinalLf,      // CR of the final empty line seen, LF due
        Done,
        Failed,
    };

    // After the LF of a chunk-size line.
    void endSizeLine();

    State state_ = State::Size;
    std::uint64_t size_ = 0; // the chunk size while it is read, then the data bytes still due
    bool sawDigit_ = false;
};

} // namespace http
