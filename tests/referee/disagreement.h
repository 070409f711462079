// SPDX-License-Identifier: Apache-2.0
#pragma once
// The ways two readings of one byte stream can part, as the referee names them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace referee {

enum class Kind : std::uint8_t {
    LineDiffers,         // both took the head, but read its method, target or version differently
    OnlyOursTakesHead,   // the server took a head that llhttp refused or still reads
    OnlyTheirsTakesHead, // llhttp took a head that the server refused or still reads
    OnlyOursEndsBody,    // the server read the body to its end and kept the connection; llhttp refused
                         // the body or still reads it
    OnlyTheirsEndsBody,  // llhttp read the body to its end; the server still reads it
    OnlyOursKeeps,       // both ended the message; the server reads on, llhttp ends the connection
    FramingDiffers,      // both kept the connection, but ended the message at different bytes or
                         // with different bodies: always the server's fault, never excused
};

std::string_view kindName(Kind kind);

struct Disagreement {
    Kind kind = Kind::LineDiffers;
    std::size_t message = 0; // its index in both readings
    std::size_t start = 0;   // offset of its first byte: where the message before it ended
    std::string detail;      // what each side did
};

} // namespace referee
