// Streamed reads of one file: its chain read a piece at a time and, for the
// checked form of a compressed file, expanded as it comes, so that a file of
// any size costs the same bounded memory.

#include <algorithm>
#include <optional>
#include <utility>

#include "database/block_chains.hpp"
#include "quarnel_dat/database.hpp"
#include "quarnel_dat/decompress.hpp"
#include "quarnel_dat/detail/little_endian.hpp"

namespace quarnel_dat {

namespace {

// Stored bytes read at a time.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

// A stream reads its chain with positioned reads, never through the mapping
// of the archive: a large file read through a mapping would bring all of it
// into the process's resident memory, which a stream is there to avoid, and
// a piece of 64 KiB costs one system call.
struct FileStream::State {
    State(const DatDatabase& database, const DatFileEntry& entry, File::NativeHandle file)
        : reader(file, nullptr, database.header.block_size, entry.offset, entry.size, &window),
          id(entry.id),
          stored(entry.size),
          size(entry.size) {}

    // The next stored bytes, as many as the piece holds.
    Result<std::span<const std::uint8_t>> read_stored() {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(reader.remaining(), kPiece));
        piece.resize(count);
        if (auto r = reader.read(piece); !r)
            return std::move(r).error();
        return std::span<const std::uint8_t>(piece);
    }

    Result<std::span<const std::uint8_t>> next_stored() {
        if (reader.remaining() > 0)
            return read_stored();
        if (!chain_checked) {
            chain_checked = true;
            if (auto r = reader.finish(); !r)
                return std::move(r).error();
        }
        return std::span<const std::uint8_t>{};
    }

    Result<std::span<const std::uint8_t>> next_expanded() {
        while (true) {
            if (const auto out = decoder->next(); !out.empty())
                return out;
            if (reader.remaining() > 0) {
                auto stored_piece = read_stored();
                if (!stored_piece)
                    return std::move(stored_piece).error();
                // Once the output cannot change, the rest of the chain is
                // still read: a damaged chain is an error wherever it lies.
                if (!decoder->done())
                    decoder->feed(*stored_piece);
                continue;
            }
            if (!chain_checked) {
                chain_checked = true;
                if (auto r = reader.finish(); !r)
                    return std::move(r).error();
                decoder->finish();
                continue;
            }
            if (decoder->produced() != size)
                return DatError::DecompressionFailed{id};
            return std::span<const std::uint8_t>{};
        }
    }

    std::vector<std::uint8_t> window;  // declared first: the reader holds on to it
    detail::ChainReader reader;
    std::uint32_t id;
    std::uint64_t stored;
    std::uint64_t size;
    std::vector<std::uint8_t> piece;
    std::optional<utils::LrsDecoder> decoder;  // for the checked form of a compressed file
    bool chain_checked = false;
    bool failed = false;
};

FileStream::FileStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FileStream::FileStream(FileStream&&) noexcept = default;
FileStream& FileStream::operator=(FileStream&&) noexcept = default;
FileStream::~FileStream() = default;

std::uint64_t FileStream::size() const noexcept {
    return state_ ? state_->size : 0;
}

Result<std::span<const std::uint8_t>> FileStream::next() {
    if (!state_ || state_->failed)
        return std::span<const std::uint8_t>{};
    auto piece = state_->decoder ? state_->next_expanded() : state_->next_stored();
    if (!piece) {
        state_->failed = true;
        state_->piece = {};
    }
    return piece;
}

Result<FileStream> DatDatabase::stream_file(std::uint32_t id, ReadForm form) const {
    const DatFileEntry* entry = files.find(id);
    if (entry == nullptr)
        return DatError::NotFound{id};
    if (entry->size > 0 && !holds(entry->size))
        return IoError::unexpected_eof();
    auto state = std::make_unique<FileStream::State>(*this, *entry, file_.native_handle());
    if (form == ReadForm::Checked && entry->is_compressed()) {
        if (entry->size < 4) {
            // Too short to say what it expands to: whatever the chain holds,
            // read whole as the checked read does, the file is not sound.
            std::array<std::uint8_t, 4> bytes{};
            if (auto r = state->reader.read_all(std::span(bytes).first(entry->size)); !r)
                return std::move(r).error();
            return DatError::DecompressionFailed{id};
        }
        // The first piece says what the file expands to.
        state->decoder.emplace();
        auto first = state->read_stored();
        if (!first)
            return std::move(first).error();
        state->decoder->feed(*first);
        state->size = *state->decoder->declared_size();
    }
    return FileStream(std::move(state));
}

}  // namespace quarnel_dat
