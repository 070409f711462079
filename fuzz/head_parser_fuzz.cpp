// SPDX-License-Identifier: Apache-2.0
// Feeds the head whole and in two pieces split where the first byte says, as a read buffer
// gathers them: both must agree, no step may take more than it was given, and an accepted
// request's views lie in the head (the path may be decoded into the reader's own buffer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/head_parser.h"

namespace {

using http::HeadParser;

std::string parse(std::string_view first, std::string_view second, int skip) {
    HeadParser parser;
    parser.restart(skip);
    http::Request request;
    std::string head;
    for (std::string_view piece : {first, second}) {
        head.append(piece);
        HeadParser::Result r = parser.feed(head, request);
        if (r.consumed > head.size()) __builtin_trap();
        if (r.status == HeadParser::Status::Error)
            return "error " + std::to_string(int(r.error)) + " " + std::to_string(r.consumed);
        if (r.status == HeadParser::Status::Incomplete) {
            if (r.consumed != 0) __builtin_trap();
            continue;
        }
        auto inStorage = [&](std::string_view v) {
            return v.empty() || (v.data() >= head.data() && v.data() + v.size() <= head.data() + head.size());
        };
        std::string out = "done " + std::to_string(r.consumed);
        for (std::string_view v :
             {request.method, request.target, request.path, request.rawQuery, request.host}) {
            if (!inStorage(v) && v.data() != request.path.data()) __builtin_trap();
            out.append("|").append(v);
        }
        for (http::FieldList::Field f : request.fields) {
            if (!inStorage(f.name) || !inStorage(f.value) || f.name.empty()) __builtin_trap();
            out.append("|").append(f.name).append(":").append(f.value);
        }
        return out + "|" + std::to_string(request.declaredLength) + std::to_string(int(request.framing)) +
               std::to_string(request.close) + std::to_string(request.h2Preface);
    }
    return parser.endOfStream() ? "started" : "silent";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    int skip = (data[0] & 1) ? 4 : 0;
    // The low bit has already chosen `skip`, so the other seven choose the split, from 0 to the
    // input's size: either piece may be empty. With a first byte of 11 and 3 bytes of input, 5 % 4
    // splits after byte 1.
    std::size_t split = (data[0] >> 1) % (input.size() + 1);
    if (parse(input, {}, skip) != parse(input.substr(0, split), input.substr(split), skip)) __builtin_trap();
    return 0;
}
