// SPDX-License-Identifier: Apache-2.0
#pragma once
// A response's header map: an ordered list of fields, each a name and a value. A name is put into
// canonical form when it is set ("content-type" -> "Content-Type"; a name that is not a token is
// kept as it came); lookups match names without regard to case. Setting a field replaces what it
// held. A map whose fields take a few hundred bytes does not touch the heap.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/token.h"

namespace http {

class HeaderMap {
  public:
    HeaderMap() = default;
    HeaderMap(const HeaderMap&) = delete;
    HeaderMap& operator=(const HeaderMap&) = delete;

    // `value` may be a view of a value in this map.
    void set(std::string_view name, std::string_view value);
    std::optional<std::string_view> get(std::string_view name) const {
        std::size_t at = find(name);
        if (at == kNone) return std::nullopt;
        std::size_t size = 0;
        return fieldAt(at, size).value;
    }
    bool has(std::string_view name) const { return find(name) != kNone; }
    void remove(std::string_view name) {
        if (std::size_t at = find(name); at != kNone) erase(at);
    }
    void clear();

    struct Field {
        std::string_view name;
        std::string_view value;
    };
    // Calls `visit(Field)` for each field, in the order they were set.
    template <typename Visit> void forEach(Visit&& visit) const {
        for (std::size_t at = 0, size = 0; at < used(); at += size)
            visit(fieldAt(at, size));
    }
    // Calls `visit(Field)` for each field, sorted by name in ascending byte order.
    template <typename Visit> void forEachSorted(Visit&& visit) const;

    std::size_t size() const { return count_; }
    // Bytes the fields take as "Name: value\r\n" lines.
    std::size_t framedSize() const;

  private:
    // The fields lie one after another as records: the sizes of the name and of the value, then
    // their bytes.
    static constexpr std::size_t kSizes = 2 * sizeof(std::uint32_t);
    static constexpr std::size_t kInlineBytes = 256;
    static constexpr std::size_t kNone = SIZE_MAX;

    const char* bytes() const { return records_; }
    std::size_t used() const { return used_; }
    // The field whose record starts at `at`, and the size of the record.
    Field fieldAt(std::size_t at, std::size_t& size) const {
        std::uint32_t sizes[2];
        const char* record = bytes() + at;
        std::memcpy(sizes, record, kSizes);
        size = kSizes + sizes[0] + sizes[1];
        return {{record + kSizes, sizes[0]}, {record + kSizes + sizes[0], sizes[1]}};
    }
    // Where the record of `name` starts, or kNone.
    std::size_t find(std::string_view name) const {
        const char* records = bytes();
        for (std::size_t at = 0, end = used(); at < end;) {
            std::uint32_t sizes[2];
            std::memcpy(sizes, records + at, kSizes);
            if (sizes[0] == name.size() && equalsIgnoreCase({records + at + kSizes, sizes[0]}, name))
                return at;
            at += kSizes + sizes[0] + sizes[1];
        }
        return kNone;
    }
    void erase(std::size_t at);
    void append(std::string_view name, std::string_view value);

    // The records, in inline_ while they fit and in heap_ once they outgrow that room.
    char* records_ = inline_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    std::string heap_;
    char inline_[kInlineBytes];
};

template <typename Visit> void HeaderMap::forEachSorted(Visit&& visit) const {
    // Maps are a handful of fields, their names told apart without regard to case: picking the
    // next name in order each time needs no room for sorting.
    std::string_view last;
    for (std::size_t seen = 0; seen < count_; ++seen) {
        Field next;
        bool found = false;
        for (std::size_t at = 0, size = 0; at < used(); at += size) {
            Field f = fieldAt(at, size);
            if ((seen == 0 || f.name > last) && (!found || f.name < next.name)) {
                next = f;
                found = true;
            }
        }
        visit(next);
        last = next.name;
    }
}

} // namespace http
