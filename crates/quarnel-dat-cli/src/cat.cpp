// `cat`: one file's bytes to standard output.

#include <quarnel_dat/error.hpp>

#include "commands.hpp"
#include "text.hpp"

namespace quarnel_cli {

int run_cat(const CatOptions& options, const Streams& streams) {
    // Binary data on a terminal garbles it, and may drive it with escape
    // sequences; as the common compressors do, only when asked for.
    if (streams.out_is_terminal && !options.force) {
        report_error(streams, options.archive, options.id,
                     "refusing to write binary data to a terminal; redirect standard output "
                     "or use --force");
        return kUsage;
    }
    const auto database = open_archive(streams, options.archive);
    if (!database)
        return kUsage;

    quarnel_dat::Result<std::vector<std::uint8_t>> bytes =
        quarnel_dat::DatError::NotFound{options.id};
    if (options.raw) {
        if (const quarnel_dat::DatFileEntry* entry = database->files.find(options.id))
            bytes = database->read_file_data(entry->offset, entry->size);
    } else {
        bytes = database->get_file(options.id);
    }
    if (!bytes) {
        report_error(streams, options.archive, options.id, bytes.error().message());
        return kProblems;
    }
    if (!bytes->empty())
        std::fwrite(bytes->data(), 1, bytes->size(), streams.out);
    Writer writer(streams.out);  // nothing buffered: checks the stream
    return flush_output(writer, streams, options.archive) ? kOk : kProblems;
}

}  // namespace quarnel_cli
