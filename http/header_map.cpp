#include "http/header_map.h"

#include <cstring>

#include "http/scan.h"
#include "http/token.h"

namespace http {

namespace {

// Canonical names of up to this length are built on the stack; longer ones are rare enough to
// take a string.
constexpr std::size_t kShortName = 64;

// Copies the token characters at the start of `from` to `to` in canonical form, with the
// scanning version in use; returns how many there were.
std::size_t copyCanonical(const char* from, const char* end, char* to, char* toEnd) {
    switch (scan::current()) {
    case scan::Level::Sse42:
        return scan::Sse42::copyCanonicalName(from, end, to, toEnd);
    case scan::Level::Avx2:
        return scan::Avx2::copyCanonicalName(from, end, to, toEnd);
    case scan::Level::Scalar:
        break;
    }
    return scan::Scalar::copyCanonicalName(from, end, to, toEnd);
}

// The last short name a thread put into canonical form: handlers set the same few names on
// every answer, and comparing the bytes is cheaper than working the form out again.
struct LastName {
    std::size_t size = kShortName + 1;
    bool token = false;
    char given[kShortName];
    char canonical[kShortName + 16];
};
thread_local LastName lastName;

template <typename Use>
auto withCanonical(std::string_view name, Use&& use) {
    if (name.size() <= kShortName) {
        // Canonical form as the name is checked; a name that is not a token is used as it came.
        LastName& last = lastName;
        if (name.size() != last.size || !scan::sameBytes(name.data(), last.given, name.size())) {
            // Padded so that a wide copy reads and writes whole vectors: the NUL after the name
            // ends its token characters.
            char padded[kShortName + 16] = {};
            std::memcpy(padded, name.data(), name.size());
            std::size_t tokens = copyCanonical(padded, padded + sizeof padded, last.canonical,
                                               last.canonical + sizeof last.canonical);
            std::memcpy(last.given, name.data(), name.size());
            last.size = name.size();
            last.token = tokens == name.size();
        }
        if (!last.token) return use(name);
        return use(std::string_view(last.canonical, name.size()));
    }
    std::string copy(name);
    canonicalizeName(copy.data(), copy.size());
    return use(std::string_view(copy));
}

} // namespace

std::uint32_t HeaderMap::store(std::string_view s) {
    std::uint32_t off = static_cast<std::uint32_t>(used_);
    if (heapBytes_.empty() && used_ + s.size() <= kInlineBytes) {
        scan::copyShort(inlineBytes_ + used_, s.data(), s.size());
    } else {
        if (heapBytes_.empty()) heapBytes_.assign(inlineBytes_, used_);
        heapBytes_.append(s);
    }
    used_ += s.size();
    return off;
}

int HeaderMap::find(std::string_view canonicalName) const {
    // The fields that decide the framing are looked up on every response, mostly in vain.
    unsigned flag = flagOf(canonicalName);
    if (flag != 0 && (present_ & flag) == 0) return -1;
    for (std::size_t i = 0; i < entries_; ++i) {
        const Entry& e = entry(i);
        if (e.live && text(e.nameOff, e.nameLen) == canonicalName) return static_cast<int>(i);
    }
    return -1;
}

bool HeaderMap::setFirst(std::string_view name, std::string_view value) {
    std::size_t bytes = name.size() + value.size();
    if (entries_ != 0 || !heapBytes_.empty() || bytes > kInlineBytes) return false;
    Entry& e = inlineEntries_[0];
    e.nameOff = 0;
    e.nameLen = static_cast<std::uint32_t>(name.size());
    e.valueOff = e.nameLen;
    e.valueLen = static_cast<std::uint32_t>(value.size());
    e.live = true;
    scan::copyShort(inlineBytes_, name.data(), name.size());
    scan::copyShort(inlineBytes_ + e.nameLen, value.data(), value.size());
    used_ = bytes;
    entries_ = 1;
    present_ = flagOf(name);
    return true;
}

void HeaderMap::set(CanonicalName name, std::string_view value) {
    if (setFirst(name.text, value)) return;
    int at = find(name.text);
    if (at >= 0) entry(static_cast<std::size_t>(at)).live = false;
    present_ |= flagOf(name.text);
    Entry e;
    e.nameOff = store(name.text);
    e.nameLen = static_cast<std::uint32_t>(name.text.size());
    e.valueOff = store(value);
    e.valueLen = static_cast<std::uint32_t>(value.size());
    e.live = true;
    if (entries_ < kInlineFields) inlineEntries_[entries_] = e;
    else heapEntries_.push_back(e);
    ++entries_;
}

std::optional<std::string_view> HeaderMap::getStored(CanonicalName name) const {
    int at = find(name.text);
    if (at < 0) return std::nullopt;
    const Entry& e = entry(static_cast<std::size_t>(at));
    return text(e.valueOff, e.valueLen);
}

void HeaderMap::removeStored(CanonicalName name) {
    int at = find(name.text);
    if (at >= 0) entry(static_cast<std::size_t>(at)).live = false;
    present_ &= ~flagOf(name.text);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    withCanonical(name, [&](std::string_view canonical) {
        if (!setFirst(canonical, value)) set(CanonicalName{canonical}, value);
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
    present_ = 0;
    heapEntries_.clear();
    heapBytes_.clear();
    used_ = 0;
}

std::size_t HeaderMap::framedSize() const {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < entries_; ++i) {
        const Entry& e = entry(i);
        if (e.live) bytes += e.nameLen + e.valueLen + 4;
    }
    return bytes;
}

std::size_t HeaderMap::storedForm(char* out) const {
    if (entries_ > kInlineFields || !heapBytes_.empty()) return 0;
    // Inline offsets and lengths are below 256: one byte each.
    char* at = out;
    for (std::size_t i = 0; i < entries_; ++i) {
        const Entry& e = inlineEntries_[i];
        *at++ = static_cast<char>(e.nameOff);
        *at++ = static_cast<char>(e.nameLen);
        *at++ = static_cast<char>(e.valueOff);
        *at++ = static_cast<char>(e.valueLen);
        *at++ = static_cast<char>(e.live);
    }
    std::memcpy(at, inlineBytes_, used_);
    return static_cast<std::size_t>(at - out) + used_;
}

bool HeaderMap::hasForm(const char* form, std::size_t size) const {
    if (entries_ > kInlineFields || !heapBytes_.empty() || size != 5 * entries_ + used_) return false;
    const char* at = form;
    for (std::size_t i = 0; i < entries_; ++i) {
        const Entry& e = inlineEntries_[i];
        if (at[0] != static_cast<char>(e.nameOff) || at[1] != static_cast<char>(e.nameLen) ||
            at[2] != static_cast<char>(e.valueOff) || at[3] != static_cast<char>(e.valueLen) ||
            at[4] != static_cast<char>(e.live))
            return false;
        at += 5;
    }
    return scan::sameBytes(at, inlineBytes_, used_);
}

std::size_t HeaderMap::size() const {
    std::size_t live = 0;
    for (std::size_t i = 0; i < entries_; ++i) live += entry(i).live ? 1 : 0;
    return live;
}

} // namespace http
