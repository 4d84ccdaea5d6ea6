#pragma once

// Positioned reads that stop at the end of the file instead of failing there;
// the library's own, beside the exact read of file.hpp.

#include <cstdint>
#include <optional>
#include <span>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat::detail {

/// How far a read got: the bytes filled, and the error that stopped it, if any.
struct ReadProgress {
    std::size_t filled = 0;
    std::optional<IoError> error;
};

/// Fills as much of `buffer` as the file holds at `offset`: fewer bytes only
/// at the end of the file or when an error stops it. Interrupted and partial
/// reads are continued; this is the one loop that does so, and every read of
/// the library goes through it.
ReadProgress read_progress_at(File::NativeHandle file, std::span<std::uint8_t> buffer,
                              std::uint64_t offset);

/// Fills all of `buffer`; an end of file before it is full fails with
/// "failed to fill whole buffer".
Result<void, IoError> read_exact_at(File::NativeHandle file, std::span<std::uint8_t> buffer,
                                    std::uint64_t offset);

}  // namespace quarnel_dat::detail
