// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request head reader: a resumable function over the bytes of a head where they lie. It is
// given the head from its first byte each time more of it has come, and goes on where it
// stopped; each completed line is judged at once (a bad line is refused without waiting for the
// rest of the head). A head that came whole and one that came a byte at a time are read by the
// same steps. It does no I/O and reads no clock. It writes into the head only to join a folded
// line onto the one it continues, and allocates only to decode a path with percent escapes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/request.h"

namespace http {

// Why a head was refused. The connection maps each value to its fixed raw answer.
enum class HeadError : std::uint8_t {
    Malformed,                 // anything that breaks the syntax of a head: the plain 400
    UnsupportedTransferCoding, // a Transfer-Encoding other than one "chunked": 501
    UnsupportedVersion,        // a major version other than 1: 505
    MissingHost,               // HTTP/1.1 or later without a Host field: 400 with detail
    MalformedHost,             // a Host value with a byte outside the host characters: 400
    InvalidHeaderName,         // a field name holding a space: 400 with detail
};

class HeadParser {
  public:
    enum class Status : std::uint8_t { Incomplete, Done, Error };

    struct Result {
        Status status = Status::Incomplete;
        HeadError error = HeadError::Malformed;
        // Done: the bytes of the head, up to and including its empty line. Error: the bytes up
        // to and including the line that was refused. Incomplete: 0, as every byte is needed again.
        std::size_t consumed = 0;
    };

    HeadParser() = default;
    HeadParser(const HeadParser&) = delete;
    HeadParser& operator=(const HeadParser&) = delete;

    // Makes the reader ready for the next request's head, skipping up to `lineEnds` CR or LF
    // bytes in front of it (after a POST, some peers send a line end after the body). Skipped
    // bytes do not start a request.
    void restart(int lineEnds);

    // Reads on in `head`: every byte of the head that has come so far, from its first one (the
    // bytes given before come again, unchanged, though they may have moved). Done: every member
    // of `request` is set anew, its views into `head` and the reader's decoded path, and it has
    // passed every check.
    // Error: the head is refused for `error`, in the order the checks are made.
    Result feed(std::span<char> head, Request& request);

    // The stream ended before the head was complete. Returns whether any byte of the request had
    // arrived (then the head is malformed); if not, the connection closes silently.
    bool endOfStream();

  private:
    // BrokenLine: a line holds a control byte that is no part of its end; it is refused once
    // its line feed has come.
    enum class Phase : std::uint8_t { RequestLine, Fields, BrokenLine, Done, Failed };
    enum class Verdict : std::uint8_t { Next, HeadEnd, Bad };

    // A piece of the head as offsets, as the head may move between feeds.
    struct Piece {
        std::uint32_t off = 0;
        std::uint32_t len = 0;
    };

    // Each judges the line [start, end) of `head`; `lf` is where its line feed is.
    Verdict judgeRequestLine(char* head, std::size_t start, std::size_t end, std::size_t lf);
    bool takeOtherTarget(const char* head, std::string_view method, std::string_view target);
    bool takePathAndQuery(const char* head, std::string_view rest, std::size_t question, bool escapes);
    // Decodes the percent escapes of `path` into decoded_; false for a broken escape.
    bool decodeIntoPath(std::string_view path);
    Verdict judgeFieldLine(char* head, std::size_t start, std::size_t end);
    Verdict judgeContinuation(char* head, std::size_t start, std::size_t end, std::size_t lf);
    // Takes the blanks off both ends of the last field's value.
    void trimValue(const char* head);
    Result finish(char* head, Request& request, std::size_t emptyLine);
    Result fail(HeadError error);

    Phase phase_ = Phase::RequestLine;
    HeadError error_ = HeadError::Malformed;
    int skipLineEnds_ = 0;
    bool started_ = false;         // a byte of this request has arrived
    bool sawFieldLine_ = false;    // a line after the request line, even a dropped one
    bool lastLineDropped_ = false; // continuation lines of a dropped line are dropped too
    bool lastIsFraming_ = false;   // the last field is a Content-Length or Transfer-Encoding one
    bool invalidName_ = false;     // a name held a space
    bool doubtful_ = false;        // CONNECT, or a line continued Content-Length or Transfer-Encoding
    bool pathDecoded_ = false;     // the path is decoded_, not a piece of the head
    std::uint32_t scan_ = 0;       // where the search for the next line's end goes on
    std::uint32_t line_ = 0;       // where the line being read starts
    std::uint32_t fieldsStart_ = 0;
    // The value of the last field, which a folded line lengthens, with its blanks until
    // valueTrimmed_.
    std::uint32_t valueStart_ = 0;
    std::uint32_t valueEnd_ = 0;
    bool valueTrimmed_ = false;
    // The index of the known names in the field list of the request being read.
    FieldList::KnownIndex* known_ = nullptr;
    // The known name whose first field is the last one; kKnownNames when there is none.
    std::size_t lastKnown_ = FieldList::kKnownNames;
    Piece method_, target_, path_, rawQuery_, urlHost_;
    Version version_;
    std::string decoded_;
};

// Whether a Host value holds only the characters a host and port may use.
bool isValidHostValue(std::string_view value);

} // namespace http
