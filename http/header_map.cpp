// SPDX-License-Identifier: Apache-2.0
#include "http/header_map.h"

#include <algorithm>
#include <cstring>

#include "http/token.h"

namespace http {

namespace {

// Canonical names of up to this length are built on the stack; longer ones are rare enough to
// take a string.
constexpr std::size_t kShortName = 64;

// Calls `use` with the canonical form of `name`; a name that is not a token is used as it came.
template <typename Use> auto withCanonical(std::string_view name, Use&& use) {
    if (name.size() <= kShortName) {
        char canonical[kShortName];
        if (!name.empty()) std::memcpy(canonical, name.data(), name.size());
        if (canonicalizeTokenPrefix(canonical, name.size()) != name.size()) return use(name);
        return use(std::string_view(canonical, name.size()));
    }
    std::string copy(name);
    canonicalizeName(copy.data(), copy.size());
    return use(std::string_view(copy));
}

} // namespace

void HeaderMap::add(std::string_view canonicalName, std::string_view value) {
    Entry e;
    e.at = used_;
    e.nameLen = static_cast<std::uint32_t>(canonicalName.size());
    e.valueLen = static_cast<std::uint32_t>(value.size());
    const char head[kRecordHead] = {1, static_cast<char>(e.nameLen), static_cast<char>(e.valueLen)};
    std::size_t record = kRecordHead + canonicalName.size() + value.size();
    if (!bytesSpilled_ && used_ + record <= kInlineBytes) {
        char* to = inlineBytes_ + used_;
        std::memcpy(to, head, kRecordHead);
        std::memcpy(to + kRecordHead, canonicalName.data(), canonicalName.size());
        std::memcpy(to + kRecordHead + canonicalName.size(), value.data(), value.size());
    } else {
        if (!spill_) spill_ = std::make_unique<Spill>();
        if (!bytesSpilled_) {
            spill_->bytes.assign(inlineBytes_, used_);
            bytesSpilled_ = true;
        }
        // A name or value taken from this map must stay readable while the record is written:
        // bytes that have to grow are written anew, and the old ones go only afterwards.
        std::string& held = spill_->bytes;
        std::string grown;
        bool grow = held.capacity() < used_ + record;
        if (grow) {
            grown.reserve(std::max(2 * held.capacity(), used_ + record));
            grown.append(held);
        }
        std::string& to = grow ? grown : held;
        to.append(head, kRecordHead);
        to.append(canonicalName);
        to.append(value);
        if (grow) held.swap(grown);
    }
    used_ += static_cast<std::uint32_t>(record);
    if (entries_ < kInlineFields) {
        inlineEntries_[entries_] = e;
    } else {
        if (!spill_) spill_ = std::make_unique<Spill>();
        spill_->entries.push_back(e);
    }
    ++entries_;
    present_ |= flagOf(canonicalName);
}

int HeaderMap::find(std::string_view canonicalName) const {
    // The fields that decide the framing are looked up on every response, mostly in vain.
    unsigned flag = flagOf(canonicalName);
    if (flag != 0 && (present_ & flag) == 0) return -1;
    for (std::size_t i = 0; i < entries_; ++i) {
        const Entry& e = entry(i);
        if (live(e) && name(e) == canonicalName) return static_cast<int>(i);
    }
    return -1;
}

void HeaderMap::set(CanonicalName name, std::string_view value) {
    int at = find(name.text);
    if (at >= 0) bytes()[entry(static_cast<std::size_t>(at)).at] = 0;
    add(name.text, value);
}

std::optional<std::string_view> HeaderMap::getStored(CanonicalName name) const {
    int at = find(name.text);
    if (at < 0) return std::nullopt;
    return value(entry(static_cast<std::size_t>(at)));
}

void HeaderMap::removeStored(CanonicalName name) {
    int at = find(name.text);
    if (at >= 0) bytes()[entry(static_cast<std::size_t>(at)).at] = 0;
    present_ &= ~flagOf(name.text);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    withCanonical(name, [&](std::string_view canonical) {
        set(CanonicalName{canonical}, value);
        return 0;
    });
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    return withCanonical(name, [&](std::string_view canonical) { return get(CanonicalName{canonical}); });
}

void HeaderMap::remove(std::string_view name) {
    withCanonical(name, [&](std::string_view canonical) {
        remove(CanonicalName{canonical});
        return 0;
    });
}

void HeaderMap::clear() {
    entries_ = 0;
    used_ = 0;
    present_ = 0;
    bytesSpilled_ = false;
    spill_.reset();
}

std::size_t HeaderMap::framedSize() const {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < entries_; ++i) {
        const Entry& e = entry(i);
        if (live(e)) bytes += e.nameLen + e.valueLen + 4;
    }
    return bytes;
}

std::size_t HeaderMap::size() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < entries_; ++i)
        count += live(entry(i)) ? 1 : 0;
    return count;
}

} // namespace http
