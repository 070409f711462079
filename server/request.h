#pragma once
// The request as the head reader fills it and responders read it. Every view points into the
// head storage of the request's own connection and stays valid until the next request starts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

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

    FieldList() = default;
    FieldList(char* records, std::size_t size) : records_(records), size_(size) {}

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
    std::optional<std::string_view> first(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // Takes every field of that name out of the list.
    void remove(std::string_view name);
    bool empty() const { return begin() == end(); }

private:
    char* records_ = nullptr;
    std::size_t size_ = 0;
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
    bool close = false;      // the request itself ends the connection
    bool h2Preface = false;  // "PRI * HTTP/2.0" followed directly by the empty line
    bool expectContinue = false; // "Expect: 100-continue" on 1.1 or later with a body
    BodyReader* body = nullptr;

    bool hasBody() const { return declaredLength != 0; }
};

} // namespace server
