#pragma once

// An archive: its fixed header, its directory as a table of entries, and the
// open archive file that every payload is read from.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/file_table.hpp"
#include "quarnel_dat/file_type/file_type.hpp"
#include "quarnel_dat/records.hpp"
#include "quarnel_dat/result.hpp"
#include "quarnel_dat/utils.hpp"

namespace quarnel_dat {

/// One open archive. Only ever handed out fully loaded by `open`; afterwards
/// every read is a positioned read, so a database can be shared read-only
/// between threads.
class DatDatabase {
  public:
    /// Size of a directory node's payload.
    static constexpr std::uint32_t kNodeSize = 1716;

    /// Opens the archive at `path`, reads its header and its whole directory.
    static Result<DatDatabase> open(const std::filesystem::path& path);

    DatDatabase(DatDatabase&&) noexcept = default;
    DatDatabase& operator=(DatDatabase&&) noexcept = default;
    DatDatabase(const DatDatabase&) = delete;
    DatDatabase& operator=(const DatDatabase&) = delete;

    DatKind dat_kind() const noexcept { return header.dat_kind(); }

    /// The `size` payload bytes of the block chain that starts at `offset`.
    Result<std::vector<std::uint8_t>> read_file_data(std::uint32_t offset,
                                                     std::uint32_t size) const;

    /// The bytes of the file `id`, expanded when stored compressed.
    Result<std::vector<std::uint8_t>> get_file(std::uint32_t id) const;

    /// Walks the directory from `header.root_offset` and adds every entry
    /// found to `files`, a later entry with the same id replacing an earlier
    /// one (`open` calls it once, on an empty table). A node named a second
    /// time (a cycle, or a node shared by two parents) is refused with
    /// `DatError::Corruption` as soon as the second naming is read. On
    /// failure `files` is left as it was.
    Result<void> read_directory();

    DatHeader header;
    /// Every directory entry, one per id, ascending by id.
    FileTable files;

  private:
    DatDatabase(DatHeader header_value, File file, std::uint64_t file_length) noexcept;

    /// Whether the archive is at least `needed` bytes long: by the length
    /// taken at open or, failing that, by its length now (a file may have
    /// grown since it was opened).
    bool holds(std::uint64_t needed) const;

    File file_;
    // Length of the archive file when it was opened: no payload can be longer,
    // so a larger `size` is refused before anything is allocated for it, once
    // the current length confirms it.
    std::uint64_t file_length_ = 0;
};

}  // namespace quarnel_dat
