// SPDX-License-Identifier: Apache-2.0
#pragma once
// How one parser split a peer's byte stream into requests: what the referee compares. Both
// readings are made of the same bytes, handed over in the same pieces, the peer then silent (no
// end of stream).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace referee {

// A request whose head the parser accepted.
struct Message {
    std::string method;
    std::string target;
    int major = 0;
    int minor = 0;
    // The parser is done with the message: its body has been read to its end, or the server
    // ended the connection after answering it. False while the body is still awaited.
    bool complete = false;
    // Whether another request may follow on the connection. Only meaningful once complete.
    bool keep = false;
    // Offset in the stream just past its last byte, and its body's bytes decoded; meaningful only
    // for a message that is complete and kept.
    std::size_t end = 0;
    std::string body;
};

struct Reading {
    // Every accepted head, in order. A message after one that is not kept is never read.
    std::vector<Message> messages;
    // Set when the parser refused what came after the last complete message: the head of the
    // next one, or the body of the last one when that is not complete. The text says what
    // refused it (a status line, an llhttp error).
    std::optional<std::string> refusal;
};

// The bytes split at `cuts` (increasing offsets inside the stream): the pieces both parsers are
// handed, one after the other.
std::vector<std::string> piecesOf(const std::string& bytes, const std::vector<std::size_t>& cuts);
// Cuts after every byte.
std::vector<std::size_t> everyByte(std::size_t size);

// Bytes as a C string literal's contents, for failure messages.
std::string quoted(std::string_view bytes);

// A reading as text, for failure messages.
std::string describe(const Reading& reading);

} // namespace referee
