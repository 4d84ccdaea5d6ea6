// `extract`: chosen files into a directory, several at once, each streamed
// into a file that no final name reaches (os.hpp) and given its name only
// once it is whole and sound, so that no half-written or damaged file ever
// carries one; existing files are kept unless --force. Messages come in id
// order.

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

// Files written at once, at most (the system layer names temporary files
// from a table of as many places).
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
    bool exists = false;  // the name was taken
    bool stop = false;
    std::string message;

    static Outcome wrote() { return {true, false, false, {}}; }
    static Outcome taken() { return {false, true, false, {}}; }
    static Outcome failed(std::string text, bool stop = false) {
        return {false, false, stop, std::move(text)};
    }
};

class Extractor {
  public:
    Extractor(const ExtractOptions& options, const quarnel_dat::DatDatabase& database,
              const os::OutputDirectory& directory)
        : options_(options), database_(database), directory_(directory) {}

    Outcome extract(const Item& item, std::size_t index) {
        if (!item.listed) {
            return Outcome::failed(
                quarnel_dat::DatError(quarnel_dat::DatError::NotFound{item.id}).message());
        }
        // After an error that every file would meet, nothing more is tried.
        if (index > stop_index_.load(std::memory_order_relaxed))
            return {};
        try {
            return write_file(item, index);
        } catch (const std::bad_alloc&) {
            return Outcome::failed("out of memory");
        }
    }

    std::size_t written() const noexcept { return written_.load(); }

  private:
    Outcome write_file(const Item& item, std::size_t index) {
        const std::string name = extracted_name(item.id, item.type);
        // Without --force an existing file is kept. Looking for it first
        // costs a lookup per file, so that is done only once one was met;
        // until then a file that cannot be placed is looked for afterwards,
        // so that the outcome is the same either way.
        const bool keeping = !options_.force;
        if (keeping && look_first_.load(std::memory_order_relaxed) && directory_.contains(name))
            return kept(name);
        Outcome outcome = stream_into_place(item, name);
        if (keeping && !outcome.written &&
            (outcome.exists || (!outcome.message.empty() && directory_.contains(name)))) {
            look_first_.store(true, std::memory_order_relaxed);
            return kept(name);
        }
        if (outcome.stop) {
            std::size_t current = stop_index_.load();
            while (index < current && !stop_index_.compare_exchange_weak(current, index)) {
            }
        }
        return outcome;
    }

    Outcome stream_into_place(const Item& item, const std::string& name) {
        auto stream = database_.stream_file(
            item.id, options_.raw ? quarnel_dat::ReadForm::Stored : quarnel_dat::ReadForm::Checked);
        if (!stream)
            return Outcome::failed(stream.error().message());
        std::error_code error;
        auto temp = directory_.create_temporary(name, error);
        if (!temp)
            return cannot_write(name, error);
        while (true) {
            auto piece = stream->next();
            if (!piece)
                return Outcome::failed(piece.error().message());  // `temp` goes with its bytes
            if (piece->empty())
                break;
            if ((error = temp->write(*piece)))
                return cannot_write(name, error);
        }
        switch (directory_.place(std::move(*temp), name, options_.force, error)) {
            case os::Placement::Placed:
                written_.fetch_add(1, std::memory_order_relaxed);
                return Outcome::wrote();
            case os::Placement::Exists:
                return Outcome::taken();
            case os::Placement::Failed:
                break;
        }
        return cannot_write(name, error);
    }

    Outcome kept(const std::string& name) const {
        return Outcome::failed(os::path_text(options_.output / name) +
                               " exists; kept it (--force replaces it)");
    }

    // An output error; one that every other file would meet too stops the run.
    Outcome cannot_write(const std::string& name, const std::error_code& error) const {
        std::string message =
            "cannot write " + os::path_text(options_.output / name) + ": " + os::error_text(error);
        if (!os::is_recurring_output_error(error))
            return Outcome::failed(std::move(message));
        message += "; stopped, as every other file would fail alike";
        return Outcome::failed(std::move(message), true);
    }

    const ExtractOptions& options_;
    const quarnel_dat::DatDatabase& database_;
    const os::OutputDirectory& directory_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> look_first_{false};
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
        report_error(streams, options.archive, std::nullopt,
                     "cannot create directory " + os::path_text(options.output) + ": " +
                         os::error_text(error));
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
                     os::path_text(options.output).c_str());
    }
    Writer writer(streams.out);
    if (!flush_output(writer, streams, options.archive))
        failed = true;
    return failed ? kProblems : kOk;
}

}  // namespace quarnel_cli
