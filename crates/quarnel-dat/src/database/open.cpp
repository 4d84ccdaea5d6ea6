// Opening an archive: the file, the header at offset 320, the archive's
// length, then the whole directory.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "quarnel_dat/database.hpp"

namespace quarnel_dat {

namespace {

// Reads the header at the file's current position: up to 80 bytes, then the
// fields from what arrived. A read error ends the bytes early and becomes the
// cause of the field it cut short.
Result<DatHeader> read_header(const File& file) {
    std::array<std::uint8_t, DatHeader::kSize> bytes{};
    std::size_t filled = 0;
    std::optional<IoError> read_error;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.fd(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            read_error = IoError::last_os_error();
            break;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    Cursor cursor(std::span<const std::uint8_t>(bytes).first(filled));
    auto header = DatHeader::read(cursor);
    if (header)
        return std::move(header).value();
    if (!read_error)
        return std::move(header).error();
    ReaderError error(*read_error);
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
    auto file = File::open_read_only(path);
    if (!file)
        return DatError::PathError{path, file.error()};
    if (::lseek(file->fd(), static_cast<off_t>(DatHeader::kFileOffset), SEEK_SET) < 0) {
        return IoError::last_os_error();
    }
    auto header = read_header(*file);
    if (!header)
        return std::move(header).error();
    auto length = file->length();
    if (!length)
        return length.error();

    DatDatabase database(std::move(header).value(), std::move(file).value(), *length);
    if (auto r = database.read_directory(); !r)
        return std::move(r).error();
    return database;
}

}  // namespace quarnel_dat
