// SPDX-License-Identifier: Apache-2.0
#include "http/header_map.h"

#include <functional>

namespace http {

void HeaderMap::erase(std::size_t at) {
    std::size_t size = 0;
    fieldAt(at, size);
    --count_;
    if (!heap_.empty()) {
        heap_.erase(at, size);
        return;
    }
    std::memmove(inline_ + at, inline_ + at + size, inlineUsed_ - at - size);
    inlineUsed_ -= size;
}

void HeaderMap::append(std::string_view name, std::string_view value) {
    const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(name.size()),
                                    static_cast<std::uint32_t>(value.size())};
    std::size_t size = kSizes + name.size() + value.size();
    char* record;
    if (heap_.empty() && inlineUsed_ + size <= kInlineBytes) {
        record = inline_ + inlineUsed_;
        inlineUsed_ += size;
    } else {
        if (heap_.empty()) {
            heap_.assign(inline_, inlineUsed_);
            inlineUsed_ = 0;
        }
        heap_.resize(heap_.size() + size);
        record = heap_.data() + heap_.size() - size;
    }
    ++count_;
    std::memcpy(record, sizes, kSizes);
    char* stored = record + kSizes;
    std::memcpy(stored, name.data(), name.size());
    std::memcpy(stored + name.size(), value.data(), value.size());
    // A name that is not a token is kept as it came.
    if (canonicalizeTokenPrefix(stored, name.size()) != name.size())
        std::memcpy(stored, name.data(), name.size());
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    const char* first = bytes();
    const char* end = first + used();
    auto ours = [first, end](std::string_view text) {
        return std::less_equal<const char*>()(first, text.data()) &&
               std::less<const char*>()(text.data(), end);
    };
    if (ours(name) || ours(value)) [[unlikely]] {
        // Views of this map's own bytes, which are about to move.
        std::string copies[2] = {std::string(name), std::string(value)};
        set(copies[0], copies[1]);
        return;
    }
    if (std::size_t at = find(name); at != kNone) erase(at);
    append(name, value);
}

void HeaderMap::clear() {
    heap_.clear();
    inlineUsed_ = 0;
    count_ = 0;
}

std::size_t HeaderMap::framedSize() const {
    // "Name: value\r\n" takes four bytes besides the name and the value, a record eight.
    return used() - count_ * (kSizes - 4);
}

} // namespace http
