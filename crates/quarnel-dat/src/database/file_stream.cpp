// Streamed reads of one file.

#include <algorithm>
#include <utility>

#include "quarnel_dat/database.hpp"

namespace quarnel_dat {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

struct FileStream::State {
    std::vector<std::uint8_t> bytes;
    std::size_t handed_out = 0;
    std::uint64_t size = 0;
};

FileStream::FileStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FileStream::FileStream(FileStream&&) noexcept = default;
FileStream& FileStream::operator=(FileStream&&) noexcept = default;
FileStream::~FileStream() = default;

std::uint64_t FileStream::size() const noexcept {
    return state_ ? state_->size : 0;
}

Result<std::span<const std::uint8_t>> FileStream::next() {
    if (!state_)
        return std::span<const std::uint8_t>{};
    const std::size_t left = state_->bytes.size() - state_->handed_out;
    const std::size_t piece = std::min(left, kPiece);
    const std::span<const std::uint8_t> out(state_->bytes.data() + state_->handed_out, piece);
    state_->handed_out += piece;
    return out;
}

Result<FileStream> DatDatabase::stream_file(std::uint32_t id, ReadForm form) const {
    const DatFileEntry* entry = files.find(id);
    if (entry == nullptr)
        return DatError::NotFound{id};
    auto state = std::make_unique<FileStream::State>();
    Result<void> r = form == ReadForm::Checked
                         ? get_file_checked_into(id, state->bytes)
                         : read_file_data_into(entry->offset, entry->size, state->bytes);
    if (!r)
        return std::move(r).error();
    state->size = state->bytes.size();
    return FileStream(std::move(state));
}

}  // namespace quarnel_dat
