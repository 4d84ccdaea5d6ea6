#pragma once

// The stored format of compressed payloads, for tests and sample data: a
// compressor that writes it, and the plain one-byte-at-a-time decoder that
// the library's fast decoder must match on every input.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace quarnel_dat::testkit {

/// How the compressor picks its tokens. The default is greedy with matches
/// of at least 3 bytes; `kLazyLrs` writes streams shaped like those of other
/// compressors of this format.
struct LrsOptions {
    /// Shortest back-reference written: 3, or 2. A 2-byte reference saves
    /// nothing over two literals, but compressors of this format write them,
    /// scattered through data that barely compresses.
    std::size_t min_match = 3;
    /// One-step lazy matching: where a longer match starts one byte further
    /// on, write a literal and take that one instead.
    bool lazy = false;
};

/// Lazy matching with 2-byte matches: many short references in text and
/// tables, a scatter of 2-byte ones in data that barely compresses.
inline constexpr LrsOptions kLazyLrs{2, true};

/// Compresses `input` into the stored format: the little-endian length, then
/// control bytes and tokens (literals, back-references of 2 to 17 bytes at
/// distances 1 to 4095). `decompress_lrs` gives `input` back.
std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> input,
                                       LrsOptions options = {});

/// The stored format written token by token with nothing but literals: the
/// largest encoding, for incompressible data.
std::vector<std::uint8_t> store_lrs_literals(std::span<const std::uint8_t> input);

/// A random stored payload, valid or not, for comparing decoders: groups of
/// literals and back-references of every distance class (1, short, 0, reaching
/// before the start, up to 4095), often runs of references at one distance,
/// up to `max_groups` groups, the stream sometimes cut short, and a declared
/// size that may be tiny, about right or 0xFFFFFFFF.
std::vector<std::uint8_t> random_lrs_input(std::mt19937& engine, std::size_t max_groups);

/// The decoding algorithm written plainly, one output byte at a time, with
/// the library's choices where the algorithm leaves them open: a
/// back-reference while the output is empty ends decoding, and storage is
/// reserved only as far as the input can expand.
std::vector<std::uint8_t> reference_decompress_lrs(std::span<const std::uint8_t> input);

}  // namespace quarnel_dat::testkit
