// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request as the head reader fills it and responders read it. Every view points into the
// request's head where it lies in the connection's read buffer (a decoded path into the head
// reader's own), and stays valid until the connection goes on to the next request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

class BodyReader;
class HeadParser;

struct Version {
    std::uint8_t major = 1;
    std::uint8_t minor = 1;

    // Minor numbers of 1 and above, and every major number above 1, count as 1.1.
    bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
    bool is10() const { return major == 1 && minor == 0; }
};

// The request's header fields, in order of arrival, as they lie in the head: the field lines
// themselves, each ending in its line feed, with names as the peer wrote them. Names are looked up
// without regard to case. A folded value has been joined onto its first line, so that every
// field is one line; lines that carry no field (an empty name, the continuation of one) are
// passed over.
class FieldList {
public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // The names the server itself acts on, noted as the head is read.
    enum class KnownName : std::uint8_t { Host, Expect, Connection, ContentLength, TransferEncoding };
    static constexpr std::size_t kKnownNames = 5;
    // Where the first field of a known name is, as offsets from the start of the list, and how
    // many fields of that name there are. A head's budget keeps every offset within 32 bits.
    struct KnownField {
        std::uint32_t line = 0;
        std::uint32_t value = 0;
        std::uint32_t valueLength = 0;
        std::uint32_t count = 0; // 0: the offsets mean nothing
    };
    using KnownIndex = std::array<KnownField, kKnownNames>;

    // The known names in lower case, in the order of KnownName.
    static constexpr std::array<std::string_view, kKnownNames> kKnownNameTexts = {
        "host", "expect", "connection", "content-length", "transfer-encoding"};
    // The known name that `name` is, without regard to case.
    static std::optional<KnownName> knownName(std::string_view name);

    FieldList() = default;
    FieldList(const char* lines, std::size_t size, const KnownIndex& known)
        : lines_(lines), end_(lines + size), known_(known) {}

    class Iterator {
      public:
        Iterator(const FieldList& list, const char* at) : list_(&list), at_(at) { settle(); }
        Field operator*() const { return field_; }
        Iterator& operator++() {
            at_ = next_;
            settle();
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

      private:
        // Moves on to the first line from at_ on that holds a listed field.
        void settle();
        const FieldList* list_;
        const char* at_;
        const char* next_ = nullptr;
        Field field_;
    };
    Iterator begin() const { return {*this, lines_}; }
    Iterator end() const { return {*this, end_}; }
    bool empty() const { return begin() == end(); }

    std::optional<std::string_view> first(std::string_view name) const;
    std::size_t count(std::string_view name) const;

    // Takes every field of a known name out of the list. The index counts what the list holds.
    void hide(KnownName name) {
        hidden_ |= bit(name);
        known_[static_cast<std::size_t>(name)].count = 0;
    }
    // Takes every field of a known name but the first out of the list.
    void hideRepeats(KnownName name) {
        repeatsHidden_ |= bit(name);
        std::uint32_t& n = known_[static_cast<std::size_t>(name)].count;
        if (n > 1) n = 1;
    }
    // The first field of a known name, if the list holds one.
    std::optional<std::string_view> first(KnownName name) const {
        const KnownField& known = known_[static_cast<std::size_t>(name)];
        if (known.count == 0) return std::nullopt;
        return std::string_view(lines_ + known.value, known.valueLength);
    }
    std::size_t count(KnownName name) const {
        return known_[static_cast<std::size_t>(name)].count;
    }

private:
    // The head reader notes the known names in the index as it reads their lines.
    friend class HeadParser;

    static constexpr std::uint8_t bit(KnownName name) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(name));
    }
    // Whether the field named `name` on the line at `line` has been taken out of the list.
    bool isHidden(std::string_view name, const char* line) const;

    const char* lines_ = nullptr;
    const char* end_ = nullptr;
    KnownIndex known_{};
    std::uint8_t hidden_ = 0;
    std::uint8_t repeatsHidden_ = 0;
};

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
    bool close = false;          // the request itself ends the connection
    bool h2Preface = false;      // "PRI * HTTP/2.0" followed directly by the empty line
    bool expectContinue = false; // "Expect: 100-continue" on 1.1 or later with a body
    // Framed in a way another peer on the path may read otherwise (a coding on HTTP/1.0 or beside a
    // length, an empty length, a folded length or coding, CONNECT): answered as framed here, with
    // `close` set, so that nothing after it is read as a request.
    bool doubtfulFraming = false;
    BodyReader* body = nullptr;

    bool hasBody() const { return declaredLength != 0; }
};

} // namespace http
