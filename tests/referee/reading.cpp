// SPDX-License-Identifier: Apache-2.0
#include "referee/reading.h"

namespace referee {

// Cuts a stream into the pieces that both parsers are fed, and turns bytes and readings into text
// for failure messages. An empty list of cuts gives one piece, the whole stream; an empty stream
// gives none.
std::vector<std::string> piecesOf(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Skips a cut that is 0, repeated, out of order or not inside the stream, so no piece is
        // empty: "abcd" cut at 1, 1 and 3 gives "a", "bc" and "d".
        if (cut <= from || cut >= bytes.size()) continue;
        pieces.push_back(bytes.substr(from, cut - from));
        from = cut;
    }
    if (from < bytes.size()) pieces.push_back(bytes.substr(from));
    return pieces;
}

std::vector<std::size_t> everyByte(std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i)
        cuts.push_back(i);
    return cuts;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, a byte such as 0xE9 is negative, and the shift below would index
        // kHex out of range.
        auto u = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (u < 0x20 || u >= 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string describe(const Reading& reading) {
    std::string out;
    for (std::size_t i = 0; i < reading.messages.size(); ++i) {
        const Message& m = reading.messages[i];
        out += "  #" + std::to_string(i) + " " + m.method + " " + quoted(m.target) + " " +
               std::to_string(m.major) + "." + std::to_string(m.minor);
        if (!m.complete) {
            out += " (body not ended)\n";
            continue;
        }
        if (!m.keep) {
            out += " then the connection ends\n";
            continue;
        }
        out += " ends at " + std::to_string(m.end) + ", body " + quoted(m.body) + ", kept\n";
    }
    if (reading.refusal) out += "  then refused: " + *reading.refusal + "\n";
    if (out.empty()) out = "  nothing\n";
    return out;
}

} // namespace referee
