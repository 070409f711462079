#include "http/scan.h"

#include <immintrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "http/token.h"

namespace http::scan {

namespace {

constexpr std::uint8_t kUnknown = 0xFF;
std::atomic<std::uint8_t> chosen{kUnknown};

Level best() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Level::Avx2;
    if (__builtin_cpu_supports("sse4.2")) return Level::Sse42;
    return Level::Scalar;
}

bool isControl(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// The line end once its first control byte is found at `at`: a line feed, or a CR right before
// one, leaves the line clean; any other control byte makes it unclean, and its line feed is
// looked for further on.
LineEnd settle(const char* at, const char* end) {
    if (*at == '\n') return {at, true};
    if (*at == '\r' && end - at > 1 && at[1] == '\n') return {at + 1, true};
    return {static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))), false};
}

// Eight bytes are read as one word, the first of them in the lowest bits.
static_assert(std::endian::native == std::endian::little);

// Marks the bytes of `word` that are below 0x20 or are DEL with their high bit. A byte after a
// marked one may be marked too (a borrow runs on), but none before the first marked one is.
std::uint64_t controlBytes(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    std::uint64_t del = word ^ (kOnes * 0x7F);
    return ((word - kOnes * 0x20) & ~word & kHighBits) | ((del - kOnes) & ~del & kHighBits);
}

// Token characters as two tables of 16, one for each half of a byte: a byte is a token
// character when the entries of its halves share a bit. Each high half that holds token
// characters has a bit of its own, so the tables say exactly what kTokenChars says.
struct NibbleTables {
    std::array<std::uint8_t, 16> high{};
    std::array<std::uint8_t, 16> low{};
};
constexpr NibbleTables kTokenNibbles = [] {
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

// Sixteen bytes at once: how many token characters lead `v`, and all sixteen in canonical form
// as if each were one, with `capital` saying whether the first is at the start of a word.
struct Canonical16 {
    __m128i bytes;
    unsigned tokens; // bit i: byte i is a token character
};
HEALTHD_SSE42 inline Canonical16 canonical16(__m128i v, bool capital) {
    const __m128i lowNibble = _mm_set1_epi8(0x0F);
    __m128i highTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTokenNibbles.high.data()));
    __m128i lowTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTokenNibbles.low.data()));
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

// The wide versions of copyCanonicalName, sixteen bytes at a time while that many may be read
// and written.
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
    // The last bytes one at a time.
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

} // namespace

Level current() {
    std::uint8_t level = chosen.load(std::memory_order_relaxed);
    if (level == kUnknown) {
        level = static_cast<std::uint8_t>(best());
        chosen.store(level, std::memory_order_relaxed);
    }
    return static_cast<Level>(level);
}

std::span<const Level> available() {
    static const std::array<Level, 3> kAll = {Level::Scalar, Level::Sse42, Level::Avx2};
    static const std::size_t count = static_cast<std::size_t>(best()) + 1;
    return {kAll.data(), count};
}

bool use(Level level) {
    if (static_cast<std::size_t>(level) >= available().size()) return false;
    chosen.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
    return true;
}

const char* name(Level level) {
    switch (level) {
    case Level::Scalar:
        return "scalar";
    case Level::Sse42:
        return "sse4.2";
    case Level::Avx2:
        return "avx2";
    }
    return "?";
}

LineEnd Scalar::findLineEnd(const char*, const char* from, const char* end) {
    // The line feed is a control byte too, so one pass finds both; most lines hold no other.
    const char* at = from;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        if (std::uint64_t found = controlBytes(word)) {
            at += std::countr_zero(found) / 8;
            return settle(at, end);
        }
    }
    while (at < end && !isControl(*at))
        ++at;
    if (at == end) return {};
    return settle(at, end);
}

std::size_t Scalar::copyCanonicalName(const char* from, const char* end, char* to, char*) {
    std::size_t n = 0;
    unsigned capital = 0x20;
    for (; from + n < end; ++n) {
        auto byte = static_cast<unsigned char>(from[n]);
        char lowered = kTokenLower[byte];
        if (lowered == '\0') break;
        to[n] = static_cast<char>(lowered ^ (capital & kTokenCaseBit[byte]));
        capital = lowered == '-' ? 0x20 : 0;
    }
    return n;
}

HEALTHD_SSE42 LineEnd Sse42::findLineEnd(const char* readable, const char* from, const char* end) {
    const char* at = from;
    for (; end - at >= 16; at += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        if (auto found = static_cast<unsigned>(_mm_movemask_epi8(controlMask16(v))))
            return settle(at + std::countr_zero(found), end);
    }
    if (at == end) return {};
    if (end - readable >= 16) {
        // The last sixteen readable bytes, without those already seen.
        const char* last = end - 16;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
        auto found = static_cast<unsigned>(_mm_movemask_epi8(controlMask16(v))) >> (at - last);
        if (found == 0) return {};
        return settle(at + std::countr_zero(found), end);
    }
    return Scalar::findLineEnd(readable, at, end);
}

HEALTHD_SSE42 std::size_t Sse42::copyCanonicalName(const char* from, const char* end, char* to, char* toEnd) {
    return copyCanonicalName16(from, end, to, toEnd);
}

HEALTHD_AVX2 LineEnd Avx2::findLineEnd(const char* readable, const char* from, const char* end) {
    const char* at = from;
    for (; end - at >= 32; at += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        if (auto found = static_cast<unsigned>(_mm256_movemask_epi8(controlMask32(v))))
            return settle(at + std::countr_zero(found), end);
    }
    if (at == end) return {};
    if (end - readable >= 32) {
        const char* last = end - 32;
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last));
        auto found = static_cast<unsigned>(_mm256_movemask_epi8(controlMask32(v))) >> (at - last);
        if (found == 0) return {};
        return settle(at + std::countr_zero(found), end);
    }
    return Sse42::findLineEnd(readable, at, end);
}

HEALTHD_AVX2 std::size_t Avx2::copyCanonicalName(const char* from, const char* end, char* to, char* toEnd) {
    // Names are short: sixteen bytes at a time cover nearly all of them in one step.
    return copyCanonicalName16(from, end, to, toEnd);
}

} // namespace http::scan
