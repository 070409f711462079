// SPDX-License-Identifier: Apache-2.0
// The referee under the fuzzer: a peer's bytes, split into pieces, read by the server (its real
// connection and router) and by llhttp; any disagreement that no deliberate difference explains,
// or a server that reads the same bytes differently in other pieces, traps.
//
// Byte 0 picks the split and the mode. Its low two bits: 0 the whole stream in one piece, 1
// byte by byte, 2 pieces of the size byte 1 gives (plus one), 3 pieces whose sizes follow (byte
// 1 holds their count, up to 15, then one byte each, plus one). Bit 7 set: the rest describes
// pipelined requests that the harness writes out from pieces (methods, targets, versions, Host,
// Connection, Expect, Content-Length and Transfer-Encoding variants, bodies framed right or
// wrong); clear: the rest is what the peer sends.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "input_cursor.h"
#include "referee/agreement.h"

namespace {

// The remainder keeps the index in range for any byte, so a table can grow or shrink freely. An
// entry listed twice is picked more often.
template <typename T, std::size_t N> const T& pick(const T (&options)[N], std::uint8_t b) {
    return options[b % N];
}

// Splits `data` into chunks of one size, the last one shorter if need be: style 7 gives 1 + 7 % 5
// = 3, so 8 bytes become chunks of 3, 3 and 2. The size comes from the whole style value, so the
// flag bits sway it too.
std::string chunkedBody(std::string_view data, std::uint8_t style) {
    std::string out;
    std::size_t at = 0;
    std::size_t size = 1 + style % 5;
    while (at < data.size()) {
        std::size_t n = std::min(size, data.size() - at);
        char line[32];
        std::snprintf(line, sizeof line, (style & 0x08) ? "%zX" : "%zx", n);
        out += line;
        if (style & 0x10) out += ";ext=\"v\"";
        out += (style & 0x20) ? "\n" : "\r\n";
        out.append(data.substr(at, n));
        at += n;
        // The stray X takes the place where the CR LF is due, after the last chunk only, so the
        // chunks before it stay well formed. With empty data no chunk is written and the body
        // stays valid.
        out += (style & 0x40) && at == data.size() ? "X\r\n" : "\r\n";
    }
    out += "0\r\n";
    if (style & 0x80) out += "Trailer: t\r\n";
    out += "\r\n";
    return out;
}

// Writes up to eight requests one after another, each steered by four bytes, and stops early when
// the input runs out. The same input gives the same stream, so a trap can be replayed.
std::string structured(InputCursor in) {
    static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",   "PUT",
                                                    "OPTIONS", "CONNECT", "DELETE", "PRI"};
    static constexpr std::string_view kTargets[] = {
        "/health", "/nothing?q=1", "*",    "http://h/health", "h:443", "/a/../health", "//x",
        "/%2e",    "?x",           "/a b", "https://h:8/",    "/"};
    // HTTP/1.1 fills three of the eight places and HTTP/1.0 two, so most requests have a version
    // whose framing matters.
    static constexpr std::string_view kVersions[] = {"HTTP/1.1", "HTTP/1.0", "HTTP/1.2", "HTTP/2.0",
                                                     "HTTP/0.9", "HTTP/1.1", "HTTP/1.1", "HTTP/1.0"};
    // Besides plain values, the table has a missing, a repeated, an empty and a folded Host, and
    // one with a space inside.
    static constexpr std::string_view kHosts[] = {"Host: h\r\n",
                                                  "",
                                                  "Host: h\r\nHost: h\r\n",
                                                  "Host: a b\r\n",
                                                  "Host: h:8080\r\n",
                                                  "Host:\r\n",
                                                  "Host: h\r\n",
                                                  "Host: [::1]\r\n",
                                                  "Host: h\r\n\tx\r\n",
                                                  "host: H\r\n"};
    static constexpr std::string_view kConnections[] = {"",
                                                        "Connection: close\r\n",
                                                        "Connection: keep-alive\r\n",
                                                        "Connection: keep-alive, close\r\n",
                                                        "Connection: Upgrade\r\nUpgrade: websocket\r\n",
                                                        "Connection: close, x\r\n",
                                                        "Connection: keep-alive\r\nConnection: close\r\n",
                                                        "",
                                                        "Connection: KEEP-ALIVE\r\n",
                                                        ""};
    static constexpr std::string_view kExpects[] = {
        "", "Expect: 100-continue\r\n", "Expect: later\r\n", "", "Expect:\r\n", ""};
    std::string out;
    for (int record = 0; record < 8 && !in.empty(); ++record) {
        std::uint8_t a = in.byte();
        std::uint8_t b = in.byte();
        // This byte serves four choices with overlapping bits, so they are not independent: 0x80
        // gives a bare LF, "Connection: KEEP-ALIVE" (128 % 10 = 8) and "Expect: later" (8 % 6 =
        // 2).
        std::uint8_t c = in.byte();
        std::uint8_t d = in.byte();
        // Used for the request line and the blank line that ends the head; the fields between them
        // keep their own CR LF.
        std::string_view eol = (c & 0x80) ? "\n" : "\r\n";
        std::string head = std::string(pick(kMethods, a)) + " " + std::string(pick(kTargets, a >> 3)) + " " +
                           std::string(pick(kVersions, b)) + std::string(eol);
        head += pick(kHosts, b >> 3);
        head += pick(kConnections, c);
        head += pick(kExpects, c >> 4);
        if (c & 0x40) {
            // A field of the peer's own bytes.
            std::string raw(in.bytes(in.byte() % 24));
            head += raw + "\r\n";
        }
        // Taken before the framing is chosen, so these bytes are used up even when case 0 writes
        // no body.
        std::string data(in.bytes(in.byte() % 40));
        std::string body;
        std::string length = std::to_string(data.size());
        // The low four bits choose the framing; the chunked cases use the high four as the style.
        switch (d % 16) {
        case 0:
            break;
        case 1:
            head += "Content-Length: " + length + "\r\n";
            body = data;
            break;
        // Declares more than it writes: with 10 bytes of data only 5 follow, and the first 5 bytes
        // of the next request fall inside the declared length.
        case 2:
            head += "Content-Length: " + length + "\r\n";
            body = data.substr(0, data.size() / 2);
            break;
        case 3:
            head += "Content-Length:\r\n";
            body = data;
            break;
        case 4:
            head += "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n";
            body = data;
            break;
        // The two lengths always differ: 12 bytes of data give 12 and 112.
        case 5:
            head += "Content-Length: " + length + "\r\nContent-Length: 1" + length + "\r\n";
            body = data;
            break;
        // The value stands on a continuation line, which tests how each reader treats folding.
        case 6:
            head += "Content-Length:\r\n " + length + "\r\n";
            body = data;
            break;
        case 7:
            head += "Transfer-Encoding: chunked\r\n";
            body = chunkedBody(data, d >> 4);
            break;
        // The length counts the bare data, not the chunked bytes, so the two framings end the body
        // at different places.
        case 8:
            head += "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n";
            body = chunkedBody(data, d >> 4);
            break;
        // The data is not compressed; only the chunked coding is really applied.
        case 9:
            head += "Transfer-Encoding: gzip, chunked\r\n";
            body = chunkedBody(data, d >> 4);
            break;
        case 10:
            head += "Transfer-Encoding:\r\n chunked\r\n";
            body = chunkedBody(data, d >> 4);
            break;
        // Bit 0x40 asks chunkedBody for the broken ending, whatever the style.
        case 11:
            head += "Transfer-Encoding: chunked\r\n";
            body = chunkedBody(data, (d >> 4) | 0x40);
            break;
        case 12:
            head += "Content-Length: +" + length + "\r\n";
            body = data;
            break;
        case 13:
            head += "Transfer-Encoding: Chunked\r\nTransfer-Encoding: chunked\r\n";
            body = chunkedBody(data, d >> 4);
            break;
        case 14:
            head += "Content-Length: " + length + " \r\n";
            body = data;
            break;
        // The extra CR LF lies beyond the declared length, so it stands in front of the next
        // request line.
        case 15:
            head += "Content-Length: " + length + "\r\n";
            body = data + "\r\n";
            break;
        }
        out += head + std::string(eol) + body;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    InputCursor in{data + 1, size - 1};
    std::vector<std::size_t> gaps;
    switch (data[0] & 3) {
    case 0:
        break;
    case 1:
        gaps.push_back(1);
        break;
    case 2:
        // The added one gives sizes from 1 to 256; a gap of 0 would let the loop that builds the
        // cuts stand still.
        gaps.push_back(std::size_t{in.byte()} + 1);
        break;
    case 3:
        // A count of 0 leaves no gaps, and the stream then goes in one piece as in mode 0.
        for (int n = in.byte() % 16; n > 0; --n)
            gaps.push_back(std::size_t{in.byte()} + 1);
        break;
    }
    // The cursor is already past the bytes that described the split, so they are not part of the
    // stream.
    std::string bytes = (data[0] & 0x80) ? structured(in) : std::string(in.bytes(in.n));
    // The gaps repeat to the end of the stream.
    std::vector<std::size_t> cuts;
    // Cuts are offsets from the start of the stream, strictly rising: gaps 3 and 2 over 10 bytes
    // give 3, 5 and 8. A cut at 10 is dropped, since nothing would follow it. The test for empty
    // gaps also keeps the remainder from dividing by zero.
    for (std::size_t at = 0, i = 0; !gaps.empty();) {
        at += gaps[i++ % gaps.size()];
        if (at >= bytes.size()) break;
        cuts.push_back(at);
    }
    referee::Verdict verdict = referee::checkFraming(bytes, cuts);
    if (!verdict.agrees()) {
        // Printed first, because the trap ends the process at once.
        std::fprintf(stderr, "%s", verdict.explain(bytes).c_str());
        __builtin_trap();
    }
    return 0;
}
