#pragma once
// Line and token scanning for the head reader, in one version per instruction set: the plain
// one, one with SSE4.2 and one with AVX2. All give the same answers on the same bytes; which one
// runs is chosen once, from what the CPU offers. Every version is kept so that they can be
// checked against each other (the tests and the fuzz target run each one).
//
// The versions are defined here so that a caller compiled for the same instruction set takes
// them in whole, without a call per line.

#include <immintrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "http/token.h"

namespace http::scan {

enum class Level : std::uint8_t { Scalar, Sse42, Avx2 };

namespace detail {
inline constexpr std::uint8_t kUnknownLevel = 0xFF;
// The level in use; kUnknownLevel until the first look chooses the best.
extern std::atomic<std::uint8_t> chosenLevel;
Level chooseBest();
} // namespace detail

// The version in use: the best the CPU runs, unless use() chose another. Looked at for every head,
// so it takes no call.
inline Level current() {
    std::uint8_t level = detail::chosenLevel.load(std::memory_order_relaxed);
    if (level == detail::kUnknownLevel) [[unlikely]]
        return detail::chooseBest();
    return static_cast<Level>(level);
}
// Runs `level` from now on, for every thread. False (and nothing changes) when the CPU lacks it.
bool use(Level level);
// The levels this CPU runs, the plain one first.
std::span<const Level> available();
const char* name(Level level);

// What each version offers. Bytes may be read from `readable` up to `end`, never outside.
//
// findLineEnd(readable, from, end): where the line at `from` ends: its line feed (nullptr when
// `end` comes first), and whether the line holds no control byte but a CR right before it.
//
// findHeadLines(readable, from, end, lineFeeds, most): the line feeds of a whole head from
// `from` on, up to and including its empty line, as offsets from `readable`. Returns how many;
// 0 when the head does not end before `end`, a line holds a control byte other than its line
// end, there would be more than `most`, or the first line is empty.
//
// copyCanonicalName(from, end, to, toEnd): copies the token characters at `from`, up to the
// first byte that is not one, to `to` in canonical form ("content-TYPE" -> "Content-Type"), and
// returns how many there were. `to` may be written up to `toEnd`: a wide version writes bytes
// past the token characters, which mean nothing.
struct LineEnd {
    const char* lf = nullptr;
    bool clean = false;
};

// Copies `n` bytes, fewer than a few dozen as a rule, without the cost of a call. The two ranges
// do not overlap.
inline void copyShort(char* to, const char* from, std::size_t n) {
    if (n > 32) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Whether the `size` bytes at `a` and `b` are the same, without a call for the few dozen bytes
// of a name, a path or a small map: the last words compared overlap rather than read past either
// end.
inline bool sameBytes(const char* a, const char* b, std::size_t size) {
    auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    auto half = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (size >= 8) {
        for (std::size_t i = 0; i + 8 < size; i += 8)
            if (word(a + i) != word(b + i)) return false;
        return word(a + size - 8) == word(b + size - 8);
    }
    if (size >= 4) return half(a) == half(b) && half(a + size - 4) == half(b + size - 4);
    for (std::size_t i = 0; i < size; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

namespace detail {

inline bool isControl(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// The line end once its first control byte is found at `at`: a line feed, or a CR right before
// one, leaves the line clean; any other control byte makes it unclean, and its line feed is
// looked for further on.
inline LineEnd settle(const char* at, const char* end) {
    if (*at == '\n') return {at, true};
    if (*at == '\r' && end - at > 1 && at[1] == '\n') return {at + 1, true};
    return {static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))), false};
}

// Eight bytes are read as one word, the first of them in the lowest bits.
static_assert(std::endian::native == std::endian::little);

// Marks the bytes of `word` that are below 0x20 or are DEL with their high bit. A byte after a
// marked one may be marked too (a borrow runs on), but none before the first marked one is.
inline std::uint64_t controlBytes(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    std::uint64_t del = word ^ (kOnes * 0x7F);
    return ((word - kOnes * 0x20) & ~word & kHighBits) | ((del - kOnes) & ~del & kHighBits);
}

// Token characters as two tables of 16, one for each half of a byte: a byte is a token
// character when the entries of its halves share a bit. Each high half that holds token
// characters has a bit of its own, so the tables say exactly what kTokenChars says.
struct NibbleTables {
    alignas(16) std::array<std::uint8_t, 16> high{};
    alignas(16) std::array<std::uint8_t, 16> low{};
};
inline constexpr NibbleTables kTokenNibbles = [] {
    NibbleTables t;
    int bit = 0;
    for (int high = 0; high < 16; ++high) {
        bool any = false;
        for (int low = 0; low < 16; ++low)
            any = any || kTokenChars[high * 16 + low];
        if (!any) continue;
        t.high[high] = static_cast<std::uint8_t>(1 << bit);
        for (int low = 0; low < 16; ++low)
            if (kTokenChars[high * 16 + low]) t.low[low] |= static_cast<std::uint8_t>(1 << bit);
        ++bit;
    }
    return t;
}();
static_assert([] {
    for (int c = 0; c < 256; ++c) {
        // The shuffle gives 0 for a byte with its high bit set, as the high table does for it.
        bool inTables = (kTokenNibbles.high[c >> 4] & kTokenNibbles.low[c & 15]) != 0;
        if (inTables != kTokenChars[c]) return false;
    }
    return true;
}());

inline std::size_t copyCanonicalTail(const char* from, const char* end, char* to, std::size_t n,
                                     bool capital) {
    unsigned capitalBit = capital ? 0x20 : 0;
    for (; from + n < end; ++n) {
        auto byte = static_cast<unsigned char>(from[n]);
        char lowered = kTokenLower[byte];
        if (lowered == '\0') break;
        to[n] = static_cast<char>(lowered ^ (capitalBit & kTokenCaseBit[byte]));
        capitalBit = lowered == '-' ? 0x20 : 0;
    }
    return n;
}

// Walks the line feeds of a head in blocks of a vector's width. `ControlBits::of(block)` gives,
// for the `Width` bytes at `block`, a bit for each control byte, each line feed and each CR.
struct BlockBits {
    std::uint64_t control = 0;
    std::uint64_t lf = 0;
    std::uint64_t cr = 0;
};
template <std::size_t Width, typename ControlBits>
[[gnu::always_inline]] inline std::size_t findHeadLinesIn(const char* readable, const char* from,
                                                          const char* end, std::uint32_t* lineFeeds,
                                                          std::size_t most) {
    std::size_t count = 0;
    const char* lineStart = from;
    for (const char* block = from; block < end; block += Width) {
        auto left = static_cast<std::size_t>(end - block);
        BlockBits bits;
        if (left >= Width) {
            bits = ControlBits::of(block);
        } else if (end - readable >= static_cast<std::ptrdiff_t>(Width)) {
            // The last readable block, without the bytes already seen.
            auto seen = static_cast<unsigned>(Width - left);
            bits = ControlBits::of(end - Width);
            bits.control >>= seen;
            bits.lf >>= seen;
            bits.cr >>= seen;
        } else {
            // A short input, in a block of its own padded with bytes that are not control bytes.
            alignas(32) char last[Width];
            std::memset(last, 'x', Width);
            std::memcpy(last, block, left);
            bits = ControlBits::of(last);
            bits.control &= (std::uint64_t{1} << left) - 1;
            bits.lf &= (std::uint64_t{1} << left) - 1;
            bits.cr &= (std::uint64_t{1} << left) - 1;
        }
        // A CR is fine right before a line feed, which may be the first byte of the next block.
        std::uint64_t fineCr = bits.cr & (bits.lf >> 1);
        std::uint64_t lastBit = std::uint64_t{1} << (Width - 1);
        if ((bits.cr & lastBit) && left > Width && block[Width] == '\n') fineCr |= lastBit;
        std::uint64_t other = bits.control & ~bits.lf & ~fineCr;
        // A line feed counts only before the first other control byte: that one breaks its line.
        std::uint64_t firstOther = other & (0 - other);
        std::uint64_t usable = firstOther == 0 ? bits.lf : bits.lf & (firstOther - 1);
        for (; usable != 0; usable &= usable - 1) {
            const char* p = block + std::countr_zero(usable);
            bool empty = p == lineStart || (p == lineStart + 1 && *lineStart == '\r');
            if (count == most || (empty && count == 0)) return 0;
            lineFeeds[count++] = static_cast<std::uint32_t>(p - readable);
            if (empty) return count;
            lineStart = p + 1;
        }
        if (firstOther != 0) return 0;
    }
    return 0;
}

#define HEALTHD_SSE42 __attribute__((target("sse4.2")))
#define HEALTHD_AVX2 __attribute__((target("avx2")))

// The bytes of `v` below 0x20 or equal to DEL.
HEALTHD_SSE42 inline __m128i controlMask16(__m128i v) {
    __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return _mm_or_si128(below, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
}

HEALTHD_AVX2 inline __m256i controlMask32(__m256i v) {
    __m256i below = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    return _mm256_or_si256(below, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)));
}

struct ControlBits16 {
    HEALTHD_SSE42 static BlockBits of(const char* block) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        return {static_cast<unsigned>(_mm_movemask_epi8(controlMask16(v))),
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))),
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))))};
    }
};
struct ControlBits32 {
    HEALTHD_AVX2 static BlockBits of(const char* block) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        return {static_cast<unsigned>(_mm256_movemask_epi8(controlMask32(v))),
                static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')))),
                static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))))};
    }
};

// Sixteen bytes at once: which of them are token characters, and all sixteen in canonical form
// as if each were one, with `capital` saying whether the first is at the start of a word.
struct Canonical16 {
    __m128i bytes;
    unsigned tokens; // bit i: byte i is a token character
};
HEALTHD_SSE42 inline Canonical16 canonical16(__m128i v, bool capital) {
    const __m128i lowNibble = _mm_set1_epi8(0x0F);
    __m128i highTable = _mm_load_si128(reinterpret_cast<const __m128i*>(kTokenNibbles.high.data()));
    __m128i lowTable = _mm_load_si128(reinterpret_cast<const __m128i*>(kTokenNibbles.low.data()));
    __m128i high = _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(v, 4), lowNibble));
    __m128i low = _mm_shuffle_epi8(lowTable, _mm_and_si128(v, lowNibble));
    __m128i other = _mm_cmpeq_epi8(_mm_and_si128(high, low), _mm_setzero_si128());
    auto tokens = static_cast<unsigned>(~_mm_movemask_epi8(other)) & 0xFFFF;

    // Letters in lower case, but those at the start of a word (first, or after a '-').
    __m128i fromA = _mm_sub_epi8(v, _mm_set1_epi8('A'));
    __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(fromA, _mm_set1_epi8(25)), fromA);
    __m128i froma = _mm_sub_epi8(v, _mm_set1_epi8('a'));
    __m128i lower = _mm_cmpeq_epi8(_mm_min_epu8(froma, _mm_set1_epi8(25)), froma);
    const __m128i caseBit = _mm_set1_epi8(0x20);
    __m128i lowered = _mm_or_si128(v, _mm_and_si128(upper, caseBit));
    __m128i dash = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
    __m128i start = _mm_or_si128(_mm_slli_si128(dash, 1), _mm_cvtsi32_si128(capital ? 0xFF : 0));
    __m128i letter = _mm_or_si128(upper, lower);
    __m128i raise = _mm_and_si128(_mm_and_si128(start, letter), caseBit);
    return {_mm_andnot_si128(raise, lowered), tokens};
}

// Sixteen bytes at a time while that many may be read and written, then one at a time.
HEALTHD_SSE42 inline std::size_t copyCanonicalName16(const char* from, const char* end, char* to,
                                                     char* toEnd) {
    std::size_t n = 0;
    bool capital = true;
    while (end - (from + n) >= 16 && toEnd - (to + n) >= 16) {
        Canonical16 c = canonical16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n)), capital);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n), c.bytes);
        if (c.tokens != 0xFFFF) return n + static_cast<std::size_t>(std::countr_one(c.tokens));
        n += 16;
        capital = from[n - 1] == '-';
    }
    return copyCanonicalTail(from, end, to, n, capital);
}

} // namespace detail

struct Scalar {
    static LineEnd findLineEnd(const char*, const char* from, const char* end) {
        // The line feed is a control byte too, so one pass finds both; most lines hold no other.
        const char* at = from;
        for (; end - at >= 8; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, at, 8);
            if (std::uint64_t found = detail::controlBytes(word)) {
                at += std::countr_zero(found) / 8;
                return detail::settle(at, end);
            }
        }
        while (at < end && !detail::isControl(*at))
            ++at;
        if (at == end) return {};
        return detail::settle(at, end);
    }

    static std::size_t findHeadLines(const char* readable, const char* from, const char* end,
                                     std::uint32_t* lineFeeds, std::size_t most) {
        std::size_t count = 0;
        for (const char* lineStart = from;;) {
            LineEnd lineEnd = findLineEnd(readable, lineStart, end);
            if (lineEnd.lf == nullptr || !lineEnd.clean) return 0;
            const char* p = lineEnd.lf;
            bool empty = p == lineStart || (p == lineStart + 1 && *lineStart == '\r');
            if (count == most || (empty && count == 0)) return 0;
            lineFeeds[count++] = static_cast<std::uint32_t>(p - readable);
            if (empty) return count;
            lineStart = p + 1;
        }
    }

    static std::size_t copyCanonicalName(const char* from, const char* end, char* to, char*) {
        return detail::copyCanonicalTail(from, end, to, 0, true);
    }
};

struct Sse42 {
    HEALTHD_SSE42 static LineEnd findLineEnd(const char* readable, const char* from, const char* end) {
        const char* at = from;
        for (; end - at >= 16; at += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            if (auto found = static_cast<unsigned>(_mm_movemask_epi8(detail::controlMask16(v))))
                return detail::settle(at + std::countr_zero(found), end);
        }
        if (at == end) return {};
        if (end - readable >= 16) {
            // The last sixteen readable bytes, without those already seen.
            const char* last = end - 16;
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
            auto found = static_cast<unsigned>(_mm_movemask_epi8(detail::controlMask16(v))) >> (at - last);
            if (found == 0) return {};
            return detail::settle(at + std::countr_zero(found), end);
        }
        return Scalar::findLineEnd(readable, at, end);
    }

    HEALTHD_SSE42 static std::size_t findHeadLines(const char* readable, const char* from, const char* end,
                                                   std::uint32_t* lineFeeds, std::size_t most) {
        return detail::findHeadLinesIn<16, detail::ControlBits16>(readable, from, end, lineFeeds, most);
    }

    HEALTHD_SSE42 static std::size_t copyCanonicalName(const char* from, const char* end, char* to,
                                                       char* toEnd) {
        return detail::copyCanonicalName16(from, end, to, toEnd);
    }
};

struct Avx2 {
    HEALTHD_AVX2 static LineEnd findLineEnd(const char* readable, const char* from, const char* end) {
        const char* at = from;
        for (; end - at >= 32; at += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            if (auto found = static_cast<unsigned>(_mm256_movemask_epi8(detail::controlMask32(v))))
                return detail::settle(at + std::countr_zero(found), end);
        }
        if (at == end) return {};
        if (end - readable >= 32) {
            const char* last = end - 32;
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last));
            auto found = static_cast<unsigned>(_mm256_movemask_epi8(detail::controlMask32(v))) >> (at - last);
            if (found == 0) return {};
            return detail::settle(at + std::countr_zero(found), end);
        }
        return Sse42::findLineEnd(readable, at, end);
    }

    HEALTHD_AVX2 static std::size_t findHeadLines(const char* readable, const char* from, const char* end,
                                                  std::uint32_t* lineFeeds, std::size_t most) {
        return detail::findHeadLinesIn<32, detail::ControlBits32>(readable, from, end, lineFeeds, most);
    }

    // Names are short: sixteen bytes at a time cover nearly all of them in one step.
    HEALTHD_AVX2 static std::size_t copyCanonicalName(const char* from, const char* end, char* to,
                                                      char* toEnd) {
        return detail::copyCanonicalName16(from, end, to, toEnd);
    }
};

#undef HEALTHD_SSE42
#undef HEALTHD_AVX2

} // namespace http::scan
