// Text that came from the unit or from a file, made safe to show and to put in JSON. The
// unit's identity fields and a mapping file's target are bytes that nobody checked: they
// may hold terminal escape sequences, line breaks or bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace deze {

// How the bytes of a text are read. A terminal and JSON read UTF-8; the window shows unit
// text one byte per character (Latin-1), as the unit's own software does.
enum class TextBytes { Utf8, Latin1 };

// The text with every control character written as \xHH, byte by byte: C0 (line breaks
// and ESC included), DEL and C1 (U+0080 to U+009F: in UTF-8 the two bytes C2 80 to C2 9F,
// in Latin-1 the bytes 80 to 9F). Read as UTF-8, a byte that is not part of a valid
// sequence is written as \xHH too. Printable text, backslashes included, is unchanged, so
// that ordinary text looks as it always did.
std::string EscapeControls(std::string_view text, TextBytes how = TextBytes::Utf8);

// The text as valid UTF-8: each maximal ill-formed part (a stray byte, a sequence cut
// short, an overlong form, a surrogate, beyond U+10FFFF) becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace deze
