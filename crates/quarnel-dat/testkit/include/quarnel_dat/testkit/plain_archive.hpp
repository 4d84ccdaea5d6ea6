#pragma once

// The reading algorithms of the format written plainly over an archive image
// in memory: one read at a time, a recursive-order walk with a plain map,
// nothing coalesced, nothing clever. Tests and fuzz targets compare the
// library with it. It makes the library's own choices where the format leaves
// them open: a size larger than the file fails as an early end of file (only
// a cycling chain could gather more), a block size below 5 or a block with no
// 32-bit offset for its data part is corruption, and a directory node named
// a second time is corruption as soon as the second naming is read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarnel_dat/database.hpp>

namespace quarnel_dat::testkit {

/// An offset as the library's messages write it: "0x" and eight upper-case
/// hexadecimal digits, as in a hex dump.
std::string offset_text(std::uint64_t offset);

/// A failure of the plain model: the error kind the library must report, and
/// text its message must contain.
struct PlainError {
    DatError::Kind kind;
    std::string message_part;

    static PlainError eof();
    static PlainError overfull_node();
    static PlainError corruption(std::string part);

    /// Whether `error` is this failure: the same kind, a message with the text.
    bool matches(const DatError& error) const;
};

template <class T>
using PlainOutcome = std::variant<T, PlainError>;

/// What the walk of a directory yields.
struct PlainDirectory {
    /// One entry per id, ascending by id: for an id met more than once, the
    /// entry met last.
    std::vector<DatFileEntry> entries;
    /// The ids met more than once, ascending.
    std::vector<std::uint32_t> duplicate_ids;
};

class PlainArchive {
  public:
    explicit PlainArchive(std::span<const std::uint8_t> image) : image_(image) {}

    /// The header, or nothing when the image is too short for it.
    std::optional<DatHeader> header() const;
    /// The header field that a file of `size` bytes cuts short.
    static std::string cut_header_field(std::size_t size);
    static DatKind kind_of(const DatHeader& header);

    /// Two reads per block: its next_address, then its data part.
    PlainOutcome<std::vector<std::uint8_t>> read_chain(std::uint32_t block_size,
                                                       std::uint32_t offset,
                                                       std::uint32_t size) const;
    /// Pre-order, lowest slot first; later entries replace earlier ones.
    PlainOutcome<PlainDirectory> walk(const DatHeader& header) const;
    /// The file's bytes, expanded by the plain decoder when compressed.
    PlainOutcome<std::vector<std::uint8_t>> get_file(const DatHeader& header,
                                                     const DatFileEntry& entry) const;

  private:
    bool fits(std::uint64_t at, std::uint64_t length) const {
        return at <= image_.size() && length <= image_.size() - at;
    }
    std::uint32_t u32(std::uint64_t at) const;

    std::span<const std::uint8_t> image_;
};

/// How the outcome of opening `image` with the library differs from the
/// plain walk of the same bytes: "" when both give the same table with the
/// same repeated ids, or fail alike; otherwise a line saying what differs.
std::string differences_from_plain_walk(const Result<DatDatabase>& opened,
                                        std::span<const std::uint8_t> image);

}  // namespace quarnel_dat::testkit
