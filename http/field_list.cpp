// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "http/request.h"
#include "http/token.h"

namespace http {

// Finds header fields in the raw lines of a request head and hands out views into that head, not
// copies. A name is matched without regard to case against the known names first; a hit goes to
// the overload for that name, and any other name is sought by walking the lines. The walk uses the
// iterator, whose settle() moves on to the next line that may be shown.
std::optional<FieldList::KnownName> FieldList::knownName(std::string_view name) {
    for (std::size_t i = 0; i < kKnownNames; ++i)
        if (equalsIgnoreCase(name, kKnownNameTexts[i])) return static_cast<KnownName>(i);
    return std::nullopt;
}

// With only repeats hidden, the line whose offset the index recorded stays visible, and others of
// that name do not: of two equal Content-Length lines the second is passed over. The test compares
// addresses, so `line` must point into this list.
bool FieldList::isHidden(std::string_view name, const char* line) const {
    std::optional<KnownName> known = knownName(name);
    if (!known) return false;
    if ((hidden_ & bit(*known)) != 0) return true;
    return (repeatsHidden_ & bit(*known)) != 0 &&
           line != lines_ + known_[static_cast<std::size_t>(*known)].line;
}

void FieldList::Iterator::settle() {
    const char* end = list_->end_;
    while (at_ != end) {
        const void* lf = std::memchr(at_, '\n', static_cast<std::size_t>(end - at_));
        next_ = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
        const char* lineEnd = static_cast<const char*>(lf == nullptr ? end : lf);
        if (lineEnd > at_ && lineEnd[-1] == '\r') --lineEnd;
        // A line that starts with a colon had no name and was dropped; one that starts with a
        // blank continued such a line, or added nothing to the value before it.
        if (lineEnd > at_ && *at_ != ':' && !isBlank(*at_)) {
            // A colon is certain here, since the head parser refuses a field line without one.
            const char* colon =
                static_cast<const char*>(std::memchr(at_, ':', static_cast<std::size_t>(lineEnd - at_)));
            std::string_view name(at_, static_cast<std::size_t>(colon - at_));
            std::string_view value = trimBlank({colon + 1, static_cast<std::size_t>(lineEnd - colon - 1)});
            if ((list_->hidden_ | list_->repeatsHidden_) == 0 || !list_->isHidden(name, at_)) {
                field_ = {name, value};
                return;
            }
        }
        at_ = next_;
    }
}

std::optional<std::string_view> FieldList::first(std::string_view name) const {
    if (std::optional<KnownName> known = knownName(name)) return first(*known);
    for (Field field : *this)
        if (equalsIgnoreCase(field.name, name)) return field.value;
    return std::nullopt;
}

std::size_t FieldList::count(std::string_view name) const {
    if (std::optional<KnownName> known = knownName(name)) return count(*known);
    std::size_t n = 0;
    for (Field field : *this)
        n += equalsIgnoreCase(field.name, name) ? 1 : 0;
    return n;
}

} // namespace http
