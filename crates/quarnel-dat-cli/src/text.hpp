#pragma once

// Texts the subcommands share: ids, type names, times, the error line, and a
// buffered writer for large listings. Ids are written by the library's
// hex_id / write_hex_id (quarnel_dat/file_id.hpp).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quarnel_dat/file_id.hpp>
#include <quarnel_dat/file_type/file_type.hpp>

namespace quarnel_cli {

using quarnel_dat::hex_id;
using quarnel_dat::write_hex_id;

/// `message` on one line: the lines of a message of several lines (a reader
/// error with the fields it was parsing) joined with "; ".
std::string one_line(std::string_view message);

/// "quarnel-dat: ARCHIVE: [0xID: ]MESSAGE", the form of every error line,
/// without its newline; MESSAGE is put on one line.
std::string error_line(std::string_view archive, std::optional<std::uint32_t> id,
                       std::string_view message);

/// An id as given on the command line: "0x" (or "0X") and 1 to 8 hexadecimal
/// digits, or a decimal number below 2^32. Nothing else: no sign, no spaces.
std::optional<std::uint32_t> parse_id(std::string_view text);

/// The variant named `name`, compared without regard to case.
std::optional<quarnel_dat::DatFileType> parse_type(std::string_view name);
/// "Model, SetupModel, ...": the names `parse_type` accepts, in declaration order.
std::string type_names_list();
/// The variant name; a value that is no variant shows as its number.
std::string type_name(quarnel_dat::DatFileType type);

/// `seconds` since 1970 as "YYYY-MM-DD HH:MM:SS" in UTC.
std::string utc_time(std::uint32_t seconds);

/// Appends `value` in decimal.
void append_decimal(std::string& out, std::uint64_t value);

/// Collects output and writes it to `file` in large pieces: a listing of
/// 100,000 lines costs a few dozen write calls instead of one per line.
class Writer {
  public:
    explicit Writer(std::FILE* file) : file_(file) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { flush(); }

    void append(std::string_view text) {
        if (text.empty())
            return;
        std::memcpy(claim(text.size()), text.data(), text.size());
        commit(text.size());
    }
    /// Room for `count` bytes at the end of the buffer, to be filled and
    /// then counted with `commit`.
    char* claim(std::size_t count) {
        if (size_ + count > capacity_)
            make_room(count);
        return data_.get() + size_;
    }
    void commit(std::size_t count) noexcept { size_ += count; }
    /// Writes out everything; false when the file refused some of it.
    bool flush();

  private:
    static constexpr std::size_t kChunk = 64 * 1024;
    void make_room(std::size_t count);

    std::FILE* file_;
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace quarnel_cli
