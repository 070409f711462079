// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request as the head reader fills it and responders read it. Every view points into the
// head storage of the request's own connection and stays valid until the next request starts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

class BodyReader;

struct Version {
    std::uint8_t major = 1;
    std::uint8_t minor = 1;

    // Minor numbers of 1 and above, and every major number above 1, count as 1.1.
    bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
    bool is10() const { return major == 1 && minor == 0; }
};

// The request's header fields, in order of arrival, names in canonical form. Stored as
// consecutive "Name:value\n" records: no value or name can hold a line feed, so the records
// need no lengths and take no more room than the lines they came from.
class FieldList {
public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // The names the server itself looks up, each with a slot in a KnownIndex.
    enum class KnownName : std::uint8_t { Host, Expect, Connection, ContentLength, TransferEncoding };
    static constexpr std::size_t kKnownNames = 5;
    // Where the first field of a known name is and how many fields of that name there are.
    struct KnownField {
        std::uint32_t record = 0;      // offset of the first such record from the start of the list
        std::uint32_t valueLength = 0; // the length of that record's value
        std::uint32_t count = 0;       // 0: the offset and length mean nothing
    };
    using KnownIndex = std::array<KnownField, kKnownNames>;

    // The known names in canonical form, in the order of KnownName.
    static constexpr std::array<std::string_view, kKnownNames> kKnownNameTexts = {
        "Host", "Expect", "Connection", "Content-Length", "Transfer-Encoding"};

    // The known name that `name` (in canonical form) is, if any.
    static constexpr std::optional<KnownName> knownName(std::string_view name) {
        // Each case compares a constant number of bytes, which takes no call.
        switch (name.size()) {
        case 4:
            return knownNameIf(name, KnownName::Host);
        case 6:
            return knownNameIf(name, KnownName::Expect);
        case 10:
            return knownNameIf(name, KnownName::Connection);
        case 14:
            return knownNameIf(name, KnownName::ContentLength);
        case 17:
            return knownNameIf(name, KnownName::TransferEncoding);
        default:
            return std::nullopt;
        }
    }

    FieldList() = default;
    FieldList(char* records, std::size_t size) : records_(records), size_(size) {}
    // A list whose known names are already located (the head reader notes them as it stores the
    // fields), so that looking one of them up, counting or removing it scans no record.
    FieldList(char* records, std::size_t size, const KnownIndex& known)
        : records_(records), size_(size), known_(known), indexed_(true) {}

    class Iterator {
    public:
        Iterator(const char* at, const char* end) : at_(at), end_(end) { skipRemoved(); }
        Field operator*() const;
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        void skipRemoved();
        const char* at_;
        const char* end_;
    };
    Iterator begin() const { return {records_, records_ + size_}; }
    Iterator end() const { return {records_ + size_, records_ + size_}; }

    // `name` is given in canonical form.
    std::optional<std::string_view> first(std::string_view name) const {
        if (std::size_t slot = knownSlot(name); slot < kKnownNames) {
            const KnownField& known = known_[slot];
            if (known.count == 0) return std::nullopt;
            return std::string_view(records_ + known.record + name.size() + 1, known.valueLength);
        }
        return scanFirst(name);
    }
    std::size_t count(std::string_view name) const {
        if (std::size_t slot = knownSlot(name); slot < kKnownNames) return known_[slot].count;
        return scanCount(name);
    }
    // Takes every field of that name out of the list.
    void remove(std::string_view name) {
        // A known name held at most once is taken out where the index says, without a call.
        if (std::size_t slot = knownSlot(name); slot < kKnownNames && known_[slot].count <= 1) {
            if (known_[slot].count == 1) records_[known_[slot].record] = '\0';
            known_[slot].count = 0;
            return;
        }
        removeAll(name);
    }
    // Takes every field of that name but the first out of the list.
    void removeRepeats(std::string_view name);
    bool empty() const { return begin() == end(); }

    // Moves the list over to a copy of its records: `from` is where the bytes that hold them
    // start, `to` where their copy starts.
    void moveRecords(const char* from, char* to) {
        if (records_ != nullptr) records_ = to + (records_ - from);
    }

private:
    static constexpr std::optional<KnownName> knownNameIf(std::string_view name, KnownName known) {
        if (name != kKnownNameTexts[static_cast<std::size_t>(known)]) return std::nullopt;
        return known;
    }
    // The slot of `name` in known_; kKnownNames when the list has no index or the name is not known.
    constexpr std::size_t knownSlot(std::string_view name) const {
        std::optional<KnownName> known = knownName(name);
        return indexed_ && known ? static_cast<std::size_t>(*known) : kKnownNames;
    }
    void removeAll(std::string_view name);
    std::optional<std::string_view> scanFirst(std::string_view name) const;
    std::size_t scanCount(std::string_view name) const;
    // Marks the records of `name` from `at` on as removed.
    void removeFrom(char* at, std::string_view name);

    char* records_ = nullptr;
    std::size_t size_ = 0;
    KnownIndex known_{};
    bool indexed_ = false;
};

// The lengths in FieldList::knownName fit the names.
static_assert([] {
    for (std::size_t i = 0; i < FieldList::kKnownNames; ++i) {
        auto known = static_cast<FieldList::KnownName>(i);
        if (FieldList::knownName(FieldList::kKnownNameTexts[i]) != known) return false;
    }
    return true;
}());

enum class BodyFraming : std::uint8_t {
    None,     // no body
    Length,   // exactly declaredLength bytes
    Chunked,  // chunked transfer coding
    UntilEnd, // everything until the peer ends the stream
};

struct Request {
    static constexpr std::int64_t kUndeclared = -1;

    std::string_view method;
    std::string_view target; // exactly as received
    std::string_view path;   // percent-decoded
    std::string_view rawQuery;
    std::string_view host;
    Version version;
    FieldList fields;
    std::int64_t declaredLength = 0; // 0 for no body, a byte count, or kUndeclared
    BodyFraming framing = BodyFraming::None;
    bool close = false;      // the request itself ends the connection
    bool h2Preface = false;  // "PRI * HTTP/2.0" followed directly by the empty line
    bool expectContinue = false; // "Expect: 100-continue" on 1.1 or later with a body
    // Framed in a way another peer on the path may read otherwise (a coding on HTTP/1.0 or beside a
    // length, an empty length, a folded length or coding, CONNECT): answered as framed here, with
    // `close` set, so that nothing after it is read as a request.
    bool doubtfulFraming = false;
    BodyReader* body = nullptr;

    bool hasBody() const { return declaredLength != 0; }
};

} // namespace http
