// `verify`: reads every file on N threads and reports every problem found,
// in ascending id order.

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>
#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/utils.hpp>

#include "commands.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatFileType;

namespace {

struct Problem {
    std::size_t index;  // of the entry, in ascending id order
    std::uint32_t id;
    std::string text;
};

struct Tally {
    std::uint64_t bytes = 0;
    std::vector<Problem> problems;
};

// Entries handed to a worker at a time: few enough that the threads finish
// together, enough that they seldom meet at the shared counter.
constexpr std::size_t kBatch = 16;

// Reads one file as `get_file` does, and looks at what it gives.
void check_entry(const DatDatabase& database, const DatFileEntry& entry, std::size_t index,
                 DatFileType type, Tally& tally) {
    const auto problem = [&](std::string text) {
        tally.problems.push_back({index, entry.id, std::move(text)});
    };
    auto stored = database.read_file_data(entry.offset, entry.size);
    if (!stored) {
        problem(stored.error().message());
        return;
    }
    tally.bytes += entry.size;

    std::vector<std::uint8_t> content;
    if (entry.is_compressed()) {
        if (stored->size() < 4) {
            problem("compressed payload of " + std::to_string(stored->size()) +
                    " bytes has no room for its expanded size");
            content = std::move(*stored);
        } else {
            // The stored payload starts with the size it expands to.
            const std::uint32_t declared =
                static_cast<std::uint32_t>((*stored)[0]) |
                static_cast<std::uint32_t>((*stored)[1]) << 8 |
                static_cast<std::uint32_t>((*stored)[2]) << 16 |
                static_cast<std::uint32_t>((*stored)[3]) << 24;
            content = quarnel_dat::utils::decompress_lrs(*stored);
            if (content.size() < declared) {
                problem("expanded to " + std::to_string(content.size()) + " of " +
                        std::to_string(declared) + " bytes");
            }
        }
    } else {
        content = std::move(*stored);
    }

    // The record types the library decodes.
    if (type == DatFileType::DualDataIDMapper) {
        quarnel_dat::Cursor cursor(std::span<const std::uint8_t>{content});
        const auto record = quarnel_dat::DualDidMapper::read_le(cursor);
        if (!record) {
            problem("decode error: " + record.error().message());
            return;
        }
        if (record->id != entry.id)
            problem("record names " + hex_id(record->id));
        if (cursor.remaining() != 0) {
            problem(std::to_string(cursor.remaining()) + " of " + std::to_string(cursor.size()) +
                    " bytes left unread after the record");
        }
    }
}

struct Report {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::vector<Problem> problems;
};

Report verify_database(const DatDatabase& database, unsigned jobs, Progress& progress) {
    const quarnel_dat::DatKind kind = database.dat_kind();
    const std::span<const DatFileEntry> all(database.files.begin(), database.files.end());

    std::atomic<std::size_t> next{0};
    const auto work = [&](Tally& tally) {
        while (true) {
            const std::size_t start = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (start >= all.size())
                return;
            const std::size_t end = std::min(all.size(), start + kBatch);
            for (std::size_t i = start; i < end; ++i) {
                check_entry(database, all[i], i, quarnel_dat::from_id_in_dat(all[i].id, kind),
                            tally);
            }
            progress.advance(end - start);
        }
    };

    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(jobs, (all.size() + kBatch - 1) / kBatch));
    std::vector<Tally> tallies(threads);
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back([&, t] { work(tallies[t]); });
        work(tallies[0]);
    }

    Report report;
    report.files = all.size();
    // Ids the directory lists more than once go first, so that each comes
    // before the problems of the entry kept for it (the one checked above).
    for (const std::uint32_t id : database.files.duplicate_ids()) {
        const DatFileEntry* kept = database.files.find(id);
        report.problems.push_back(
            {static_cast<std::size_t>(kept - database.files.begin()), id,
             quarnel_dat::DatError(quarnel_dat::DatError::DuplicateId{id}).message()});
    }
    for (Tally& tally : tallies) {
        report.bytes += tally.bytes;
        std::move(tally.problems.begin(), tally.problems.end(),
                  std::back_inserter(report.problems));
    }
    // Each worker's problems are in entry order already; a stable sort keeps
    // the order in which one entry's problems were found.
    std::stable_sort(report.problems.begin(), report.problems.end(),
                     [](const Problem& a, const Problem& b) { return a.index < b.index; });
    return report;
}

}  // namespace

int run_verify(const VerifyOptions& options, const Streams& streams) {
    const auto database = open_archive(streams, options.archive);
    if (!database)
        return kUsage;
    unsigned jobs = options.jobs;
    if (jobs == 0)
        jobs = std::max(1U, std::thread::hardware_concurrency());

    Report report;
    {
        Progress progress(streams.err, streams.err_is_terminal && !options.quiet, "verify",
                          database->files.size());
        report = verify_database(*database, jobs, progress);
    }
    const quarnel_dat::DatKind kind = database->dat_kind();

    std::string out;
    if (options.json) {
        nlohmann::ordered_json problems = nlohmann::ordered_json::array();
        for (const Problem& problem : report.problems) {
            problems.push_back({{"id", problem.id},
                                {"type", type_name(quarnel_dat::from_id_in_dat(problem.id, kind))},
                                {"problem", problem.text}});
        }
        const nlohmann::ordered_json doc = {
            {"archive", options.archive}, {"files", report.files},
            {"bytes", report.bytes},      {"problems", std::move(problems)},
            {"ok", report.problems.empty()},
        };
        out = doc.dump(2);
        out += '\n';
    } else {
        for (const Problem& problem : report.problems)
            report_error(streams, options.archive, problem.id, problem.text);
        out += options.archive + ": ";
        append_decimal(out, report.files);
        out += report.files == 1 ? " file read, " : " files read, ";
        append_decimal(out, report.bytes);
        out += " bytes, ";
        append_decimal(out, report.problems.size());
        out += report.problems.size() == 1 ? " problem\n" : " problems\n";
    }
    Writer writer(streams.out);
    writer.append(out);
    if (!flush_output(writer, streams, options.archive))
        return kProblems;
    return report.problems.empty() ? kOk : kProblems;
}

}  // namespace quarnel_cli
