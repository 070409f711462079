// SPDX-License-Identifier: Apache-2.0
#include "http/chunked_decoder.h"

#include <algorithm>
#include <limits>

#include "http/token.h"

namespace http {

namespace {

// Decoding is a state machine over single bytes whose place is kept in state_, size_ and
// sawDigit_, so input may be cut anywhere between calls. Each call walks the framing until it
// meets data, a final state or the end of the input, and hands back at most one run of data. The
// caller therefore loops, dropping step.consumed bytes before it calls again. The constant caps a
// chunk size at the signed 64-bit maximum.
constexpr std::uint64_t kMaxChunkSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

} // namespace

void ChunkedDecoder::endSizeLine() {
    // The size line of the last chunk is followed by the trailer instead of data.
    state_ = size_ == 0 ? State::TrailerStart : State::Data;
}

// After Done or Failed a further call takes nothing and reports the same outcome, so bytes behind
// the body stay with the caller. A byte that breaks the framing is not counted as consumed.
ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view input, std::uint64_t maxData) {
    Step step;
    std::size_t i = 0;
    auto finish = [&](State next) {
        state_ = next;
        step.consumed = i;
        step.dataOffset = i;
        step.ended = state_ == State::Done;
        step.failed = state_ == State::Failed;
        return step;
    };
    while (i < input.size() && state_ != State::Done && state_ != State::Failed) {
        char c = input[i];
        switch (state_) {
        case State::Size: {
            int digit = hexDigitValue(c);
            if (digit >= 0) {
                // Tested before multiplying, so the sum cannot wrap: 0x7ffffffffffffff followed by
                // f just reaches the cap, while 0x800000000000000 followed by 0 fails.
                if (size_ > (kMaxChunkSize - static_cast<std::uint64_t>(digit)) / 16)
                    return finish(State::Failed);
                size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
                sawDigit_ = true;
                ++i;
                break;
            }
            // Without this, a size line with no digits would pass as size 0 and end the body.
            if (!sawDigit_) return finish(State::Failed);
            state_ = State::SizeBlank;
            break; // the same byte, judged as what follows the digits
        }
        case State::SizeBlank:
            if (c == ' ' || c == '\t') {
                ++i;
            } else if (c == ';') {
                state_ = State::Extension;
                ++i;
            } else if (c == '\r') {
                state_ = State::SizeLf;
                ++i;
            } else {
                // A bare LF too: a front end that ends the line there would see the bytes after
                // it as something else than this decoder does.
                return finish(State::Failed);
            }
            break;
        case State::Extension: {
            // Extensions mean nothing here: skip to the CR that ends the line. An LF before it
            // is a bare one.
            std::string_view rest = input.substr(i);
            std::size_t end = rest.find_first_of("\r\n");
            if (end == std::string_view::npos) {
                // The line's end has not arrived: take everything and stay in this state for the
                // next call.
                i = input.size();
                break;
            }
            i += end;
            if (rest[end] == '\n') return finish(State::Failed);
            ++i;
            state_ = State::SizeLf;
            break;
        }
        case State::SizeLf:
            if (c != '\n') return finish(State::Failed);
            ++i;
            endSizeLine();
            break;
        case State::Data: {
            // With size_ 10, 4 bytes left in the input and a larger maxData, this takes 4 and
            // leaves 6 due, still in Data.
            std::uint64_t take = std::min<std::uint64_t>({size_, input.size() - i, maxData});
            // Only maxData 0 gets here, as size_ and the input left are both nonzero; the framing
            // already passed still counts as consumed.
            if (take == 0) return finish(State::Data);
            step.dataOffset = i;
            step.dataBytes = static_cast<std::size_t>(take);
            size_ -= take;
            i += step.dataBytes;
            if (size_ == 0) state_ = State::DataCr;
            // Not through finish(), which would move dataOffset past the data.
            step.consumed = i;
            return step;
        }
        case State::DataCr:
            if (c != '\r') return finish(State::Failed);
            state_ = State::DataLf;
            ++i;
            break;
        case State::DataLf:
            if (c != '\n') return finish(State::Failed);
            state_ = State::Size;
            size_ = 0;
            // Left set, it would let an empty line after this chunk count as size 0.
            sawDigit_ = false;
            ++i;
            break;
        case State::TrailerStart:
            if (c == '\n') {
                ++i;
                return finish(State::Done);
            }
            if (c == '\r') {
                state_ = State::FinalLf;
            } else if (isTokenChar(c)) {
                state_ = State::TrailerName;
            } else {
                return finish(State::Failed);
            }
            ++i;
            break;
        case State::TrailerName:
            if (c == ':') {
                state_ = State::TrailerValue;
            } else if (!isTokenChar(c)) {
                // A trailer line that ends before its colon fails here.
                return finish(State::Failed);
            }
            ++i;
            break;
        case State::TrailerValue:
            if (c == '\r') {
                state_ = State::TrailerLf;
            } else if (c == '\n') {
                state_ = State::TrailerStart;
            } else if (isValueControl(c)) {
                return finish(State::Failed);
            }
            ++i;
            break;
        case State::TrailerLf:
            if (c != '\n') return finish(State::Failed);
            state_ = State::TrailerStart;
            ++i;
            break;
        case State::FinalLf:
            if (c != '\n') return finish(State::Failed);
            ++i;
            return finish(State::Done);
        case State::Done:
        case State::Failed:
            break;
        }
    }
    // Reached when the input runs out inside the framing, with all of it consumed, or when the
    // decoder had already stopped.
    return finish(state_);
}

} // namespace http
