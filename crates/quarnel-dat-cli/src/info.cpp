// `info`: the header field by field, the archive's length, and what the
// directory holds per file type.

#include <cinttypes>
#include <map>

#include <nlohmann/json.hpp>
#include <quarnel_dat/file.hpp>

#include "commands.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatFileType;
using quarnel_dat::DatHeader;

namespace {

struct TypeTotals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t compressed = 0;
};

// The header's integer fields in their stored order (version_string, which
// is bytes, comes between game_version and version_minor).
struct Field {
    const char* name;
    std::uint32_t DatHeader::*member;
};
constexpr Field kLeadingFields[] = {
    {"magic", &DatHeader::magic},
    {"block_size", &DatHeader::block_size},
    {"file_size", &DatHeader::file_size},
    {"dataset", &DatHeader::dataset},
    {"subset", &DatHeader::subset},
    {"free_head", &DatHeader::free_head},
    {"free_tail", &DatHeader::free_tail},
    {"free_count", &DatHeader::free_count},
    {"root_offset", &DatHeader::root_offset},
    {"new_lru", &DatHeader::new_lru},
    {"old_lru", &DatHeader::old_lru},
    {"use_lru", &DatHeader::use_lru},
    {"master_map_id", &DatHeader::master_map_id},
    {"engine_version", &DatHeader::engine_version},
    {"game_version", &DatHeader::game_version},
};

// The 16 raw bytes as a quoted text: printable ASCII as it is, the rest as \xNN.
std::string quoted_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out = "\"";
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

}  // namespace

int run_info(const InfoOptions& options, const Streams& streams) {
    const auto database = open_archive(streams, options.archive);
    if (!database)
        return kUsage;
    const DatHeader& header = database->header;

    // The length as the library measures it, so a block device shows its
    // real size; unknown when the file cannot be opened again or measured,
    // and the header is then not compared with it.
    std::uint64_t length = 0;
    bool have_length = false;
    if (auto file = quarnel_dat::File::open_read_only(options.archive)) {
        if (const auto measured = file->length()) {
            length = *measured;
            have_length = true;
        }
    }

    const quarnel_dat::FileTable& files = database->files;
    const quarnel_dat::DatKind kind = database->dat_kind();
    std::map<std::uint32_t, TypeTotals> by_type;
    for (const DatFileEntry& entry : files) {
        TypeTotals& totals =
            by_type[static_cast<std::uint32_t>(quarnel_dat::from_id_in_dat(entry.id, kind))];
        ++totals.count;
        totals.bytes += entry.size;
        totals.compressed += entry.is_compressed() ? 1U : 0U;
    }

    if (header.magic != DatHeader::kMagic) {
        report_error(streams, options.archive, std::nullopt,
                     "warning: magic " + hex_id(header.magic) + " is not the archive magic " +
                         hex_id(DatHeader::kMagic));
    }
    if (have_length && length != header.file_size) {
        report_error(streams, options.archive, std::nullopt,
                     "warning: file_size " + std::to_string(header.file_size) +
                         " differs from the archive's length " + std::to_string(length));
    }

    std::string out;
    if (options.json) {
        nlohmann::ordered_json doc;
        for (const Field& field : kLeadingFields)
            doc[field.name] = header.*field.member;
        doc["version_string"] = header.version_string;
        doc["version_minor"] = header.version_minor;
        doc["kind"] = quarnel_dat::variant_name(kind);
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
        const auto add = [&](const char* name, const std::string& value) {
            std::snprintf(line, sizeof line, "%-15s %s\n", name, value.c_str());
            out += line;
        };
        add("archive", options.archive);
        add("kind", std::string(quarnel_dat::variant_name(kind)));
        for (const Field& field : kLeadingFields) {
            const std::uint32_t value = header.*field.member;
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
    return flush_output(writer, streams, options.archive) ? kOk : kProblems;
}

}  // namespace quarnel_cli
