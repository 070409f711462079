#pragma once
// Line and token scanning for the head reader, in one version per instruction set: the plain
// one, one with SSE4.2 and one with AVX2. All give the same answers on the same bytes; which one
// runs is chosen once, from what the CPU offers. Every version is kept so that they can be
// checked against each other (the tests and the fuzz target run each one).

#include <cstddef>
#include <cstdint>
#include <span>

namespace http::scan {

enum class Level : std::uint8_t { Scalar, Sse42, Avx2 };

// The version in use: the best the CPU runs, unless use() chose another.
Level current();
// Runs `level` from now on, for every thread. False (and nothing changes) when the CPU lacks it.
bool use(Level level);
// The levels this CPU runs, the plain one first.
std::span<const Level> available();
const char* name(Level level);

// Where the line at `from` ends: its line feed (nullptr when `end` comes first), and whether the
// line holds no control byte but a CR right before that line feed. A wide version may read the
// bytes between `readable` and `from` again, never any before `readable` or from `end` on.
struct LineEnd {
    const char* lf = nullptr;
    bool clean = false;
};

// Copies the token characters at the start of `from`, up to the first byte that is not one, to
// `to` in canonical form ("content-TYPE" -> "Content-Type"), and returns how many there were.
// The bytes from `from` up to `end` may all be read, and `to` up to `toEnd` all written: a wide
// version writes bytes past the token characters, which mean nothing.

struct Scalar {
    static LineEnd findLineEnd(const char* readable, const char* from, const char* end);
    static std::size_t copyCanonicalName(const char* from, const char* end, char* to, char* toEnd);
};
struct Sse42 {
    static LineEnd findLineEnd(const char* readable, const char* from, const char* end);
    static std::size_t copyCanonicalName(const char* from, const char* end, char* to, char* toEnd);
};
struct Avx2 {
    static LineEnd findLineEnd(const char* readable, const char* from, const char* end);
    static std::size_t copyCanonicalName(const char* from, const char* end, char* to, char* toEnd);
};

} // namespace http::scan
