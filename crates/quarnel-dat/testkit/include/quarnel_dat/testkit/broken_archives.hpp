#pragma once

// Archives that a reader must refuse with a clear error: cut headers,
// over-full nodes, chains that leave the file, cycles among directory nodes,
// block sizes with no room for data, and the like. Each comes with the error
// it must end in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quarnel_dat/error.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>

namespace quarnel_dat::testkit {

/// A small well-formed archive: a few dozen files (some compressed, some in
/// scattered chains) under a directory three levels deep.
ArchiveBuilder sample_archive(std::uint32_t block_size = 1024);

/// The ids `sample_archive` holds.
std::vector<std::uint32_t> sample_archive_ids();

/// A well-formed archive cut to its first `length` bytes.
std::vector<std::uint8_t> cut_archive(std::size_t length, std::uint32_t block_size = 1024);

struct BrokenArchive {
    std::string name;
    std::vector<std::uint8_t> bytes;
    /// Unset: opening fails. Set: the archive opens and reading this file fails.
    std::optional<std::uint32_t> file_id;
    DatError::Kind error;
    /// Text the error's message contains.
    std::string message_part;
};

std::vector<BrokenArchive> broken_archives();

}  // namespace quarnel_dat::testkit
