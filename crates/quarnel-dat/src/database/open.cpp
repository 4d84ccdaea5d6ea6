// Opening an archive: the file, the header at offset 320, the archive's
// length, then the whole directory.

#include <array>
#include <utility>

#include "database/block_chains.hpp"
#include "detail/read_at.hpp"
#include "platform/platform.hpp"
#include "quarnel_dat/database.hpp"

namespace quarnel_dat {

namespace {

// Reads the header at offset 320: up to 80 bytes, then the fields from what
// arrived. A read error ends the bytes early and becomes the cause of the
// field it cut short.
Result<DatHeader> read_header(const File& file) {
    std::array<std::uint8_t, DatHeader::kSize> bytes{};
    const detail::ReadProgress read =
        detail::read_progress_at(file.native_handle(), bytes, DatHeader::kFileOffset);
    Cursor cursor(std::span<const std::uint8_t>(bytes).first(read.filled));
    auto header = DatHeader::read(cursor);
    if (header)
        return std::move(header).value();
    if (!read.error)
        return std::move(header).error();
    ReaderError error(*read.error);
    for (const auto& context : header.error().contexts())
        error.with_context(context);
    return error;
}

}  // namespace

DatDatabase::DatDatabase(DatHeader header_value, File file, std::uint64_t file_length) noexcept
    : header(std::move(header_value)), file_(std::move(file)), file_length_(file_length) {}

bool DatDatabase::holds(std::uint64_t needed) const {
    if (needed <= file_length_)
        return true;
    const auto now = file_.length();
    return now && needed <= *now;
}

Result<DatDatabase> DatDatabase::open(const std::filesystem::path& path) {
    return open(path, OpenOptions{});
}

Result<DatDatabase> DatDatabase::open(const std::filesystem::path& path,
                                      const OpenOptions& options) {
    auto file = File::open_read_only(path);
    if (!file)
        return DatError::PathError{path, file.error()};
    // A file that cannot seek (a pipe) cannot be read at offsets either;
    // this says so first, as the system's own error.
    if (auto r = platform::seek(file->native_handle(), DatHeader::kFileOffset); !r)
        return std::move(r).error();
    auto header = read_header(*file);
    if (!header)
        return std::move(header).error();
    auto length = file->length();
    if (!length)
        return length.error();

    DatDatabase database(std::move(header).value(), std::move(file).value(), *length);
    database.salvage_ = options.salvage;
    if (options.memory_map)
        database.map_ = detail::MappedArchive::map(database.file_, *length);
    if (auto r = database.read_directory(); !r)
        return std::move(r).error();
    return database;
}

}  // namespace quarnel_dat
