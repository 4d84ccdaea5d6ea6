// Fuzzes the checked and streamed reads: the input is an archive file, and
// for every entry it lists, the checked read must be get_file with a plain
// length check (a compressed payload needs its 4-byte size and must expand
// to exactly that size), the checked stream's pieces put together must be
// the checked read, the stored stream must be read_file_data, and the reads
// into a reused buffer must be their plain forms: the same bytes, or the
// same error. Inputs of even length are read through a mapping of the
// archive, odd ones with positioned reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <quarnel_dat/detail/little_endian.hpp>
#include <quarnel_dat/testkit/streamed.hpp>

#include "archive_check.hpp"

namespace {

using quarnel_dat::DatDatabase;
using quarnel_dat::ReadForm;
using quarnel_dat::Result;
using quarnel_fuzz::Bytes;
using quarnel_fuzz::require;

std::string outcome(const Result<Bytes>& read) {
    return quarnel_dat::testkit::read_outcome(read);
}

Result<Bytes> streamed(const DatDatabase& db, std::uint32_t id, ReadForm form) {
    auto whole = quarnel_dat::testkit::stream_whole(db, id, form);
    require(whole.misbehaviour.empty(), "the stream misbehaves", id);
    return std::move(whole.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarnel_fuzz::ScratchFile scratch;
    quarnel_dat::OpenOptions options;
    options.memory_map = size % 2 == 0;
    auto opened = DatDatabase::open(scratch.write(std::span(data, size)), options);
    if (!opened)
        return 0;  // what opening gives is checked by database_open_fuzz
    const DatDatabase& db = *opened;
    Bytes buffer;
    for (const quarnel_dat::DatFileEntry& entry : db.files) {
        const std::uint32_t id = entry.id;
        auto plain = db.get_file(id);
        const auto stored = db.read_file_data(entry.offset, entry.size);
        Result<Bytes> want = plain;
        if (plain && entry.is_compressed() &&
            (stored->size() < 4 ||
             plain->size() != quarnel_dat::detail::load_u32_le(stored->data()))) {
            want = quarnel_dat::DatError::DecompressionFailed{id};
        }
        const std::string checked = outcome(db.get_file_checked(id));
        require(checked == outcome(want), "checked read differs from get_file and its size", id);
        require(checked == outcome(streamed(db, id, ReadForm::Checked)),
                "checked stream differs from the checked read", id);
        require(outcome(stored) == outcome(streamed(db, id, ReadForm::Stored)),
                "stored stream differs from read_file_data", id);
        const auto into = db.get_file_checked_into(id, buffer);
        require(checked == (into ? outcome(buffer) : outcome(into.error())),
                "checked read into a buffer differs", id);
    }
    return 0;
}
