// SPDX-License-Identifier: Apache-2.0
// Decodes the body whole and in two pieces split where the first byte says, the second time with
// a small data limit: both must give the same data and the same end, and no step may claim more
// than it was given.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http/chunked_decoder.h"

namespace {

std::string decode(std::string_view first, std::string_view second, std::uint64_t maxData) {
    http::ChunkedDecoder decoder;
    std::string out;
    std::size_t consumed = 0;
    for (std::string_view piece : {first, second}) {
        while (!piece.empty()) {
            http::ChunkedDecoder::Step step = decoder.decode(piece, maxData);
            if (step.consumed > piece.size() || step.dataOffset + step.dataBytes > step.consumed ||
                step.dataBytes > maxData || (step.consumed == 0 && !step.ended && !step.failed))
                __builtin_trap();
            out.append(piece.substr(step.dataOffset, step.dataBytes));
            consumed += step.consumed;
            piece.remove_prefix(step.consumed);
            if (step.ended) return out + "|ended " + std::to_string(consumed);
            if (step.failed) return out + "|failed";
        }
    }
    return out + "|more " + std::to_string(consumed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t split = data[0] % (input.size() + 1);
    std::uint64_t maxData = (data[0] & 7) + 1;
    std::string whole = decode(input, {}, std::numeric_limits<std::uint64_t>::max());
    if (whole != decode(input.substr(0, split), input.substr(split), maxData)) __builtin_trap();
    return 0;
}
