// `cat`: one file's bytes to standard output, piece by piece as the library
// reads them, so that a file of any size costs a bounded amount of memory.

#include <cerrno>
#include <new>

#include <quarnel_dat/error.hpp>

#include "commands.hpp"
#include "os.hpp"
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
    const auto archive = open_archive(streams, options.archive,
                                      OpenRequest{.force = options.force, .offer_salvage = false});
    if (!archive)
        return kUsage;

    try {
        auto stream =
            archive->database.stream_file(options.id, options.raw ? quarnel_dat::ReadForm::Stored
                                                                  : quarnel_dat::ReadForm::Checked);
        if (!stream) {
            report_error(streams, options.archive, options.id, stream.error().message());
            return kProblems;
        }
        os::set_binary_mode(streams.out);
        while (true) {
            auto piece = stream->next();
            if (!piece) {
                // What was written already stays written; the status says
                // the file is not whole.
                std::fflush(streams.out);
                report_error(streams, options.archive, options.id, piece.error().message());
                return kProblems;
            }
            if (piece->empty())
                break;
            errno = 0;
            if (std::fwrite(piece->data(), 1, piece->size(), streams.out) != piece->size()) {
                report_output_error(streams, options.archive, errno);
                return kProblems;
            }
        }
    } catch (const std::bad_alloc&) {
        report_error(streams, options.archive, options.id, "out of memory");
        return kProblems;
    }
    errno = 0;
    if (std::fflush(streams.out) != 0 || std::ferror(streams.out)) {
        report_output_error(streams, options.archive, errno);
        return kProblems;
    }
    return kOk;
}

}  // namespace quarnel_cli
