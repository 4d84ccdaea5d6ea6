// `info`: the header field by field, the archive's length, and what the
// directory holds per file type.

#include <cinttypes>
#include <map>

#include <nlohmann/json.hpp>
#include <quarnel_dat/records.hpp>

#include "commands.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatFileType;
using quarnel_dat::DatHeader;

namespace {

// Opens the archive without refusing a foreign magic, sums the directory entries per file type,
// then writes warnings to the error stream for a foreign magic, for a header `file_size` other
// than the measured length, and for skipped nodes. The whole report is built in one string, as
// ordered JSON or as aligned text, and is handed to a Writer and flushed once. The status is
// kUsage when the open fails, kProblems when the flush fails or a salvaging open skipped nodes,
// and kOk otherwise. TypeTotals holds one type's entry count, stored bytes and number of
// compressed entries.
struct TypeTotals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t compressed = 0;
};

// The 16 raw bytes as a quoted text: printable ASCII as it is, the rest as \xNN.
std::string quoted_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out = "\"";
    for (const std::uint8_t byte : bytes) {
        // Quote and backslash are escaped like unprintable bytes, so the quotes around the text
        // stay unambiguous: 0x41 stays "A", while 0x22 becomes \x22.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escaped[8];
            // Each escape is four characters plus the terminator, so eight bytes leave room.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

}  // namespace

int run_info(const InfoOptions& options, const Streams& streams) {
    // A foreign magic is shown, with a warning, not refused.
    const auto archive =
        open_archive(streams, options.archive,
                     OpenRequest{.salvage = options.salvage, .refuse_foreign_magic = false});
    if (!archive)
        return kUsage;
    const DatDatabase* database = &archive->database;
    const DatHeader& header = database->header;

    // The length as the library measures it, so a block device shows its
    // real size; unknown when the file could not be measured, and the
    // header is then not compared with it.
    const std::uint64_t length = archive->length.value_or(0);
    const bool have_length = archive->length.has_value();

    const quarnel_dat::FileTable& files = database->files;
    const quarnel_dat::DatKind kind = database->dat_kind();
    // Keyed by the type's numeric value, so both the JSON and the text list types in ascending
    // numeric order, each once.
    std::map<std::uint32_t, TypeTotals> by_type;
    for (const DatFileEntry& entry : files) {
        TypeTotals& totals =
            by_type[static_cast<std::uint32_t>(quarnel_dat::from_id_in_dat(entry.id, kind))];
        ++totals.count;
        totals.bytes += entry.size;
        // Counts compressed entries, not compressed bytes.
        totals.compressed += entry.is_compressed() ? 1U : 0U;
    }

    if (header.magic != DatHeader::kMagic) {
        report_error(streams, options.archive, std::nullopt,
                     "warning: magic " + hex_id(header.magic) + " is not the archive magic " +
                         hex_id(DatHeader::kMagic));
    }
    if (have_length && length != header.file_size) {
        report_error(streams, options.archive, std::nullopt,
                     "warning: " + file_size_text(header.file_size, length));
    }
    // Reported after the two warnings; it changes only the exit status, not the report.
    const bool skipped = report_skipped_nodes(streams, options.archive, *database);

    std::string out;
    if (options.json) {
        nlohmann::ordered_json doc;
        // Each leading header field is read through its member pointer, in the table's order, and
        // named by the table's name.
        for (const quarnel_dat::DatHeaderField& field : quarnel_dat::kDatHeaderLeadingFields)
            doc[std::string(field.name)] = header.*field.member;
        doc["version_string"] = header.version_string;
        doc["version_minor"] = header.version_minor;
        doc["kind"] = quarnel_dat::variant_name(kind);
        // JSON null when the length could not be measured.
        doc["length"] = have_length ? nlohmann::ordered_json(length) : nlohmann::ordered_json();
        doc["entries"] = files.size();
        doc["types"] = nlohmann::ordered_json::array();
        for (const auto& [type, totals] : by_type) {
            doc["types"].push_back({{"type", type_name(static_cast<DatFileType>(type))},
                                    {"count", totals.count},
                                    {"bytes", totals.bytes},
                                    {"compressed", totals.compressed}});
        }
        out = doc.dump(2);
        out += '\n';
    } else {
        char line[160];
        const auto add = [&](std::string_view name, const std::string& value) {
            // The precision bounds the copy because a string_view need not end in a terminator;
            // the name is padded to 15 columns.
            std::snprintf(line, sizeof line, "%-15.*s %s\n", static_cast<int>(name.size()),
                          name.data(), value.c_str());
            out += line;
        };
        add("archive", options.archive);
        add("kind", std::string(quarnel_dat::variant_name(kind)));
        for (const quarnel_dat::DatHeaderField& field : quarnel_dat::kDatHeaderLeadingFields) {
            const std::uint32_t value = header.*field.member;
            // The magic is shown in hex, and `file_size` is shown beside the measured length so
            // that a mismatch is visible without the warning.
            if (field.member == &DatHeader::magic) {
                add(field.name, hex_id(value));
            } else if (field.member == &DatHeader::file_size) {
                add(field.name, std::to_string(value) + " (archive length " +
                                    (have_length ? std::to_string(length) : "unknown") + ")");
            } else {
                add(field.name, std::to_string(value));
            }
        }
        add("version_string", quoted_bytes(header.version_string));
        add("version_minor", std::to_string(header.version_minor));
        add("entries", std::to_string(files.size()));
        out += '\n';
        std::snprintf(line, sizeof line, "%-20s %10s %14s %11s\n", "type", "files", "bytes",
                      "compressed");
        out += line;
        // The total row sums the per-type rows, so its file count equals `entries`.
        TypeTotals all;
        for (const auto& [type, totals] : by_type) {
            std::snprintf(line, sizeof line, "%-20s %10" PRIu64 " %14" PRIu64 " %11" PRIu64 "\n",
                          type_name(static_cast<DatFileType>(type)).c_str(), totals.count,
                          totals.bytes, totals.compressed);
            out += line;
            all.count += totals.count;
            all.bytes += totals.bytes;
            all.compressed += totals.compressed;
        }
        std::snprintf(line, sizeof line, "%-20s %10" PRIu64 " %14" PRIu64 " %11" PRIu64 "\n",
                      "total", all.count, all.bytes, all.compressed);
        out += line;
    }
    Writer writer(streams.out);
    writer.append(out);
    const bool written = flush_output(writer, streams, options.archive);
    // A failed write and skipped nodes both give kProblems.
    return written && !skipped ? kOk : kProblems;
}

}  // namespace quarnel_cli
