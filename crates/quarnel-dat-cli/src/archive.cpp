// Opening the archive the way every subcommand does: a look at the file
// first (is it long enough for a header, is its magic the archive magic),
// then the library's open, salvaging or not; and the texts of the problems
// that concern the archive as a whole.

#include <array>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/file.hpp>

#include "commands.hpp"
#include "os.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatHeader;

namespace {

// What the file itself says before the library reads it: its length and
// its magic, each when it could be had.
struct FirstLook {
    std::optional<std::uint64_t> length;
    std::optional<std::uint32_t> magic;
};

FirstLook look_at(const std::string& archive) {
    FirstLook look;
    auto file = quarnel_dat::File::open_read_only(os::path_from_text(archive));
    if (!file)
        return look;  // the library's open reports it
    if (const auto length = file->length())
        look.length = *length;
    std::array<std::uint8_t, 4> magic{};
    if (quarnel_dat::utils::read_exact_at_compat(*file, magic, DatHeader::kFileOffset)) {
        quarnel_dat::Cursor cursor{std::span<const std::uint8_t>(magic)};
        if (const auto value = cursor.read_u32_le())
            look.magic = *value;
    }
    return look;
}

constexpr std::uint64_t kHeaderEnd = DatHeader::kFileOffset + DatHeader::kSize;

// After an open that failed: what an open that skips the unreadable nodes
// reaches, as a pointer to --salvage; empty when that fails too. A cut-short
// download or a full disk is the usual cause, so a file shorter than its
// header says is named as such.
std::string salvage_hint(const std::string& archive, const FirstLook& look) {
    const auto salvaged = quarnel_dat::DatDatabase::open(
        os::path_from_text(archive),
        quarnel_dat::OpenOptions{.salvage = true, .memory_map = false});
    if (!salvaged)
        return {};
    std::string hint = " (";
    if (look.length && *look.length < salvaged->header.file_size) {
        hint += "the file is " + std::to_string(*look.length) + " bytes, its header says " +
                std::to_string(salvaged->header.file_size) + "; ";
    }
    const std::size_t nodes = salvaged->skipped_nodes().size();
    hint += "--salvage reads the " + std::to_string(salvaged->files.size()) +
            " files the rest of the directory lists, skipping " + std::to_string(nodes) +
            (nodes == 1 ? " directory node)" : " directory nodes)");
    return hint;
}

}  // namespace

std::string foreign_magic_text(std::uint32_t magic) {
    return "not an archive of this format: magic " + hex_id(magic) + " is not the archive magic " +
           hex_id(DatHeader::kMagic);
}

std::string file_size_text(std::uint32_t file_size, std::uint64_t length) {
    return "file_size " + std::to_string(file_size) + " differs from the archive's length " +
           std::to_string(length);
}

std::string skipped_node_text(const quarnel_dat::SkippedNode& node) {
    std::string text = "skipped directory node " + hex_id(node.offset);
    text +=
        node.parent_offset == 0 ? " (the root)" : " (parent " + hex_id(node.parent_offset) + ")";
    text += ": ";
    text += one_line(node.error.message());
    return text;
}

bool report_skipped_nodes(const Streams& streams, const std::string& archive,
                          const quarnel_dat::DatDatabase& database) {
    for (const quarnel_dat::SkippedNode& node : database.skipped_nodes())
        report_error(streams, archive, std::nullopt, skipped_node_text(node));
    return !database.skipped_nodes().empty();
}

std::optional<OpenArchive> open_archive(const Streams& streams, const std::string& archive,
                                        const OpenRequest& request) {
    const FirstLook look = look_at(archive);
    const bool too_short = look.length && *look.length < kHeaderEnd;
    const bool foreign = look.magic && *look.magic != DatHeader::kMagic;
    if (foreign && !too_short && request.refuse_foreign_magic && !request.force) {
        report_error(streams, archive, std::nullopt,
                     foreign_magic_text(*look.magic) + " (--force reads it anyway)");
        return std::nullopt;
    }

    // Positioned reads, not a mapping of the archive: pages read through a
    // mapping stay in the process's resident memory, and the command reads
    // archives of any size in bounded memory.
    auto database = quarnel_dat::DatDatabase::open(
        os::path_from_text(archive),
        quarnel_dat::OpenOptions{.salvage = request.salvage, .memory_map = false});
    if (!database) {
        std::string message;
        if (too_short) {
            message = "not an archive of this format: its " + std::to_string(*look.length) +
                      " bytes cannot hold a header (" + std::to_string(kHeaderEnd) + " bytes): ";
        } else if (foreign) {
            message = foreign_magic_text(*look.magic) + ": ";
        }
        message += database.error().message();
        if (request.offer_salvage && !request.salvage && !too_short && !foreign)
            message += salvage_hint(archive, look);
        report_error(streams, archive, std::nullopt, message);
        return std::nullopt;
    }
    // A file whose length the system does not tell (a character device)
    // is judged by the header the library read.
    if (database->header.magic != DatHeader::kMagic && request.refuse_foreign_magic &&
        !request.force) {
        report_error(streams, archive, std::nullopt,
                     foreign_magic_text(database->header.magic) + " (--force reads it anyway)");
        return std::nullopt;
    }
    return OpenArchive{std::move(*database), look.length};
}

}  // namespace quarnel_cli
