// `verify`: reads every file on N threads, streamed in bounded memory, and
// reports every problem found in ascending id order, after the problems of
// the archive as a whole.

#include <algorithm>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>
#include <quarnel_dat/decompress.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>

#include "commands.hpp"
#include "ordered.hpp"
#include "os.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatFileType;

namespace {

// Files checked ahead of the next one to report, at most.
constexpr std::size_t kWindow = 4096;
// Records above this size are read and decoded one at a time, so that
// several threads never hold large records, or their decoded tables, at once.
constexpr std::size_t kDecodeAloneAbove = 64 * 1024;
// The record buffer a thread keeps between files.
constexpr std::size_t kKeptRecordBuffer = 256 * 1024;

// What checking one file found.
struct FileReport {
    bool read = false;           ///< its stored bytes could all be read
    bool out_of_memory = false;  ///< an allocation failed while it was checked
    std::vector<std::string> problems;
};

class Checker {
  public:
    explicit Checker(const DatDatabase& database)
        : database_(database), kind_(database.dat_kind()) {}

    FileReport check(const DatFileEntry& entry) {
        FileReport report;
        try {
            check_into(entry, report);
        } catch (const std::bad_alloc&) {
            report.out_of_memory = true;
        }
        std::vector<std::uint8_t>& record = record_buffer();
        if (record.capacity() > kKeptRecordBuffer)
            std::vector<std::uint8_t>().swap(record);
        return report;
    }

  private:
    static std::vector<std::uint8_t>& record_buffer() {
        thread_local std::vector<std::uint8_t> bytes;
        return bytes;
    }

    void check_into(const DatFileEntry& entry, FileReport& report) {
        const bool is_record =
            quarnel_dat::from_id_in_dat(entry.id, kind_) == DatFileType::DualDataIDMapper;
        std::vector<std::uint8_t>& record = record_buffer();
        record.clear();
        std::uint64_t size = 0;
        bool whole = true;  // the record is in `record`

        auto stream = database_.stream_file(entry.id, quarnel_dat::ReadForm::Checked);
        std::optional<DatError> error;
        if (!stream)
            error = std::move(stream).error();
        // A large record is read and decoded by one thread at a time, and
        // the memory it took is handed back before the next one starts.
        const Alone alone(*this, is_record && (entry.size > kDecodeAloneAbove ||
                                               (stream && stream->size() > kDecodeAloneAbove)));
        while (!error) {
            auto piece = stream->next();
            if (!piece) {
                error = std::move(piece).error();
                break;
            }
            if (piece->empty())
                break;
            size += piece->size();
            if (is_record && whole) {
                if (size <= kRecordDecodeLimit)
                    record.insert(record.end(), piece->begin(), piece->end());
                else
                    whole = false;
            }
        }

        if (error) {
            if (error->kind() != DatError::Kind::DecompressionFailed) {
                report.problems.push_back(one_line(error->message()));
                return;
            }
            // The stored bytes were read; they do not expand right.
            report.read = true;
            expansion_problem(entry, is_record, report);
            return;
        }
        report.read = true;
        if (!is_record)
            return;
        if (!whole) {
            report.problems.push_back("record of " + std::to_string(size) +
                                      " bytes not decoded: over the limit of " +
                                      std::to_string(kRecordDecodeLimit) + " bytes");
            return;
        }
        check_record(entry.id, record, report);
    }

    // Holds the lock for large records; on release hands their memory back.
    class Alone {
      public:
        Alone(Checker& checker, bool needed) : lock_(checker.one_at_a_time_, std::defer_lock) {
            if (needed)
                lock_.lock();
        }
        ~Alone() {
            if (!lock_.owns_lock())
                return;
            std::vector<std::uint8_t>().swap(record_buffer());
            os::release_free_memory();
        }
        Alone(const Alone&) = delete;
        Alone& operator=(const Alone&) = delete;

      private:
        std::unique_lock<std::mutex> lock_;
    };

    // The record's own checks, with the texts verify has always used.
    static void check_record(std::uint32_t id, std::span<const std::uint8_t> bytes,
                             FileReport& report) {
        const quarnel_dat::DualDidMapperCheck check = quarnel_dat::check_dual_did_mapper(id, bytes);
        if (check.decode_error) {
            report.problems.push_back("decode error: " + one_line(check.decode_error->message()));
            return;
        }
        if (!check.names_its_id())
            report.problems.push_back("record names " + hex_id(check.record->id));
        if (check.bytes_left() != 0) {
            report.problems.push_back(std::to_string(check.bytes_left()) + " of " +
                                      std::to_string(check.size) +
                                      " bytes left unread after the record");
        }
    }

    // A compressed file that does not expand to its declared size: how far
    // it expands (the stored bytes run through the library's streaming
    // decoder, in bounded memory), and for a record what its expansion holds.
    void expansion_problem(const DatFileEntry& entry, bool is_record, FileReport& report) {
        auto stream = database_.stream_file(entry.id, quarnel_dat::ReadForm::Stored);
        if (!stream) {
            report.problems.push_back(one_line(stream.error().message()));
            return;
        }
        std::vector<std::uint8_t>& record = record_buffer();
        record.clear();
        bool whole = true;  // the record's bytes are all in `record`
        const auto keep = [&](std::span<const std::uint8_t> bytes) {
            if (!is_record || !whole)
                return;
            if (record.size() + bytes.size() <= kRecordDecodeLimit)
                record.insert(record.end(), bytes.begin(), bytes.end());
            else
                whole = false;
        };

        if (entry.size < 4) {
            report.problems.push_back("compressed payload of " + std::to_string(entry.size) +
                                      " bytes has no room for its expanded size");
            // Such a payload is taken as it is stored.
            if (!pump(*stream, keep, report))
                return;
        } else {
            quarnel_dat::utils::LrsDecoder decoder;
            const auto drain = [&] {
                for (auto out = decoder.next(); !out.empty(); out = decoder.next())
                    keep(out);
            };
            const bool read = pump(
                *stream,
                [&](std::span<const std::uint8_t> piece) {
                    if (decoder.done())
                        return;
                    decoder.feed(piece);
                    drain();
                },
                report);
            if (!read)
                return;
            decoder.finish();
            drain();
            report.problems.push_back("expanded to " + std::to_string(decoder.produced()) + " of " +
                                      std::to_string(decoder.declared_size().value_or(0)) +
                                      " bytes");
        }
        if (is_record && whole)
            check_record(entry.id, record, report);
    }

    // Hands every piece of `stream` to `use`; a read error is a problem.
    template <class Use>
    static bool pump(quarnel_dat::FileStream& stream, Use&& use, FileReport& report) {
        while (true) {
            auto piece = stream.next();
            if (!piece) {
                report.problems.push_back(one_line(piece.error().message()));
                return false;
            }
            if (piece->empty())
                return true;
            use(*piece);
        }
    }

    const DatDatabase& database_;
    quarnel_dat::DatKind kind_;
    std::mutex one_at_a_time_;
};

}  // namespace

int run_verify(const VerifyOptions& options, const Streams& streams) {
    const auto archive = open_archive(
        streams, options.archive, OpenRequest{.force = options.force, .salvage = options.salvage});
    if (!archive)
        return kUsage;
    const DatDatabase& database = archive->database;
    const quarnel_dat::DatKind kind = database.dat_kind();
    const unsigned jobs = options.jobs == 0 ? os::processor_count() : options.jobs;

    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t problem_count = 0;
    nlohmann::ordered_json problems = nlohmann::ordered_json::array();
    std::unique_ptr<Progress> progress;

    // A problem: on the error stream at once, or into the JSON document.
    const auto add = [&](std::optional<std::uint32_t> id, const std::string& text) {
        ++problem_count;
        if (options.json) {
            nlohmann::ordered_json type;
            if (id)
                type = type_name(quarnel_dat::from_id_in_dat(*id, kind));
            problems.push_back({{"id", id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json()},
                                {"type", std::move(type)},
                                {"problem", text}});
        } else if (progress) {
            progress->print(error_line(options.archive, id, text));
        } else {
            report_error(streams, options.archive, id, text);
        }
    };

    // The archive as a whole first.
    const quarnel_dat::DatHeader& header = database.header;
    if (header.magic != quarnel_dat::DatHeader::kMagic)
        add(std::nullopt, foreign_magic_text(header.magic));
    if (archive->length && *archive->length != header.file_size)
        add(std::nullopt, file_size_text(header.file_size, *archive->length));
    for (const quarnel_dat::SkippedNode& node : database.skipped_nodes())
        add(std::nullopt, skipped_node_text(node));

    // Then every file, in id order. An id the directory lists more than once
    // comes before the problems of the entry kept for it (the one checked).
    std::vector<std::uint32_t> duplicates(database.files.duplicate_ids().begin(),
                                          database.files.duplicate_ids().end());
    std::sort(duplicates.begin(), duplicates.end());
    const std::span<const DatFileEntry> all(database.files.begin(), database.files.end());
    Checker checker(database);
    progress = std::make_unique<Progress>(streams.err, streams.err_is_terminal && !options.quiet,
                                          "verify", all.size());
    run_in_order<FileReport>(
        all.size(), jobs, kWindow,
        [&](std::size_t i) {
            FileReport report = checker.check(all[i]);
            progress->advance();
            return report;
        },
        [&](std::size_t i, FileReport&& report) {
            const DatFileEntry& entry = all[i];
            try {
                if (report.read) {
                    ++files;
                    bytes += entry.size;
                }
                if (std::binary_search(duplicates.begin(), duplicates.end(), entry.id))
                    add(entry.id, DatError(DatError::DuplicateId{entry.id}).message());
                for (const std::string& text : report.problems)
                    add(entry.id, text);
                if (report.out_of_memory)
                    add(entry.id, "out of memory");
            } catch (const std::bad_alloc&) {
                ++problem_count;
                progress->print("quarnel-dat: out of memory");
            }
            return true;
        });
    progress.reset();

    std::string out;
    if (options.json) {
        const nlohmann::ordered_json doc = {
            {"archive", options.archive},      {"files", files},           {"bytes", bytes},
            {"problems", std::move(problems)}, {"ok", problem_count == 0},
        };
        out = doc.dump(2);
        out += '\n';
    } else {
        out += options.archive + ": ";
        append_decimal(out, files);
        out += files == 1 ? " file read, " : " files read, ";
        append_decimal(out, bytes);
        out += " bytes, ";
        append_decimal(out, problem_count);
        out += problem_count == 1 ? " problem\n" : " problems\n";
    }
    Writer writer(streams.out);
    writer.append(out);
    if (!flush_output(writer, streams, options.archive))
        return kProblems;
    return problem_count == 0 ? kOk : kProblems;
}

}  // namespace quarnel_cli
