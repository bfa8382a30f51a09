// SPDX-License-Identifier: Apache-2.0
// The forms in which the dialogue writes outside text: paths quoted or shown so that no name can
// forge a line, drive the terminal or disguise itself, and system messages on one line.
#pragma once

#include <string>
#include <string_view>

#include "walk/walk.h"

namespace queldrin {

// How the bytes of a narrow text above 0x7F are read. In UTF-8 the C1 controls, the bidirectional
// controls and every byte outside a well-formed sequence can drive a terminal or reorder what is
// shown; in an ANSI or OEM code page the bytes above 0x7F are printable characters, and in a
// double-byte one a lead byte and the byte after it are one character.
inline constexpr narrow_form_encoding utf8_form{true, {}};
inline constexpr narrow_form_encoding single_byte_form{false, {}};

// A path's narrow text between double quotes, with a backslash before every double quote and
// backslash, and every byte that could forge a line, drive the terminal or disguise the name
// written as a backslash and three octal digits: control bytes (below 0x20, and 0x7F) and, in
// UTF-8, the bytes of C1 controls (U+0080 to U+009F), of bidirectional controls (U+202A to
// U+202E, U+2066 to U+2069) and of anything that is not well-formed UTF-8. In a double-byte code
// page a two-byte character is never escaped, even where its second byte is that of a backslash,
// and a lead byte with no second byte is escaped, so that it cannot take an escape's backslash or
// the closing quote as its own second byte.
std::string quoted_form(std::string_view narrow_text, const narrow_form_encoding& encoding);
std::string quoted_form(std::string_view narrow_text);  // in the current encoding
// The same into quoted, in place of what it held: its storage is kept from one text to the next.
void assign_quoted_form(std::string& quoted, std::string_view narrow_text);

// The same text unquoted, with single backslashes and bare quotes, the same bytes escaped.
std::string shown_form(std::string_view narrow_text, const narrow_form_encoding& encoding);
std::string shown_form(std::string_view narrow_text);  // in the current encoding

// The quoted form of a native path that may have no narrow form: a character without one is
// written as \u and four hex digits, or \U and eight beyond the basic plane.
std::string quoted_native_form(native_view path);

// A system's message on one line: no line end after it (some systems end their messages with
// one, after a full stop of their own script), and a space for any line break inside.
std::string one_line(std::string_view message);

}  // namespace queldrin
