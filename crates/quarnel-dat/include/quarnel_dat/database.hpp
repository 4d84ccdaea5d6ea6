#pragma once

// An archive: its fixed header, its directory as a table of entries, and the
// open archive file that every payload is read from.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/file_table.hpp"
#include "quarnel_dat/file_type/file_type.hpp"
#include "quarnel_dat/records.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

class DatDatabase;
namespace detail {
class MappedArchive;
}

/// How to open an archive.
struct OpenOptions {
    /// Skip every directory node that cannot be read or is refused (with its
    /// subtree) and go on, instead of failing; the database then lists what
    /// it skipped in `skipped_nodes()`. For looking into damaged archives.
    bool salvage = false;
    /// Read payloads through a read-only mapping of the archive where it can
    /// be mapped (a regular file), with far fewer system calls than reading
    /// them; off, every read is a positioned read. The results are the same
    /// either way, also for a file that changes size while it is open.
    /// Windows builds always read.
    bool memory_map = true;
};

/// A directory node a salvaging open left out, with its subtree.
struct SkippedNode {
    std::uint32_t offset = 0;         ///< the node's
    std::uint32_t parent_offset = 0;  ///< the node that names it; 0 for the root
    DatError error;                   ///< why it was left out
};

/// Which bytes of a file a read hands out.
enum class ReadForm : std::uint8_t {
    /// The file's bytes exactly as the archive describes them: a compressed
    /// payload must expand to exactly its declared size, else the read fails
    /// with `DatError::DecompressionFailed`.
    Checked,
    /// The bytes as stored, compressed or not.
    Stored,
};

/// One file's bytes handed out piece by piece, holding a bounded amount of
/// memory whatever the file's size (about 160 KiB; the file is read with
/// positioned reads of 64 KiB, not through a mapping). Pieces come in order;
/// a damaged file fails when the damage is met, possibly after pieces were
/// handed out, which the caller then discards. Its database must outlive it
/// (it may be moved meanwhile).
class FileStream {
  public:
    FileStream(FileStream&&) noexcept;
    FileStream& operator=(FileStream&&) noexcept;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    ~FileStream();

    /// The next piece, valid until the next call; an empty piece at the end.
    /// After an error the stream is finished and hands out nothing more.
    Result<std::span<const std::uint8_t>> next();

    /// How many bytes the whole file has when it is sound: the size a
    /// compressed payload declares, else the stored size.
    std::uint64_t size() const noexcept;

    struct State;

  private:
    friend class DatDatabase;
    explicit FileStream(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

/// One open archive. Only ever handed out fully loaded by `open`; afterwards
/// every read is a positioned read, so a database can be shared read-only
/// between threads.
class DatDatabase {
  public:
    /// Size of a directory node's payload.
    static constexpr std::uint32_t kNodeSize = 1716;

    /// Opens the archive at `path`, reads its header and its whole directory.
    static Result<DatDatabase> open(const std::filesystem::path& path);
    /// The same, with options (a salvaging open).
    static Result<DatDatabase> open(const std::filesystem::path& path, const OpenOptions& options);

    DatDatabase(DatDatabase&&) noexcept = default;
    DatDatabase& operator=(DatDatabase&&) noexcept = default;
    DatDatabase(const DatDatabase&) = delete;
    DatDatabase& operator=(const DatDatabase&) = delete;

    DatKind dat_kind() const noexcept { return header.dat_kind(); }

    /// The `size` payload bytes of the block chain that starts at `offset`.
    Result<std::vector<std::uint8_t>> read_file_data(std::uint32_t offset,
                                                     std::uint32_t size) const;

    /// The same into `out`, whose storage is reused: a loop over many files
    /// allocates once. On failure `out` holds nothing of value.
    Result<void> read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                     std::vector<std::uint8_t>& out) const;

    /// The bytes of the file `id`, expanded when stored compressed. A
    /// compressed payload that expands short of its declared size comes back
    /// as far as it expanded.
    Result<std::vector<std::uint8_t>> get_file(std::uint32_t id) const;
    /// The same into `out`, whose storage is reused.
    Result<void> get_file_into(std::uint32_t id, std::vector<std::uint8_t>& out) const;

    /// The bytes of the file `id` only when they are exactly what the archive
    /// describes: a compressed payload shorter than its 4-byte size, or one
    /// that does not expand to exactly its declared size, fails with
    /// `DatError::DecompressionFailed(id)`. Otherwise as `get_file`.
    Result<std::vector<std::uint8_t>> get_file_checked(std::uint32_t id) const;
    /// The same into `out`, whose storage is reused.
    Result<void> get_file_checked_into(std::uint32_t id, std::vector<std::uint8_t>& out) const;

    /// A stream of the file's bytes in the given form, for files of any size
    /// in bounded memory. The pieces put together, or the error, are those
    /// of `get_file_checked` (`ReadForm::Checked`) or of `read_file_data`
    /// with the entry's offset and size (`ReadForm::Stored`).
    Result<FileStream> stream_file(std::uint32_t id, ReadForm form = ReadForm::Checked) const;

    /// The directory nodes a salvaging open left out, in the order met;
    /// always empty otherwise.
    std::span<const SkippedNode> skipped_nodes() const noexcept { return skipped_nodes_; }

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
    Result<void> read_file_into(std::uint32_t id, std::vector<std::uint8_t>& out,
                                bool checked) const;

    File file_;
    // Length of the archive file when it was opened: no payload can be longer,
    // so a larger `size` is refused before anything is allocated for it, once
    // the current length confirms it.
    std::uint64_t file_length_ = 0;
    bool salvage_ = false;
    std::vector<SkippedNode> skipped_nodes_;
    std::shared_ptr<const detail::MappedArchive> map_;
};

}  // namespace quarnel_dat
