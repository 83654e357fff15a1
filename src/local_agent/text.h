#pragma once

// UTF-8 helpers shared by file reading, search and command output. Lengths and
// cuts count code points, never UTF-16 units.

#include <cstddef>
#include <string>
#include <string_view>

namespace local_agent::text {

// Decodes bytes as UTF-8, replacing each maximal subpart of an ill-formed
// sequence with U+FFFD (the Unicode Standard's recommended practice):
// "FF FE" gives two, "E4 B8 41" gives one and "A".
std::string decode_utf8_lossy(std::string_view bytes);

// The same decoding over a stream of chunks: a sequence split across two
// chunks decodes exactly as if the input had arrived whole.
class Utf8Decoder {
public:
    void feed(std::string_view chunk, std::string& out);
    void finish(std::string& out);  // flushes an incomplete tail as U+FFFD

private:
    std::string pending_;
};

// Strictly well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// Length of a trailing sequence that is incomplete but could still complete
// with the bytes that follow; 0 when the input does not end inside one.
std::size_t incomplete_tail(std::string_view bytes);

// Code points of well-formed (or WTF-8) text.
std::size_t count_code_points(std::string_view utf8);
// The first / last n code points of well-formed text.
std::string_view first_code_points(std::string_view utf8, std::size_t n);
std::string_view last_code_points(std::string_view utf8, std::size_t n);

// Appends the UTF-8 form of a code point (surrogates are written in their
// generalised three-byte form).
void append_code_point(std::string& out, char32_t cp);

// Decodes the code point at pos of well-formed (or WTF-8) text and advances pos.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// CR LF and lone CR become LF, in place, across consecutive pieces of one
// text: a CR that ends one piece and an LF that opens the next are one line
// end. The rule of file reading and of search.
class LineEndNormaliser {
public:
    // Returns the piece's new length.
    std::size_t apply(char* p, std::size_t n);

private:
    bool after_cr_ = false;
};

// Text a peer supplied, made safe to show to a person: on a terminal, in the
// window's log, the question before an action, the activity viewer or a
// tooltip. The one place this is done. Control characters (C0 except TAB,
// DEL, the C1 range U+0080-U+009F) are written as escapes, "\n" and "\r" for
// line breaks and "\x1b" style for the rest; the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates
// (U+2028-U+202E, U+2066-U+2069) as "\u202e" style, so the text can neither
// drive a terminal, begin a line of its own, nor reorder what is shown around
// it. A backslash that would read as the start of such an escape is doubled.
// Everything else, invalid UTF-8 included, passes unchanged. Only the peer's
// parts of a line go through it: the program's own texts keep their lines.
std::string escape_controls(std::string_view text);

}  // namespace local_agent::text
