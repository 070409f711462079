// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "http/request.h"

namespace http {

namespace {

const char* lineEnd(const char* at, const char* end) {
    const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    return lf == nullptr ? end : static_cast<const char*>(lf);
}

// A record "Name:value\n" belongs to `name` when the name is followed by its colon. A removed
// record starts with a NUL, which no name does, so it never matches.
bool hasName(const char* record, const char* lf, std::string_view name) {
    return static_cast<std::size_t>(lf - record) > name.size() && record[name.size()] == ':' &&
           std::memcmp(record, name.data(), name.size()) == 0;
}

} // namespace

FieldList::Field FieldList::Iterator::operator*() const {
    const char* lf = lineEnd(at_, end_);
    const void* found = std::memchr(at_, ':', static_cast<std::size_t>(lf - at_));
    const char* colon = found == nullptr ? lf : static_cast<const char*>(found);
    std::string_view name(at_, static_cast<std::size_t>(colon - at_));
    std::string_view value;
    if (colon != lf) value = {colon + 1, static_cast<std::size_t>(lf - colon - 1)};
    return {name, value};
}

FieldList::Iterator& FieldList::Iterator::operator++() {
    const char* lf = lineEnd(at_, end_);
    at_ = lf == end_ ? end_ : lf + 1;
    skipRemoved();
    return *this;
}

void FieldList::Iterator::skipRemoved() {
    // A removed record keeps its bytes (views of its value stay valid) but starts with a NUL,
    // which no name can hold.
    while (at_ != end_ && *at_ == '\0') {
        const char* lf = lineEnd(at_, end_);
        at_ = lf == end_ ? end_ : lf + 1;
    }
}

std::optional<std::string_view> FieldList::scanFirst(std::string_view name) const {
    for (Field field : *this)
        if (field.name == name) return field.value;
    return std::nullopt;
}

std::size_t FieldList::scanCount(std::string_view name) const {
    std::size_t n = 0;
    for (Field field : *this)
        if (field.name == name) ++n;
    return n;
}

void FieldList::removeAll(std::string_view name) {
    if (std::size_t slot = knownSlot(name); slot < kKnownNames) {
        KnownField& known = known_[slot];
        // The first record of the name is where a scan would find the first of them.
        if (known.count == 1)
            records_[known.record] = '\0';
        else if (known.count > 1)
            removeFrom(records_ + known.record, name);
        known.count = 0;
        return;
    }
    removeFrom(records_, name);
}

void FieldList::removeRepeats(std::string_view name) {
    char* end = records_ + size_;
    char* after = end;
    if (std::size_t slot = knownSlot(name); slot < kKnownNames) {
        KnownField& known = known_[slot];
        if (known.count < 2) return;
        after = records_ + known.record + name.size() + 1 + known.valueLength + 1;
        known.count = 1;
    } else {
        for (char* at = records_; at < end;) {
            char* lf = const_cast<char*>(lineEnd(at, end));
            if (hasName(at, lf, name)) {
                after = lf + 1;
                break;
            }
            at = lf + 1;
        }
    }
    if (after < end) removeFrom(after, name);
}

void FieldList::removeFrom(char* at, std::string_view name) {
    char* end = records_ + size_;
    while (at < end) {
        char* lf = const_cast<char*>(lineEnd(at, end));
        if (hasName(at, lf, name)) *at = '\0';
        at = lf + 1;
    }
}

} // namespace http
