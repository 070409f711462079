// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fuzzer's input read front to back by the targets that build requests from it: past its end,
// every byte reads as 0 and every run of bytes as empty, so any input describes something.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct InputCursor {
    const std::uint8_t* p;
    std::size_t n;
    bool empty() const { return n == 0; }
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::string_view bytes(std::size_t want) {
        std::size_t k = std::min(want, n);
        std::string_view s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
};
