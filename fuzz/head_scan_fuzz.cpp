// Runs the head reader with each scanning version the CPU has (plain, SSE4.2, AVX2) on the same
// bytes: every version must give the same verdict, the same request and the same fields; and the
// scanners themselves must agree from a start the first byte chooses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/head_parser.h"
#include "http/scan.h"

namespace {

using http::HeadParser;
namespace scan = http::scan;

// Feeds the whole input once, through whichever scanning level was last set with `scan::use`, and
// puts the outcome into a text that can be compared across levels.
std::string parse(std::string_view input, int skip) {
    std::string storage;
    HeadParser parser(storage);
    parser.skipLeadingLineEnds(skip);
    http::Request request;
    HeadParser::Result r = parser.feed(input, request);
    std::string out = std::to_string(int(r.status)) + " " + std::to_string(r.consumed);
    if (r.status == HeadParser::Status::Error) return out + " error " + std::to_string(int(r.error));
    if (r.status == HeadParser::Status::Incomplete)
        return out + (parser.endOfStream() ? " started" : " silent");
    for (std::string_view v : {request.method, request.target, request.path, request.rawQuery, request.host})
        out.append("|").append(v);
    for (http::FieldList::Field f : request.fields)
        out.append("|").append(f.name).append(":").append(f.value);
    return out + "|" + std::to_string(request.declaredLength) + std::to_string(int(request.framing)) +
           std::to_string(request.close) + std::to_string(request.h2Preface);
}

// What one scanner made of the input. `lf` is compared as an address, so two results are
// comparable only when both scans ran over the same buffer.
struct Scanned {
    const char* lf;
    bool clean;
    std::string name;
    std::string lineFeeds;
    bool operator==(const Scanned&) const = default;
};

// Calls the scanner type directly, whatever level is in use. `from` must not exceed the input's
// size.
template <typename Scan> Scanned scanWith(std::string_view input, std::size_t from) {
    const char* b = input.data();
    scan::LineEnd end = Scan::findLineEnd(b, b + from, b + input.size());
    // The room for the name is exactly the bytes left to scan; the resize below then cuts it to
    // the count returned.
    std::string name(input.size() - from, '\0');
    std::size_t n =
        Scan::copyCanonicalName(b + from, b + input.size(), name.data(), name.data() + name.size());
    name.resize(n);
    std::uint32_t feeds[16];
    std::size_t lines = Scan::findHeadLines(b, b + from, b + input.size(), feeds, 16);
    std::string lineFeeds;
    // Only the first `lines` entries are read, since the array is not initialized. The comma keeps
    // offsets 1 and 23 apart from 12 and 3.
    for (std::size_t i = 0; i < lines; ++i)
        lineFeeds += std::to_string(feeds[i]) + ",";
    return {end.lf, end.clean, name, lineFeeds};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    int skip = (data[0] & 1) ? 4 : 0;
    std::size_t from = (data[0] >> 1) % (input.size() + 1);

    // The level outlives this call, so it is saved here and put back at the end for the next
    // input.
    const scan::Level best = scan::current();
    scan::use(scan::Level::Scalar);
    std::string expected = parse(input, skip);
    Scanned plain = scanWith<scan::Scalar>(input, from);
    // Only the listed levels are tried: running instructions that the CPU lacks would kill the
    // process.
    for (scan::Level level : scan::available()) {
        scan::use(level);
        if (parse(input, skip) != expected) __builtin_trap();
        // Starts as a copy of the plain result, so a level without a wide scanner below compares
        // equal, and only its `parse` is really tested.
        Scanned wide = plain;
        if (level == scan::Level::Sse42) wide = scanWith<scan::Sse42>(input, from);
        if (level == scan::Level::Avx2) wide = scanWith<scan::Avx2>(input, from);
        if (!(wide == plain)) __builtin_trap();
    }
    scan::use(best);
    return 0;
}
