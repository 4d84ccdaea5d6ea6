// `ls`: one line per entry in ascending id order, and a totals line.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatFileType;

namespace {

// Lists every directory entry whose type passes `wanted`, where an empty type list passes all, in
// one of three forms: a JSON array with one object per line, a long table with a heading, or short
// "id  type" lines. Only the two text forms count and print the totals line. Short lines are
// written straight into the Writer's buffer with claim and commit, reusing a padded copy of the
// type name. run_ls opens the archive, reports skipped nodes before the listing, and turns kOk
// into kProblems when any node was skipped.
bool wanted(const std::vector<DatFileType>& types, DatFileType type) {
    return types.empty() || std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

int list_archive(const DatDatabase& database, const LsOptions& options, const Streams& streams) {
    const quarnel_dat::DatKind kind = database.dat_kind();
    Writer writer(streams.out);

    if (options.json) {
        // `first` picks the separator, so an empty selection prints "[]" and a non-empty one puts
        // each object on its own line.
        writer.append("[");
        bool first = true;
        for (const DatFileEntry& entry : database.files) {
            const DatFileType type = quarnel_dat::from_id_in_dat(entry.id, kind);
            if (!wanted(options.types, type))
                continue;
            const nlohmann::ordered_json item = {
                {"id", entry.id},           {"type", type_name(type)},
                {"size", entry.size},       {"compressed", entry.is_compressed()},
                {"offset", entry.offset},   {"timestamp", entry.timestamp},
                {"version", entry.version},
            };
            writer.append(first ? "\n  " : ",\n  ");
            writer.append(item.dump());
            first = false;
        }
        writer.append(first ? "]\n" : "\n]\n");
        return flush_output(writer, streams, options.archive) ? kOk : kProblems;
    }

    char line[200];
    if (options.long_format) {
        std::snprintf(line, sizeof line, "%-10s  %-20s %12s  %-10s  %10s  %-19s  %10s\n", "ID",
                      "TYPE", "SIZE", "COMPRESSED", "OFFSET", "TIMESTAMP (UTC)", "VERSION");
        writer.append(line);
    }
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t compressed = 0;
    // Type names looked up once per type, not once per entry, and kept
    // padded so that a line is copied in fixed-size pieces.
    DatFileType last_type = DatFileType::Unknown;
    // Starts from Unknown's name so that entries of that type need no lookup at all.
    std::string last_name = type_name(last_type);
    std::array<char, 64> padded{};
    // Fills all 64 bytes with spaces and copies the name over them, cut at 64 bytes.
    const auto pad = [&] {
        padded.fill(' ');
        std::memcpy(padded.data(), last_name.data(), std::min(last_name.size(), padded.size()));
    };
    pad();
    for (const DatFileEntry& entry : database.files) {
        const DatFileType type = quarnel_dat::from_id_in_dat(entry.id, kind);
        if (!wanted(options.types, type))
            continue;
        // The name and its padding are redone only when the type differs from the previous
        // entry's.
        if (type != last_type) {
            last_type = type;
            last_name = type_name(type);
            pad();
        }
        ++files;
        bytes += entry.size;
        // As in `info`, this counts entries, not bytes.
        compressed += entry.is_compressed() ? 1U : 0U;
        if (options.long_format) {
            const int length = std::snprintf(line, sizeof line,
                                             "0x%08" PRIX32 "  %-20s %12" PRIu32
                                             "  %-10s  %10" PRIu32 "  %-19s  %10" PRIu32 "\n",
                                             entry.id, last_name.c_str(), entry.size,
                                             entry.is_compressed() ? "yes" : "no", entry.offset,
                                             utc_time(entry.timestamp).c_str(), entry.version);
            // Appends exactly the characters snprintf reports, not the whole buffer.
            writer.append(std::string_view(line, static_cast<std::size_t>(length)));
        } else {
            // "0x27000001  DualDataIDMapper\n", written in place: a retail
            // listing has 100,000 of these.
            if (last_name.size() < padded.size()) {
                char* out = writer.claim(12 + padded.size());
                write_hex_id(out, entry.id);
                std::memcpy(out + 10, "  ", 2);
                std::memcpy(out + 12, padded.data(), padded.size());
                out[12 + last_name.size()] = '\n';
                writer.commit(12 + last_name.size() + 1);
            } else {
                // Names of 64 bytes or more do not fit the padded block, so they are copied at
                // their exact length.
                const std::size_t length = 12 + last_name.size() + 1;
                char* out = writer.claim(length);
                write_hex_id(out, entry.id);
                std::memcpy(out + 10, "  ", 2);
                std::memcpy(out + 12, last_name.data(), last_name.size());
                out[length - 1] = '\n';
                writer.commit(length);
            }
        }
    }
    std::string totals;
    append_decimal(totals, files);
    // Singular only for exactly one file; zero gives "0 files".
    totals += files == 1 ? " file, " : " files, ";
    append_decimal(totals, bytes);
    totals += " bytes stored, ";
    append_decimal(totals, compressed);
    totals += " compressed\n";
    writer.append(totals);
    return flush_output(writer, streams, options.archive) ? kOk : kProblems;
}

int run_ls(const LsOptions& options, const Streams& streams) {
    const auto archive = open_archive(
        streams, options.archive, OpenRequest{.force = options.force, .salvage = options.salvage});
    if (!archive)
        return kUsage;
    // Skipped nodes are reported before the listing, so the warnings come first on the error
    // stream.
    const bool skipped = report_skipped_nodes(streams, options.archive, archive->database);
    const int status = list_archive(archive->database, options, streams);
    // A failed flush already gives kProblems; skipped nodes turn an otherwise successful listing
    // into kProblems too.
    return status == kOk && skipped ? kProblems : status;
}

}  // namespace quarnel_cli
