#pragma once

// Positioned reads that stop at the end of the file instead of failing there;
// the library's own, beside the exact read of utils.hpp.

#include <cstdint>
#include <span>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat::detail {

/// Fills as much of `buffer` as the file holds at `offset`: fewer bytes only
/// at the end of the file. Interrupted and partial reads are continued.
Result<std::size_t, IoError> read_at_most(const File& file, std::span<std::uint8_t> buffer,
                                          std::uint64_t offset);

}  // namespace quarnel_dat::detail
