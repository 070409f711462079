// SPDX-License-Identifier: Apache-2.0
#pragma once
// A response's header map: field name -> value, names held in canonical form. Setting a field
// replaces what it held. Small maps live inline, so a handler that sets a few fields does not
// touch the heap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A field name already in canonical form, as the server's own names are: lookups with it skip
// putting the name into canonical form.
struct CanonicalName {
    std::string_view text;
};

inline constexpr CanonicalName kConnectionField{"Connection"};
inline constexpr CanonicalName kContentLengthField{"Content-Length"};
inline constexpr CanonicalName kTransferEncodingField{"Transfer-Encoding"};

class HeaderMap {
  public:
    HeaderMap() = default;
    HeaderMap(const HeaderMap&) = delete;
    HeaderMap& operator=(const HeaderMap&) = delete;

    // `name` is put into canonical form first, as every lookup below does.
    void set(std::string_view name, std::string_view value);
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    void remove(std::string_view name);
    void clear();

    void set(CanonicalName name, std::string_view value);
    // A framing field that is not there is known without a look at the entries; with one of the
    // constants above, the check is folded to a bit test where it is called.
    std::optional<std::string_view> get(CanonicalName name) const {
        if (absent(name)) return std::nullopt;
        return getStored(name);
    }
    bool has(CanonicalName name) const { return !absent(name) && find(name.text) >= 0; }
    void remove(CanonicalName name) {
        if (!absent(name)) removeStored(name);
    }

    struct Field {
        std::string_view name;
        std::string_view value;
    };
    // Calls `visit(Field)` for each field, sorted by name in ascending byte order.
    template <typename Visit> void forEachSorted(Visit&& visit) const;

    std::size_t size() const;
    // Bytes the fields take as "Name: value\r\n" lines.
    std::size_t framedSize() const;

  private:
    static constexpr std::size_t kInlineFields = 8;
    static constexpr std::size_t kInlineBytes = 240;

    // Each field is one record in the bytes, written whole when it is added: a byte that says
    // whether it is still live, the lengths of its name and value (their low byte), the name and
    // the value.
    static constexpr std::size_t kRecordHead = 3;
    struct Entry {
        std::uint32_t at; // where the record starts
        std::uint32_t nameLen;
        std::uint32_t valueLen;
    };
    // Past the inline room: the entries after the first kInlineFields, and the bytes once they
    // outgrow kInlineBytes.
    struct Spill {
        std::vector<Entry> entries;
        std::string bytes;
    };

    static constexpr unsigned kHasConnection = 1;
    static constexpr unsigned kHasContentLength = 2;
    static constexpr unsigned kHasTransferEncoding = 4;
    static constexpr unsigned flagOf(std::string_view canonicalName) {
        switch (canonicalName.size()) {
        case 10:
            return canonicalName == kConnectionField.text ? kHasConnection : 0;
        case 14:
            return canonicalName == kContentLengthField.text ? kHasContentLength : 0;
        case 17:
            return canonicalName == kTransferEncodingField.text ? kHasTransferEncoding : 0;
        default:
            return 0;
        }
    }
    bool absent(CanonicalName name) const {
        unsigned flag = flagOf(name.text);
        return flag != 0 && (present_ & flag) == 0;
    }
    std::optional<std::string_view> getStored(CanonicalName name) const;
    void removeStored(CanonicalName name);

    const char* bytes() const { return bytesSpilled_ ? spill_->bytes.data() : inlineBytes_; }
    char* bytes() { return bytesSpilled_ ? spill_->bytes.data() : inlineBytes_; }
    bool live(const Entry& e) const { return bytes()[e.at] != 0; }
    std::string_view name(const Entry& e) const { return {bytes() + e.at + kRecordHead, e.nameLen}; }
    std::string_view value(const Entry& e) const {
        return {bytes() + e.at + kRecordHead + e.nameLen, e.valueLen};
    }
    void add(std::string_view canonicalName, std::string_view value);
    int find(std::string_view canonicalName) const;
    Entry& entry(std::size_t i) {
        return i < kInlineFields ? inlineEntries_[i] : spill_->entries[i - kInlineFields];
    }
    const Entry& entry(std::size_t i) const {
        return i < kInlineFields ? inlineEntries_[i] : spill_->entries[i - kInlineFields];
    }

    std::uint32_t entries_ = 0;
    std::uint32_t used_ = 0;
    unsigned present_ = 0; // kHas... of the framing fields that are set
    bool bytesSpilled_ = false;
    std::unique_ptr<Spill> spill_;
    Entry inlineEntries_[kInlineFields];
    char inlineBytes_[kInlineBytes];
};

template <typename Visit> void HeaderMap::forEachSorted(Visit&& visit) const {
    // Maps are a handful of fields: selection by name keeps this allocation-free.
    std::string_view last;
    bool first = true;
    for (;;) {
        int best = -1;
        std::string_view bestName;
        for (std::size_t i = 0; i < entries_; ++i) {
            const Entry& e = entry(i);
            if (!live(e)) continue;
            std::string_view n = name(e);
            if (!first && n <= last) continue;
            if (best < 0 || n < bestName) {
                best = static_cast<int>(i);
                bestName = n;
            }
        }
        if (best < 0) return;
        visit(Field{bestName, value(entry(static_cast<std::size_t>(best)))});
        last = bestName;
        first = false;
    }
}

} // namespace http
