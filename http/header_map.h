#pragma once
// A response's header map: field name -> value, names held in canonical form. Setting a field
// replaces what it held. Small maps live inline, so a handler that sets a few fields does not
// touch the heap.

#include <cstdint>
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
    template <typename Visit>
    void forEachSorted(Visit&& visit) const;

    // How the map holds its fields, as bytes: maps with the same form frame to the same lines.
    // Writes at most kMostFormBytes into `out` and returns how many; 0 for a map too large to say.
    static constexpr std::size_t kMostFormBytes = 5 * 8 + 240;
    std::size_t storedForm(char* out) const;
    // Whether storedForm would write these `size` bytes, found without writing them; false also
    // for a map too large to say.
    bool hasForm(const char* form, std::size_t size) const;

    std::size_t size() const;
    // Bytes the fields take as "Name: value\r\n" lines.
    std::size_t framedSize() const;

private:
    static constexpr std::size_t kInlineFields = 8;
    static constexpr std::size_t kInlineBytes = 240;
    static_assert(kMostFormBytes == 5 * kInlineFields + kInlineBytes);

    // Entries are written whole when added; the unused ones are never read.
    struct Entry {
        std::uint32_t nameOff;
        std::uint32_t nameLen;
        std::uint32_t valueOff;
        std::uint32_t valueLen;
        bool live;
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
    // The first field of a map, as nearly every answer's is: nothing to replace, and room
    // inline. False, with nothing done, for any other.
    [[gnu::always_inline]] inline bool setFirst(std::string_view canonicalName, std::string_view value);
    std::optional<std::string_view> getStored(CanonicalName name) const;
    void removeStored(CanonicalName name);

    std::string_view text(std::uint32_t off, std::uint32_t len) const { return {bytes() + off, len}; }
    const char* bytes() const { return heapBytes_.empty() ? inlineBytes_ : heapBytes_.data(); }
    std::uint32_t store(std::string_view s);
    int find(std::string_view canonicalName) const;
    Entry& entry(std::size_t i) { return i < kInlineFields ? inlineEntries_[i] : heapEntries_[i - kInlineFields]; }
    const Entry& entry(std::size_t i) const {
        return i < kInlineFields ? inlineEntries_[i] : heapEntries_[i - kInlineFields];
    }

    Entry inlineEntries_[kInlineFields];
    std::vector<Entry> heapEntries_;
    std::size_t entries_ = 0;
    unsigned present_ = 0; // kHas... of the framing fields that are set
    char inlineBytes_[kInlineBytes];
    std::string heapBytes_;
    std::size_t used_ = 0;
};

template <typename Visit>
void HeaderMap::forEachSorted(Visit&& visit) const {
    // Maps are a handful of fields: selection by name keeps this allocation-free.
    std::string_view last;
    bool first = true;
    for (;;) {
        int best = -1;
        std::string_view bestName;
        for (std::size_t i = 0; i < entries_; ++i) {
            const Entry& e = entry(i);
            if (!e.live) continue;
            std::string_view name = text(e.nameOff, e.nameLen);
            if (!first && name <= last) continue;
            if (best < 0 || name < bestName) {
                best = static_cast<int>(i);
                bestName = name;
            }
        }
        if (best < 0) return;
        const Entry& e = entry(static_cast<std::size_t>(best));
        visit(Field{bestName, text(e.valueOff, e.valueLen)});
        last = bestName;
        first = false;
    }
}

} // namespace http
