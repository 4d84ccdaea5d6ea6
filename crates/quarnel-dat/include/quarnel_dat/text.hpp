#pragma once

// Legacy text decoding: the WHATWG Encoding Standard's decode with
// windows-1252 as the fallback encoding.

#include <cstdint>
#include <span>
#include <string>

namespace quarnel_dat {

/// Decodes `bytes` to UTF-8. A leading EF BB BF selects UTF-8, FF FE UTF-16LE
/// and FE FF UTF-16BE (the mark is dropped); otherwise every byte is decoded
/// as windows-1252. Malformed UTF-8/UTF-16 becomes U+FFFD. Never fails.
std::string decode_text(std::span<const std::uint8_t> bytes);

}  // namespace quarnel_dat
