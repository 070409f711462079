/*
 * Picks which scanner version runs and keeps that choice in one process-wide atomic. The first
 * lookup through current() stores the best level the CPU reports, while use() can replace it with
 * another supported one.
 */
#include "http/scan.h"

#include <array>
#include <atomic>

namespace http::scan {

namespace {

Level best() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Level::Avx2;
    if (__builtin_cpu_supports("sse4.2")) return Level::Sse42;
    return Level::Scalar;
}

} // namespace

std::atomic<std::uint8_t> detail::chosenLevel{detail::kUnknownLevel};

Level detail::chooseBest() {
    Level level = best();
    // Relaxed order is enough: the level is a lone value that publishes no other data.
    chosenLevel.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
    return level;
}

std::span<const Level> available() {
    static const std::array<Level, 3> kAll = {Level::Scalar, Level::Sse42, Level::Avx2};
    // Enumerator values double as indexes into kAll, so both must keep the same ascending order:
    // with Sse42 as best, 1 + 1 gives Scalar and Sse42.
    static const std::size_t count = static_cast<std::size_t>(best()) + 1;
    return {kAll.data(), count};
}

bool use(Level level) {
    if (static_cast<std::size_t>(level) >= available().size()) return false;
    detail::chosenLevel.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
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

} // namespace http::scan
