#pragma once

// Expansion of the payloads an archive stores compressed.

#include <cstdint>
#include <span>
#include <vector>

namespace quarnel_dat::utils {

/// Expands a compressed payload: a little-endian output size, then a token
/// stream of literals and back-references. Never fails; the result may be
/// shorter than the declared size when the stream ends early.
///
/// Contract, whatever the input (truncated, damaged, hostile):
/// - it reads only the bytes of `input` and writes only into the vector it
///   returns: no token, distance or declared size makes it touch memory
///   outside them;
/// - the result is byte for byte the one-byte-at-a-time decoding (an input
///   shorter than 4 bytes comes back unchanged), and never longer than the
///   declared size;
/// - it reserves storage once and never more than the token stream can
///   produce (8.5 bytes per stream byte, plus 17), so a declared size of up
///   to 4 GiB costs only what the stream backs.
std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input);

}  // namespace quarnel_dat::utils
