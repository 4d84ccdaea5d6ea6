#pragma once

// The variable-length unsigned integers of record payloads (1, 2 or 4 bytes).

#include <cstdint>

#include "quarnel_dat/cursor.hpp"
#include "quarnel_dat/error.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat::utils {

/// Reads one variable-length unsigned integer (1, 2 or 4 bytes).
Result<std::uint32_t, ReaderError> read_compressed_u32(Cursor& reader);

}  // namespace quarnel_dat::utils
