// SPDX-License-Identifier: Apache-2.0
#include "http/header_map.h"

#include <algorithm>
#include <functional>

namespace http {

void HeaderMap::erase(std::size_t at) {
    std::size_t size = 0;
    fieldAt(at, size);
    --count_;
    std::memmove(records_ + at, records_ + at + size, used_ - at - size);
    used_ -= size;
}

void HeaderMap::append(std::string_view name, std::string_view value) {
    const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(name.size()),
                                    static_cast<std::uint32_t>(value.size())};
    std::size_t size = kSizes + name.size() + value.size();
    std::size_t room = records_ == inline_ ? kInlineBytes : heap_.size();
    if (used_ + size > room) {
        // The heap's room grows as a string does, by doubling.
        if (records_ == inline_) heap_.assign(inline_, used_);
        heap_.resize(std::max(2 * room, used_ + size));
        records_ = heap_.data();
    }
    char* record = records_ + used_;
    used_ += size;
    ++count_;
    std::memcpy(record, sizes, kSizes);
    char* stored = record + kSizes;
    // A name that is not a token is kept as it came.
    if (canonicalizeToken(name.data(), name.size(), stored) != name.size())
        std::memcpy(stored, name.data(), name.size());
    std::memcpy(stored + name.size(), value.data(), value.size());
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
    records_ = inline_;
    used_ = 0;
    count_ = 0;
}

std::size_t HeaderMap::framedSize() const {
    // "Name: value\r\n" takes four bytes besides the name and the value, a record eight.
    return used() - count_ * (kSizes - 4);
}

} // namespace http
