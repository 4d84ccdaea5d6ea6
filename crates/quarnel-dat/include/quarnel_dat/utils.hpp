#pragma once

// Helpers of the reader: the positioned exact read of a file, payload
// decompression, compressed integers, and locating portal.dat. `File` has its
// own header, included here for the positioned read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quarnel_dat/cursor.hpp"
#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

namespace utils {

/// Fills all of `buffer` with the bytes at `offset`, without using or moving
/// the file position. Retries interrupted and partial reads; an end of file
/// before the buffer is full fails with "failed to fill whole buffer".
Result<void, IoError> read_exact_at_compat(const File& file, std::span<std::uint8_t> buffer,
                                           std::uint64_t offset);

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

/// Reads one variable-length unsigned integer (1, 2 or 4 bytes).
Result<std::uint32_t, ReaderError> read_compressed_u32(Cursor& reader);

/// Where portal.dat is: `QUARNEL_PORTAL_DAT` if it names something that
/// exists, else `<library dir>/../../dats/portal.dat` if that exists, else
/// nothing. The library directory is fixed at build time.
std::optional<std::filesystem::path> get_portal_dat_path();

/// The same search with `source_dir` standing for the library directory.
std::optional<std::filesystem::path> get_portal_dat_path_from(
    const std::filesystem::path& source_dir);

}  // namespace utils
}  // namespace quarnel_dat
