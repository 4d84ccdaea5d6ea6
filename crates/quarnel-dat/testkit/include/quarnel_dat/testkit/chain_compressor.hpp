#pragma once

// A second compressor of the stored payload format, written apart from
// compress_lrs (its own match finder and parsing), so that decoders are
// measured and tested on streams shaped by a compressor they were not tuned
// against, the way someone outside would write one: hash chains over a
// 4096-byte ring, the longest of a bounded number of candidates, and either
// greedy parsing or lazy evaluation with the match deferred by one byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarnel_dat::testkit {

struct ChainLrsOptions {
    /// Shortest back-reference written: 2 or 3.
    std::size_t min_match = 2;
    /// Lazy evaluation: a match is written only if the one starting at the
    /// next byte is no longer; otherwise a literal, and that one is weighed
    /// against the next in turn.
    bool lazy = true;
    /// Matches at least this long are written at once, without looking one
    /// byte further.
    std::size_t lazy_below = 17;
    /// Candidates compared per position, nearest first.
    std::size_t max_chain = 16;
};

/// Compresses `input` into the stored format (little-endian length, control
/// bytes and tokens). `decompress_lrs` gives `input` back.
std::vector<std::uint8_t> compress_lrs_chained(std::span<const std::uint8_t> input,
                                               ChainLrsOptions options = {});

}  // namespace quarnel_dat::testkit
