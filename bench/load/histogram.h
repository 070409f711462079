// SPDX-License-Identifier: Apache-2.0
// A latency histogram with logarithmic buckets: exact below 128 ns, then 64 buckets per power
// of two (within 1.6 % of the true value), from 0 to the largest 64-bit count of nanoseconds.
// Recording is an increment; each thread keeps its own and they are merged at the end.

#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace bench::load {

class Histogram {
  public:
    void record(uint64_t ns) {
        ++counts_[index(ns)];
        ++total_;
        if (ns > max_) max_ = ns;
    }

    void merge(const Histogram& other) {
        for (size_t i = 0; i < counts_.size(); ++i)
            counts_[i] += other.counts_[i];
        total_ += other.total_;
        if (other.max_ > max_) max_ = other.max_;
    }

    uint64_t count() const { return total_; }
    uint64_t max() const { return max_; }

    // The smallest recorded value that at least `percent` % of the records do not exceed,
    // rounded up to its bucket's top (0 when nothing was recorded).
    uint64_t percentile(double percent) const {
        if (total_ == 0) return 0;
        auto wanted = static_cast<uint64_t>(static_cast<double>(total_) * percent / 100.0 + 0.999999);
        if (wanted == 0) wanted = 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= wanted) return top(i) < max_ ? top(i) : max_;
        }
        return max_;
    }

  private:
    static constexpr unsigned kLinearBits = 7;
    static constexpr unsigned kHalf = 1u << (kLinearBits - 1);
    static constexpr size_t kBuckets = (64 - kLinearBits + 1) * kHalf + kHalf * 2;

    // Below 128: the value itself. Above: 64 * shift + the value's top 7 bits (64..127), where
    // shift drops the bits below them.
    static size_t index(uint64_t v) {
        if (v < 2 * kHalf) return static_cast<size_t>(v);
        unsigned shift = static_cast<unsigned>(std::bit_width(v)) - kLinearBits;
        return size_t{kHalf} * shift + static_cast<size_t>(v >> shift);
    }

    static uint64_t top(size_t i) {
        if (i < 2 * kHalf) return i;
        size_t shift = i / kHalf - 1;
        uint64_t mantissa = i % kHalf + kHalf;
        return ((mantissa + 1) << shift) - 1;
    }

    std::array<uint64_t, kBuckets> counts_{};
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};

} // namespace bench::load
