#pragma once

// The stored format of compressed payloads, for tests and sample data: a
// compressor that writes it, and the plain one-byte-at-a-time decoder that
// the library's fast decoder must match on every input.

#include <cstdint>
#include <span>
#include <vector>

namespace quarnel_dat::testkit {

/// Compresses `input` into the stored format: the little-endian length, then
/// control bytes and tokens (literals, back-references of 2 to 17 bytes at
/// distances 1 to 4095). `decompress_lrs` gives `input` back.
std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> input);

/// The stored format written token by token with nothing but literals: the
/// largest encoding, for incompressible data.
std::vector<std::uint8_t> store_lrs_literals(std::span<const std::uint8_t> input);

/// The decoding algorithm written plainly, one output byte at a time, with
/// the library's choices where the algorithm leaves them open: a
/// back-reference while the output is empty ends decoding, and storage is
/// reserved only as far as the input can expand.
std::vector<std::uint8_t> reference_decompress_lrs(std::span<const std::uint8_t> input);

}  // namespace quarnel_dat::testkit
