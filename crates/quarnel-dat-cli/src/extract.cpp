// `extract`: chosen files into a directory, several at once, each streamed
// into a temporary file and renamed into place only once it is whole and
// sound, so that no half-written or damaged file ever carries a final name;
// existing files are kept unless --force. Messages come in id order.

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

#include "commands.hpp"
#include "ordered.hpp"
#include "os.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatFileEntry;
using quarnel_dat::DatFileType;

namespace {

namespace fs = std::filesystem;

// Temporary files are named from a table of this many places, one per file
// being written.
constexpr unsigned kMostJobs = 256;
// Files finished ahead of the next one to report, at most.
constexpr std::size_t kWindow = 1024;

// One file asked for: listed in the directory, or asked for by id and absent.
struct Item {
    std::uint32_t id = 0;
    DatFileType type = DatFileType::Unknown;
    bool listed = true;
};

// What became of one file: written, or a message for the error line; `stop`
// when the error would recur for every other file.
struct Outcome {
    bool written = false;
    bool stop = false;
    std::string message;
};

class Extractor {
  public:
    Extractor(const ExtractOptions& options, const quarnel_dat::DatDatabase& database,
              const os::OutputDirectory& directory)
        : options_(options), database_(database), directory_(directory) {}

    Outcome extract(const Item& item, std::size_t index) {
        if (!item.listed)
            return {.message =
                        quarnel_dat::DatError(quarnel_dat::DatError::NotFound{item.id}).message()};
        // After an error that every file would meet, nothing more is tried.
        if (index > stop_index_.load(std::memory_order_relaxed))
            return {};
        try {
            return write_file(item, index);
        } catch (const std::bad_alloc&) {
            return {.message = "out of memory"};
        }
    }

    std::size_t written() const noexcept { return written_.load(); }

  private:
    Outcome write_file(const Item& item, std::size_t index) {
        const std::string name = extracted_name(item.id, item.type);
        if (!options_.force && directory_.contains(name))
            return kept(name);

        auto stream = database_.stream_file(
            item.id, options_.raw ? quarnel_dat::ReadForm::Stored : quarnel_dat::ReadForm::Checked);
        if (!stream)
            return {.message = stream.error().message()};
        std::error_code error;
        auto temp = directory_.create_temporary(name, error);
        if (!temp)
            return cannot_write(name, error, index);
        while (true) {
            auto piece = stream->next();
            if (!piece)
                return {.message = piece.error().message()};  // `temp` goes with its bytes
            if (piece->empty())
                break;
            if ((error = temp->write(*piece)))
                return cannot_write(name, error, index);
        }
        switch (directory_.place(std::move(*temp), name, options_.force, error)) {
            case os::Placement::Placed:
                written_.fetch_add(1, std::memory_order_relaxed);
                return {.written = true, .stop = false, .message = {}};
            case os::Placement::Exists:
                return kept(name);
            case os::Placement::Failed:
                break;
        }
        return cannot_write(name, error, index);
    }

    Outcome kept(const std::string& name) const {
        return {.message =
                    (options_.output / name).string() + " exists; kept it (--force replaces it)"};
    }

    Outcome cannot_write(const std::string& name, const std::error_code& error, std::size_t index) {
        Outcome outcome{.message = "cannot write " + (options_.output / name).string() + ": " +
                                   os::error_text(error)};
        if (os::is_recurring_output_error(error)) {
            outcome.stop = true;
            outcome.message += "; stopped, as every other file would fail alike";
            std::size_t current = stop_index_.load();
            while (index < current && !stop_index_.compare_exchange_weak(current, index)) {
            }
        }
        return outcome;
    }

    const ExtractOptions& options_;
    const quarnel_dat::DatDatabase& database_;
    const os::OutputDirectory& directory_;
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> stop_index_{std::numeric_limits<std::size_t>::max()};
};

// The files asked for, ascending by id and each once: the ids given, and
// every entry of a type given; everything when neither is given.
std::vector<Item> chosen_items(const ExtractOptions& options,
                               const quarnel_dat::DatDatabase& database) {
    const quarnel_dat::FileTable& files = database.files;
    const quarnel_dat::DatKind kind = database.dat_kind();
    std::vector<std::uint32_t> ids = options.ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const bool everything = options.ids.empty() && options.types.empty();

    std::vector<Item> items;
    for (const DatFileEntry& entry : files) {
        const DatFileType type = quarnel_dat::from_id_in_dat(entry.id, kind);
        if (everything || std::binary_search(ids.begin(), ids.end(), entry.id) ||
            std::find(options.types.begin(), options.types.end(), type) != options.types.end()) {
            items.push_back({entry.id, type, true});
        }
    }
    bool absent = false;
    for (const std::uint32_t id : ids) {
        if (!files.contains(id)) {
            items.push_back({id, DatFileType::Unknown, false});
            absent = true;
        }
    }
    if (absent) {
        std::sort(items.begin(), items.end(),
                  [](const Item& a, const Item& b) { return a.id < b.id; });
    }
    return items;
}

}  // namespace

std::string extracted_name(std::uint32_t id, DatFileType type) {
    return hex_id(id) + "." + type_name(type);
}

int run_extract(const ExtractOptions& options, const Streams& streams) {
    const auto archive = open_archive(
        streams, options.archive, OpenRequest{.force = options.force, .salvage = options.salvage});
    if (!archive)
        return kUsage;
    const quarnel_dat::DatDatabase& database = archive->database;
    std::error_code error;
    const auto directory = os::OutputDirectory::make(options.output, error);
    if (!directory) {
        report_error(
            streams, options.archive, std::nullopt,
            "cannot create directory " + options.output.string() + ": " + os::error_text(error));
        return kUsage;
    }
    bool failed = report_skipped_nodes(streams, options.archive, database);

    const std::vector<Item> items = chosen_items(options, database);
    unsigned jobs = options.jobs == 0 ? os::processor_count() : options.jobs;
    jobs = std::min(jobs, kMostJobs);

    const os::InterruptCleanup cleanup;
    Extractor extractor(options, database, *directory);
    {
        Progress progress(streams.err, streams.err_is_terminal && !options.quiet, "extract",
                          items.size());
        run_in_order<Outcome>(
            items.size(), jobs, kWindow,
            [&](std::size_t i) {
                Outcome outcome = extractor.extract(items[i], i);
                progress.advance();
                return outcome;
            },
            [&](std::size_t i, Outcome&& outcome) {
                if (!outcome.message.empty()) {
                    failed = true;
                    try {
                        progress.print(error_line(options.archive, items[i].id, outcome.message));
                    } catch (const std::bad_alloc&) {
                        progress.print("quarnel-dat: out of memory");
                    }
                }
                return !outcome.stop;
            });
        progress.finish();
    }

    if (!options.quiet) {
        std::fprintf(streams.out, "%zu of %zu %s written to %s\n", extractor.written(),
                     items.size(), items.size() == 1 ? "file" : "files",
                     options.output.string().c_str());
    }
    Writer writer(streams.out);
    if (!flush_output(writer, streams, options.archive))
        failed = true;
    return failed ? kProblems : kOk;
}

}  // namespace quarnel_cli
