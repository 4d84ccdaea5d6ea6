#pragma once

// UTF-8 helpers shared by the library and the check runner: validity, lossy
// conversion, and the quoted forms that structural forms show texts in.
// Internal to the build; not part of the installed interface.

#include <string>
#include <string_view>

namespace quarnel_dat::text_internal {

/// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// UTF-8 text with every invalid sequence (each maximal ill-formed part, as
/// the Unicode standard recommends) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// Double-quoted: \" \\ \n \r \t \0 escaped, every other control character
/// (C0, DEL, C1) as \u{..} in lower-case hexadecimal, and each byte that is
/// not part of valid UTF-8 as \x.. ; everything else as it stands.
std::string debug_quote(std::string_view text);

/// Single-quoted form of one byte, with the same escapes (\' instead of \"):
/// 'a', '\'', '\n', '\u{1b}', and '\xff' for a byte of 0x80 and above.
std::string debug_char(char value);

}  // namespace quarnel_dat::text_internal
